// The driver's entry against the framework stand-in, in process: what
// ops_configure writes at each byte offset of the framework's record, what it
// refuses, and what ops_free gives back.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "ConfigManager.h"
#include "biometric_common.h"
#include "ruvex_ops.h"

using config_test::LogCapture;
using config_test::TempDir;

namespace
{

// Every byte of a Record starts as this value, so any byte the driver writes shows up against the
// snapshot unless it writes this same value.
constexpr unsigned char kFill = 0x5A; // what the "framework" left in the record
// The operations table starts at byte 1200 of bio_dev and holds 8-byte pointers, so slot n lies at
// 1200 + 8n; slot 15, for example, is at 1320.
constexpr size_t kSlotBase = 1200;
// The table has 21 slots (0 to 20), matching the entries of want in expectCommonFields.
constexpr size_t kSlotCount = 21;

// Reads a T from a raw byte offset into the record through memcpy, so the tests can check the
// record's layout without using its field names.
template <typename T> T at(const bio_dev *dev, size_t offset)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char *>(dev) + offset, sizeof value);
    return value;
}

void *slot(const bio_dev *dev, size_t n)
{
    // The stride of 8 assumes 8-byte pointers, which every offset in these tests also relies on.
    return at<void *>(dev, kSlotBase + 8 * n);
}

std::string textAt(const bio_dev *dev, size_t offset)
{
    // A null pointer becomes "(null)" so that EXPECT_EQ compares strings instead of building a
    // std::string from null.
    const char *p = at<const char *>(dev, offset);
    return p != nullptr ? p : "(null)";
}

// A record as a framework might hand it over: every byte set, so a byte the
// driver must not touch is seen if it does.
struct Record {
    // The record is heap-allocated and value-initialised, then overwritten with kFill, then
    // snapshotted into before.
    Record()
    {
        std::memset(raw(), kFill, sizeof(bio_dev));
        // The two listener fields are cleared before the snapshot, so the baseline holds null
        // there rather than fill bytes.
        dev->fw_listener = nullptr;
        dev->fw_listener_data = nullptr;
        before.assign(raw(), raw() + sizeof(bio_dev));
    }
    unsigned char *raw() { return reinterpret_cast<unsigned char *>(dev.get()); }
    // Compares the whole record with the snapshot; used where a refusal must write nothing at all.
    bool untouched() { return std::memcmp(raw(), before.data(), before.size()) == 0; }
    // Compares only width bytes starting at offset, for fields the driver must leave to the
    // framework.
    bool untouchedAt(size_t offset, size_t width)
    {
        return std::memcmp(raw() + offset, before.data() + offset, width) == 0;
    }

    std::unique_ptr<bio_dev> dev{new bio_dev()};
    std::vector<unsigned char> before;
};

struct Driver {
    // Default driver_config values; each test may override them before calling configText.
    std::string deviceName = "t7410";
    std::string fullName = "ZEL T7410 Fingerprint Module";
    // Distinct codes, so a field filled from the wrong key shows.
    int biotype = 1, stotype = 2, eigtype = 3, vertype = 4, idtype = 5, bustype = 6;
};

// usbIds and uartPaths are pasted in verbatim as JSON arrays, and the names are pasted in without
// escaping, so a quote in a name would break the JSON.
std::string configText(const std::string &hwType, const std::string &usbIds, const std::string &uartPaths,
                       const Driver &d = Driver())
{
    return "{\"hw_type\": \"" + hwType + "\", \"usb_id_table\": " + usbIds +
           ", \"driver_config\": {\"device_name\": \"" + d.deviceName + "\", \"full_name\": \"" + d.fullName +
           "\", \"biotype\": " + std::to_string(d.biotype) + ", \"stotype\": " + std::to_string(d.stotype) +
           ", \"eigtype\": " + std::to_string(d.eigtype) + ", \"vertype\": " + std::to_string(d.vertype) +
           ", \"idtype\": " + std::to_string(d.idtype) + ", \"bustype\": " + std::to_string(d.bustype) +
           "}, \"support_pids\": [], \"support_cos_types\": [], \"operation_logs\": [], "
           "\"uart_baudrate\": 115200, \"uart_paths\": " +
           uartPaths + "}";
}

