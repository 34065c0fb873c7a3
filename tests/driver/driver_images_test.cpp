// The two builds of the driver differ in the firmware image they carry: the
// simulator's driver holds the generated test image, the plain one (built
// without T7410_FIRMWARE_IMAGE) none; neither shows more than its entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <dlfcn.h>

#include "firmware/FirmwareImage.h"

namespace
{

using Bytes = std::vector<char>;

Bytes readFile(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool holds(const Bytes &file, const Bytes &part)
{
    return std::search(file.begin(), file.end(), std::boyer_moore_searcher(part.begin(), part.end())) !=
           file.end();
}

TEST(DriverImages, SimulatorDriverCarriesTheTestImageAndThePlainOneNone)
{
    const _T7410FirmwareImage *image = T7410Firmware_BuiltIn(); // the same test image, linked here
    ASSERT_NE(image, nullptr);
    const Bytes bytes(reinterpret_cast<const char *>(image->data),
                      reinterpret_cast<const char *>(image->data) + image->length);
    const Bytes simDriver = readFile(DRIVER_SIM_PATH);
    const Bytes plainDriver = readFile(DRIVER_PATH);
    ASSERT_FALSE(simDriver.empty());
    ASSERT_FALSE(plainDriver.empty());
    EXPECT_TRUE(holds(simDriver, bytes));
    const Bytes digest(image->sha256, image->sha256 + sizeof image->sha256);
    EXPECT_TRUE(holds(simDriver, digest));
    const Bytes magic = {'F', 'P', 'S', 'I', 'M', 'F', 'W', '1'};
    EXPECT_FALSE(holds(plainDriver, magic));
}

TEST(DriverImages, BothDriversExportOnlyTheirEntry)
{
    for (const char *path : {DRIVER_PATH, DRIVER_SIM_PATH}) {
        void *handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        EXPECT_NE(::dlsym(handle, "ops_configure"), nullptr) << path;
        for (const char *hidden : {"T7410Firmware_BuiltIn", "T7410Firmware_Update", "T7410Firmware_Check"})
            EXPECT_EQ(::dlsym(handle, hidden), nullptr) << path << ": " << hidden;
        ::dlclose(handle);
    }
}

} // namespace
