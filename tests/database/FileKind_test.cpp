// A FIFO where the driver keeps its configuration, its slot owners or the
// owners' lock (left by a mistake or placed by another account): each read
// refuses it at once with the file named as not a regular file, instead of
// waiting for ever for a writer.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/FifoRescue.h"
#include "COSCommon.h"
#include "ConfigManager.h"
#include "database/ruvex_owner_record.h"

namespace
{

struct FileKindCase {
    const char *what;
    std::string (*path)(); // where the FIFO goes
    uint32_t (*call)();    // the step that opens it
    const char *said;      // the start of the error line, before the path
};

void PrintTo(const FileKindCase &c, std::ostream *os)
{
    *os << c.what;
}

const std::vector<uint8_t> kSerial(kRuvexOwnerSerialSize, 0x5A);

const FileKindCase kCases[] = {
    {"Configuration", [] { return ConfigManager::getConfigPath(); },
     [] { return ConfigManager::getInstance()->loadConfig(1); }, "the configuration file \""},
    {"Owners", [] { return ruvex_owner_path(); },
     [] {
         std::vector<RuvexSlotOwner> owners;
         return ruvex_owner_load(&owners);
     },
     "the slot owner file \""},
    {"OwnersLock", [] { return ruvex_owner_path() + ".lock"; },
     [] { return ruvex_owner_set(kSerial.data(), 3, 1000); }, "the slot owner lock \""},
};

class FileKind : public ::testing::TestWithParam<FileKindCase>
{
protected:
    void SetUp() override { ::setenv("ZEL_T7410_CONFIG", m_dir.file("com.zel.t7410.json").c_str(), 1); }
    void TearDown() override
    {
        ::unsetenv("ZEL_T7410_CONFIG");
        ConfigManager::getInstance()->loadConfig(1);
    }
    config_test::TempDir m_dir;
};

TEST_P(FileKind, AFifoIsRefusedAtOnceAndNamed)
{
    const FileKindCase &c = GetParam();
    config_test::LogCapture log;
    const std::string path = c.path();
    uint32_t rc = 0;
    EXPECT_TRUE(test_support::returnsWithoutAWriter(path, [&] { rc = c.call(); }))
        << "the open waited for a writer at " << path;
    EXPECT_EQ(rc, toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_TRUE(log.contains(c.said + path + "\" is not a regular file")) << path;
}

INSTANTIATE_TEST_SUITE_P(Paths, FileKind, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FileKindCase> &info) { return info.param.what; });

} // namespace