// The middle all-zero entry must be copied like any other, not taken as the end of the table, and
// lowercase "abcd" must read as 0xABCD; the USB test checks both.
const char kTwoUsbIds[] = R"([{"vid": "4B9D", "pid": "7410", "description": "ZEL T7410"},
                              {"vid": "0000", "pid": "0000", "description": ""},
                              {"vid": "abcd", "pid": "EF01", "description": "second module"}])";

class OpsConfigure : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ZEL_T7410_CONFIG points the driver's configuration at this test's temporary file.
        path_ = tmp_.file("com.zel.t7410.json");
        ::setenv("ZEL_T7410_CONFIG", path_.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("ZEL_T7410_CONFIG");
        // The variable is unset before the reload, so the next test starts without this test's
        // file.
        ConfigManager::getInstance()->loadConfig(1); // drop this test's configuration
    }

    // Makes text the configuration the next ops_configure reads.
    void useConfig(const std::string &text)
    {
        // The file is written first so that the reload that follows reads the new text.
        config_test::writeText(path_, text);
        ConfigManager::getInstance()->loadConfig(1);
    }

    TempDir tmp_;
    std::string path_;
};

// Checks the fields that every accepted configuration writes: the driver id at 0, the two name
// pointers at 8 and 16, four fixed numbers at 24 to 36, the six type codes at 48 to 68 in key
// order, zero at 1152, the operations table, and the three statuses reset to 0.
void expectCommonFields(bio_dev *dev, const Driver &d, int driverId)
{
    EXPECT_EQ(at<int32_t>(dev, 0), driverId);
    EXPECT_EQ(textAt(dev, 8), d.deviceName);
    EXPECT_EQ(textAt(dev, 16), d.fullName);
    EXPECT_EQ(at<int32_t>(dev, 24), 0);
    EXPECT_EQ(at<int32_t>(dev, 28), 10);
    EXPECT_EQ(at<int32_t>(dev, 32), 2);
    EXPECT_EQ(at<int32_t>(dev, 36), 1); // the stand-in enables every configured record
    EXPECT_EQ(at<int32_t>(dev, 48), d.biotype);
    EXPECT_EQ(at<int32_t>(dev, 52), d.stotype);
    EXPECT_EQ(at<int32_t>(dev, 56), d.eigtype);
    EXPECT_EQ(at<int32_t>(dev, 60), d.vertype);
    EXPECT_EQ(at<int32_t>(dev, 64), d.idtype);
    EXPECT_EQ(at<int32_t>(dev, 68), d.bustype);
    EXPECT_EQ(at<uint64_t>(dev, 1152), 0u);

    using Slot = void *;
    // The null entries at 6 and 13 must really be null; the one at 15 is only a placeholder.
    const Slot want[kSlotCount] = {
        reinterpret_cast<Slot>(ops_configure),
        reinterpret_cast<Slot>(ops_driver_init),
        reinterpret_cast<Slot>(ops_free),
        reinterpret_cast<Slot>(ops_discover),
        reinterpret_cast<Slot>(ops_open),
        reinterpret_cast<Slot>(ops_close),
        nullptr,
        reinterpret_cast<Slot>(ops_enroll),
        reinterpret_cast<Slot>(ops_verify),
        reinterpret_cast<Slot>(ops_identify),
        reinterpret_cast<Slot>(ops_search),
        reinterpret_cast<Slot>(ops_clean),
        reinterpret_cast<Slot>(ops_get_feature_list),
        nullptr,
        reinterpret_cast<Slot>(ops_stop_by_user),
        nullptr, // slot 15: checked separately
        reinterpret_cast<Slot>(ops_get_dev_status_mesg),
        reinterpret_cast<Slot>(ops_get_ops_result_mesg),
        reinterpret_cast<Slot>(ops_get_notify_mid_mesg),
        reinterpret_cast<Slot>(ops_attach),
        reinterpret_cast<Slot>(ops_detach),
    };
    for (size_t n = 0; n < kSlotCount; ++n) {
        // Slot 15 belongs to the framework and is checked with untouchedAt where a test needs it.
        if (n != 15) {
            EXPECT_EQ(slot(dev, n), want[n]) << "slot " << n;
        }
    }
    // The USB test sets the statuses to 7, 8 and 9 beforehand, so these checks show that
    // ops_configure resets them.
    EXPECT_EQ(bio_get_dev_status(dev), 0);
    EXPECT_EQ(bio_get_ops_result(dev), 0);
    EXPECT_EQ(bio_get_notify_mid(dev), 0);
}

