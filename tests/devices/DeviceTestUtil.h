// Shared pieces of the device-session tests: a configuration file written
// for the test and loaded by the driver, the operation log read back from
// that file, and the library codes the tests expect.
#pragma once
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "DeviceManager.h"
#include "FirmwareSource.h"
#include "deviceConfig/ConfigTestUtil.h"

namespace device_test
{

// The library's success code; clean returns from the driver and the configuration are compared
// against it.
constexpr uint32_t kOk = 0;

// One element of "support_cos_types".
struct CosTypeEntry {
    // Defaults: COS type 202 with firmware updates allowed and loader type 204. The Capture
    // fixture turns updateFirmware off in each entry it writes.
    uint32_t cosType = 202;
    int updateFirmware = 1;
    uint32_t loaderCosType = 204;
    uint64_t maxTotal = 0;
    std::optional<long> startEnrollId; // empty: key left out
    int recordIsVector = 0;
    int selectiveSuspend = 0;
};

struct ConfigShape {
    std::string hwType = "usb";
    std::vector<uint32_t> pids;
    // Starts with one default entry, so an untouched shape still writes one COS type. Assigning
    // the vector replaces that entry rather than adding to it.
    std::vector<CosTypeEntry> cosTypes{CosTypeEntry{}};
    std::vector<std::pair<std::string, std::string>> opLogs; // (serial, operation)
    std::vector<std::string> uartPaths;
};

// Parses a fixed base document, replaces hw_type and adds the four arrays from the shape. The
// arrays are added even when the shape's vectors are empty, so each key is present in the file.
inline std::string configText(const ConfigShape &shape)
{
    config_test::Doc doc = config_test::parse(R"({
	"hw_type": "usb",
	"usb_id_table": [{"vid": "4B9D", "pid": "7410", "description": "ZEL T7410"}],
	"driver_config": {"device_name": "t7410", "full_name": "ZEL T7410 Fingerprint Module",
		"biotype": 0, "stotype": 2, "eigtype": 0, "vertype": 0, "idtype": 0, "bustype": 1},
	"uart_baudrate": 115200
})");
    cJSON *root = doc.get();
    // ReplaceItemInObject frees the base's hw_type node and takes the new string, so the shape's
    // type always wins.
    cJSON_ReplaceItemInObject(root, "hw_type", cJSON_CreateString(shape.hwType.c_str()));
    cJSON *pids = cJSON_AddArrayToObject(root, "support_pids");
    for (uint32_t pid : shape.pids)
        cJSON_AddItemToArray(pids, cJSON_CreateNumber(pid));
    cJSON *types = cJSON_AddArrayToObject(root, "support_cos_types");
    for (const CosTypeEntry &e : shape.cosTypes) {
        cJSON *t = cJSON_CreateObject();
        cJSON_AddNumberToObject(t, "cos_type", e.cosType);
        // sn_binding, max_user_record_count and sync_device_records are the same in every entry;
        // only the CosTypeEntry fields vary.
        cJSON_AddNumberToObject(t, "sn_binding", 1);
        cJSON_AddNumberToObject(t, "max_user_record_count", 10);
        // cJSON keeps numbers as doubles, hence the casts of the 64-bit limit and of the optional
        // start slot.
        cJSON_AddNumberToObject(t, "max_total_record_count", static_cast<double>(e.maxTotal));
        // An empty startEnrollId leaves the key out entirely, which differs from writing 0.
        if (e.startEnrollId)
            cJSON_AddNumberToObject(t, "start_enroll_id", static_cast<double>(*e.startEnrollId));
        cJSON_AddNumberToObject(t, "sync_device_records", 1);
        cJSON_AddNumberToObject(t, "update_firmware_valid", e.updateFirmware);
        cJSON_AddNumberToObject(t, "loader_cos_type", e.loaderCosType);
        cJSON_AddNumberToObject(t, "record_is_vector", e.recordIsVector);
        cJSON_AddNumberToObject(t, "support_usb_selective_suspend", e.selectiveSuspend);
        cJSON_AddItemToArray(types, t);
    }
    cJSON *logs = cJSON_AddArrayToObject(root, "operation_logs");
    for (const auto &[serial, operation] : shape.opLogs) {
        cJSON *l = cJSON_CreateObject();
        cJSON_AddStringToObject(l, "device_sn", serial.c_str());
        cJSON_AddStringToObject(l, "operation", operation.c_str());
        cJSON_AddStringToObject(l, "timestamp", "2026-01-01 00:00:00:000");
        cJSON_AddItemToArray(logs, l);
    }
    cJSON *paths = cJSON_AddArrayToObject(root, "uart_paths");
    for (const std::string &p : shape.uartPaths)
        cJSON_AddItemToArray(paths, cJSON_CreateString(p.c_str()));
    return config_test::print(root);
}

// (serial, operation) of each operation-log entry in the file, oldest last.
inline std::vector<std::pair<std::string, std::string>> opLogsInFile(const std::string &path)
{
    std::vector<std::pair<std::string, std::string>> out;
    config_test::Doc doc = config_test::parse(config_test::readText(path));
    // A file that does not parse gives a null doc and so a null logs. cJSON_ArrayForEach runs no
    // iterations on null, so the result is empty rather than an error.
    const cJSON *logs = doc ? cJSON_GetObjectItem(doc.get(), "operation_logs") : nullptr;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, logs)
    {
        const cJSON *sn = cJSON_GetObjectItem(entry, "device_sn");
        const cJSON *op = cJSON_GetObjectItem(entry, "operation");
        // A missing or non-string field becomes an empty string, so a malformed entry still counts
        // as one entry.
        out.emplace_back(cJSON_IsString(sn) ? sn->valuestring : "", cJSON_IsString(op) ? op->valuestring : "");
    }
    return out;
}

// Matches the operation exactly, and an empty serial matches any serial. Each call reads and
// parses the file afresh.
inline size_t countOps(const std::string &path, const std::string &operation, const std::string &serial = "")
{
    size_t n = 0;
    for (const auto &[sn, op] : opLogsInFile(path))
        if (op == operation && (serial.empty() || sn == serial))
            ++n;
    return n;
}

// A configuration file of the test's own, loaded by the driver; the held
// device and any image override go at the end.
class ConfigFixture : public ::testing::Test
{
protected:
    // Writes the shape to the test's file, points the configuration variable at it (overwriting
    // any earlier value) and loads it. ASSERT_EQ leaves only this helper, not the calling test.
    void useConfig(const ConfigShape &shape)
    {
        config_test::writeText(configPath(), configText(shape));
        ::setenv("ZEL_T7410_CONFIG", configPath().c_str(), 1);
        ASSERT_EQ(ConfigManager::getInstance()->loadConfig(1), kOk);
    }
    // Reads the file again, as a new process would.
    void reloadConfig() { ASSERT_EQ(ConfigManager::getInstance()->loadConfig(1), kOk); }
    std::string configPath() const { return m_dir.file("com.zel.t7410.json"); }

    // The held device is disconnected and the built-in image restored before the variable is
    // cleared. The configuration is then reloaded, so the next test starts without this test's
    // file; the reload's result is not checked.
    void TearDown() override
    {
        DeviceManager::getInstance()->disconnect();
        Ruvex_Firmware_Inner_UseBuiltIn();
        ::unsetenv("ZEL_T7410_CONFIG");
        ConfigManager::getInstance()->loadConfig(1);
    }

    config_test::TempDir m_dir;
};

} // namespace device_test