TEST_F(OpsConfigure, UsbHardwareFillsEveryOffsetAndTheIdentifierTable)
{
    // USB hardware with a serial path configured too: the serial path field must still stay
    // untouched.
    useConfig(configText("usb", kTwoUsbIds, R"(["/dev/ttyS0"])"));
    Record r;
    bio_set_all_status(r.dev.get(), 7, 8, 9);
    // The id is taken before configuring, and the driver is expected to receive the next free one.
    const int driverId = bio_get_empty_driver_id() + 1;
    LogCapture log;

    ASSERT_EQ(ops_configure(r.dev.get(), nullptr), 0);
    expectCommonFields(r.dev.get(), Driver(), driverId);
    EXPECT_EQ(at<uint64_t>(r.dev.get(), 1136), 0u);
    // Serial fields, the driver's private data and the framework's slot 15
    // are the framework's.
    EXPECT_TRUE(r.untouchedAt(84, 1024));
    EXPECT_TRUE(r.untouchedAt(1112, 8));
    EXPECT_TRUE(r.untouchedAt(1160, 8));
    EXPECT_TRUE(r.untouchedAt(kSlotBase + 8 * 15, 8));

    // The identifier table is read as 16-byte entries: vid at 0, pid at 2, four zero bytes at 4,
    // and a description pointer at 8.
    const auto *table = at<const unsigned char *>(r.dev.get(), 1120);
    ASSERT_NE(table, nullptr);
    struct Want {
        uint16_t vid, pid;
        const char *description;
    };
    const Want want[] = {{0x4B9D, 0x7410, "ZEL T7410"}, {0, 0, ""}, {0xABCD, 0xEF01, "second module"}};
    for (size_t i = 0; i < 3; ++i) {
        const unsigned char *entry = table + 16 * i;
        uint16_t vid, pid;
        uint32_t zero;
        const char *description;
        std::memcpy(&vid, entry, 2);
        std::memcpy(&pid, entry + 2, 2);
        std::memcpy(&zero, entry + 4, 4);
        std::memcpy(&description, entry + 8, 8);
        EXPECT_EQ(vid, want[i].vid) << i;
        EXPECT_EQ(pid, want[i].pid) << i;
        EXPECT_EQ(zero, 0u) << i;
        ASSERT_NE(description, nullptr) << i;
        EXPECT_STREQ(description, want[i].description) << i;
    }
    const unsigned char zeros[16] = {};
    // After three entries, the fourth at byte 48 (3 × 16) must be all zeros and marks the end.
    EXPECT_EQ(std::memcmp(table + 48, zeros, 16), 0) << "the table ends with an all-zero entry";

    EXPECT_TRUE(log.contains("enter function ops_configure"));
    EXPECT_TRUE(log.contains("leave function ops_configure, return code 0x0"));
    // Releases the names and the table that ops_configure allocated.
    ops_free(r.dev.get());
}

TEST_F(OpsConfigure, SerialHardwareWritesTheFirstPathAndNoTable)
{
    Driver d;
    d.deviceName = "t7410-uart";
    // An empty full name must come back as "" rather than null, as expectCommonFields compares it
    // with d.fullName.
    d.fullName = "";
    useConfig(configText("uart", kTwoUsbIds, R"(["/dev/ttyUSB3", "/dev/ttyS0"])", d));
    Record r;
    const int driverId = bio_get_empty_driver_id() + 1;

    ASSERT_EQ(ops_configure(r.dev.get(), nullptr), 0);
    expectCommonFields(r.dev.get(), d, driverId);
    // The rest of the 1024-byte buffer is zero, so the memcmp also checks the zero padding after
    // the path.
    char path[1024] = "/dev/ttyUSB3";
    EXPECT_EQ(std::memcmp(r.raw() + 84, path, sizeof path), 0) << "path, then zeros to the end of the field";
    EXPECT_EQ(at<uint64_t>(r.dev.get(), 1112), 0u);
    // For serial hardware the table pointer still holds fill bytes, which is why the test zeroes
    // it before ops_free.
    EXPECT_TRUE(r.untouchedAt(1120, 8)) << "no identifier table for serial hardware";
    EXPECT_TRUE(r.untouchedAt(1136, 8));
    EXPECT_TRUE(r.untouchedAt(1160, 8));

    // The framework's record came zeroed at the table pointer: ops_free then
    // releases only the names.
    std::memset(r.raw() + 1120, 0, 8);
    // After ops_free, both name pointers and the table pointer read null.
    ops_free(r.dev.get());
    EXPECT_EQ(at<void *>(r.dev.get(), 8), nullptr);
    EXPECT_EQ(at<void *>(r.dev.get(), 16), nullptr);
    EXPECT_EQ(at<void *>(r.dev.get(), 1120), nullptr);
}

TEST_F(OpsConfigure, EmptyUsbIdentifierListGivesATableOfOneZeroEntry)
{
    // With no identifiers at all, the table still exists and consists only of the terminating zero
    // entry.
    useConfig(configText("usb", "[]", "[]"));
    Record r;
    ASSERT_EQ(ops_configure(r.dev.get(), nullptr), 0);
    const auto *table = at<const unsigned char *>(r.dev.get(), 1120);
    ASSERT_NE(table, nullptr);
    const unsigned char zeros[16] = {};
    EXPECT_EQ(std::memcmp(table, zeros, 16), 0);
    ops_free(r.dev.get());
    EXPECT_EQ(at<void *>(r.dev.get(), 1120), nullptr);
}

TEST_F(OpsConfigure, LongestSerialPathThatFitsIsTaken)
{
    // "/dev/" plus 1018 characters makes 1023, which leaves room for the terminator in the
    // 1024-byte field.
    const std::string longest = "/dev/" + std::string(1023 - 5, 'p');
    useConfig(configText("uart", "[]", "[\"" + longest + "\"]"));
    Record r;
    ASSERT_EQ(ops_configure(r.dev.get(), nullptr), 0);
    EXPECT_EQ(std::string(r.dev->serial_path), longest);
    // As in the serial test, the table pointer still holds fill bytes and is zeroed before
    // ops_free.
    std::memset(r.raw() + 1120, 0, 8);
    ops_free(r.dev.get());
}

// A configured path that is empty still counts: the record gets an empty
// path, which ops_discover replaces with the device it finds.
TEST_F(OpsConfigure, EmptyFirstSerialPathIsTakenAsItStands)
{
    useConfig(configText("uart", "[]", R"(["", "/dev/ttyS0"])"));
    Record r;
    ASSERT_EQ(ops_configure(r.dev.get(), nullptr), 0);
    const char zeros[1024] = {};
    // An empty first path leaves the whole field zero, and the second path is not used instead.
    EXPECT_EQ(std::memcmp(r.raw() + 84, zeros, sizeof zeros), 0);
    EXPECT_EQ(at<uint64_t>(r.dev.get(), 1112), 0u);
    EXPECT_TRUE(r.untouchedAt(1120, 8));
    std::memset(r.raw() + 1120, 0, 8);
    ops_free(r.dev.get());
}

// Every refusal leaves the record exactly as it was handed over: no names,
// no table, no numbers, no operations.
TEST_F(OpsConfigure, RefusedConfigurationsWriteNothing)
{
    struct Case {
        const char *name;
        std::string text; // empty: no configuration file at all
        const char *leaveLine;
        const char *why; // the error after the file's name
    };
    // 1024 characters, one more than the field can hold with its terminator; the refusal message
    // states this limit.
    const std::string tooLong = "/dev/" + std::string(1024 - 5, 'p');
    const Case cases[] = {
        {"no configuration file", "", "return code 0x80000005", "\" cannot be opened: No such file or directory"},
        {"not JSON", "{\"hw_type\": ", "return code 0x8000000e",
         "\" is refused: the text is not valid JSON (it breaks off or is malformed at line 1)"},
        {"uart without paths", configText("uart", kTwoUsbIds, "[]"), "return code 0x8000000c",
         "\" is refused: \"hw_type\" is \"uart\" but \"uart_paths\" is empty: expected the serial device's path"},
        {"uart path longer than the record holds", configText("uart", "[]", "[\"" + tooLong + "\"]"),
         "return code 0x80000012", "\" is refused: \"uart_paths\" element 0 has 1024 characters: expected at most 1023"},
        {"unknown hardware type", configText("bluetooth", kTwoUsbIds, R"(["/dev/ttyS0"])"),
         "return code 0x8000000c",
         "\" is refused: \"hw_type\" is a text (\"bluetooth\"): expected \"usb\" or \"uart\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text stands for a missing file: the file is deleted and the configuration
        // reloaded.
        if (c.text.empty()) {
            ::unlink(path_.c_str());
            ConfigManager::getInstance()->loadConfig(1);
        } else {
            useConfig(c.text);
        }
        // A fresh record for each case, so that a write made in one case cannot hide in the next.
        Record r;
        LogCapture log;
        EXPECT_EQ(ops_configure(r.dev.get(), nullptr), -1);
        EXPECT_TRUE(r.untouched());
        EXPECT_TRUE(log.contains(std::string("leave function ops_configure, ") + c.leaveLine));
        // The error message starts with the quoted file path and continues with the case's why
        // text.
        EXPECT_TRUE(log.containsAt(LOG_ERR, "the configuration file \"" + path_ + c.why)) << c.why;
    }
}

TEST_F(OpsConfigure, NullRecordIsRefused)
{
    useConfig(configText("usb", kTwoUsbIds, "[]"));
    LogCapture log;
    // A null record is refused with -1, and the leave line carries its own return code.
    EXPECT_EQ(ops_configure(nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("leave function ops_configure, return code 0x80000002"));
}

TEST_F(OpsConfigure, FreeReleasesEverythingAndClearsThePointers)
{
    useConfig(configText("usb", kTwoUsbIds, "[]"));
    // Zero-initialised, so a pointer that ops_free forgets to clear would show as non-null rather
    // than as fill bytes.
    bio_dev dev{};
    ASSERT_EQ(ops_configure(&dev, nullptr), 0);
    LogCapture log;
    ops_free(&dev);
    EXPECT_EQ(dev.device_name, nullptr);
    EXPECT_EQ(dev.full_name, nullptr);
    EXPECT_EQ(dev.usb_id_table, nullptr);
    EXPECT_TRUE(log.contains("enter function ops_free"));
    EXPECT_TRUE(log.contains("leave function ops_free, return code 0x0"));
    // Neither this call nor the null one has an expectation; they only have to return.
    ops_free(&dev); // a second call finds nothing left to release
    ops_free(nullptr);
    // LeakSanitizer (the sanitizer build) reports anything not released.
}

TEST(DriverOps, DriverInitAndAttachOnlyLog)
{
    bio_dev dev{};
    // The values 1, 2 and 3 must survive both calls, which shows that neither call writes the
    // statuses.
    bio_set_all_status(&dev, 1, 2, 3);
    LogCapture log;
    EXPECT_EQ(ops_driver_init(&dev), 0);
    ops_attach(&dev);
    EXPECT_TRUE(log.contains("enter function ops_driver_init"));
    EXPECT_TRUE(log.contains("leave function ops_driver_init, return code 0x0"));
    EXPECT_TRUE(log.contains("enter function ops_attach"));
    EXPECT_TRUE(log.contains("leave function ops_attach, return code 0x0"));
    EXPECT_EQ(bio_get_dev_status(&dev), 1);
    EXPECT_EQ(bio_get_ops_result(&dev), 2);
    EXPECT_EQ(bio_get_notify_mid(&dev), 3);
}

TEST(DriverOps, StatusAndResultMessagesAreAlwaysNull)
{
    bio_dev dev{};
    // Null comes back for status numbers zero, success-like and failure-like alike, and the
    // numbers themselves are left unchanged.
    for (int n : {0, 100, 302, 1091}) {
        bio_set_all_status(&dev, n, n, n);
        EXPECT_EQ(ops_get_dev_status_mesg(&dev), nullptr);
        EXPECT_EQ(ops_get_ops_result_mesg(&dev), nullptr);
        EXPECT_EQ(bio_get_dev_status(&dev), n);
        EXPECT_EQ(bio_get_ops_result(&dev), n);
    }
    LogCapture log;
    EXPECT_EQ(ops_get_dev_status_mesg(nullptr), nullptr);
    EXPECT_EQ(ops_get_ops_result_mesg(nullptr), nullptr);
    // Even with a null record, both functions log a leave line with code 0x0.
    EXPECT_TRUE(log.contains("leave function ops_get_dev_status_mesg, return code 0x0"));
    EXPECT_TRUE(log.contains("leave function ops_get_ops_result_mesg, return code 0x0"));
}

// Operations that need an opened device answer as the framework sees them
// fail without one.
TEST(DriverOps, OperationsWithoutAnOpenedDeviceReportTheirFailureNumbers)
{
    struct Case {
        const char *name;
        // Adapts each operation to int(bio_dev *): pointer-returning ones give 0 for null, and
        // void ones always give 0.
        int (*run)(bio_dev *);
        int ret;
        int status, result, notify;
    };
    // A value of 9 in status, result or notify means the operation left that number as preset;
    // ops_close sets only the status to 0, and ops_discover, ops_stop_by_user, ops_detach and
    // ops_get_notify_mid_mesg write none.
    const Case cases[] = {
        {"ops_discover", [](bio_dev *d) { return ops_discover(d); }, 0, 9, 9, 9},
        {"ops_open", [](bio_dev *d) { return ops_open(d); }, -1, 0, 101, 101},
        {"ops_enroll", [](bio_dev *d) { return ops_enroll(d, 0, 1000, 1, "thumb"); }, -1, 0, 202, 202},
        {"ops_verify", [](bio_dev *d) { return ops_verify(d, 0, 1000, 1); }, -1, 0, 302, 302},
        {"ops_identify", [](bio_dev *d) { return ops_identify(d, 0, 1000, 0, -1); }, 1000, 0, 402, 402},
        {"ops_search", [](bio_dev *d) { return ops_search(d, 0, 1000, 0, -1) == nullptr ? 0 : 1; }, 0, 0, 602,
         602},
        {"ops_clean", [](bio_dev *d) { return ops_clean(d, 0, 1000, 0, -1); }, -1, 0, 701, 701},
        {"ops_get_feature_list",
         [](bio_dev *d) { return ops_get_feature_list(d, 0, 1000, 0, -1) == nullptr ? 0 : 1; }, 0, 0, 801,
         801},
        {"ops_stop_by_user", [](bio_dev *d) { return ops_stop_by_user(d); }, 0, 9, 9, 9},
        {"ops_close",
         [](bio_dev *d) {
             ops_close(d);
             return 0;
         },
         0, 0, 9, 9},
        {"ops_detach",
         [](bio_dev *d) {
             ops_detach(d);
             return 0;
         },
         0, 9, 9, 9},
        {"ops_get_notify_mid_mesg", [](bio_dev *d) { return ops_get_notify_mid_mesg(d) == nullptr ? 0 : 1; },
         0, 9, 9, 9},
    };
    // Each case gets a new zeroed record with every status preset to 9, so the only open device an
    // operation could find is none.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bio_dev dev{};
        bio_set_all_status(&dev, 9, 9, 9);
        LogCapture log;
        EXPECT_EQ(c.run(&dev), c.ret);
        EXPECT_EQ(bio_get_dev_status(&dev), c.status);
        EXPECT_EQ(bio_get_ops_result(&dev), c.result);
        EXPECT_EQ(bio_get_notify_mid(&dev), c.notify);
        EXPECT_TRUE(log.contains(std::string("enter function ") + c.name));
        // Only the prefix "return code 0x" is checked, since the code differs from one operation
        // to the next.
        EXPECT_TRUE(log.contains(std::string("leave function ") + c.name + ", return code 0x"));
    }
}

} // namespace
