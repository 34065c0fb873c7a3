/*
 * Tests parsing of the configuration document. Each case starts from the shared base document,
 * edits one key or element through cJSON, prints it, and feeds that text to
 * DevConfigAll::parseJson. A table of cases runs as parameterised tests. Each case gives an edit,
 * the expected return code and, on success, a check of the parsed values; on failure the object
 * must be left empty. Further tests fix the exact wording of refusal messages and the rejection of
 * text that is not one JSON object. Others cover full replacement on reparse, each element keeping
 * its own printed text, getters past the end, hardware-type names and the parse pattern the
 * section classes share.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "ConfigTestUtil.h"
#include "COSCommon.h"
#include "DevConfigAll.h"

using namespace config_test;

namespace
{

// Every parse returns zero on success; failures are compared as toU32 of a CosRet code.
constexpr uint32_t kOk = 0;

// Helpers that edit the base document.
cJSON *element(cJSON *root, const char *array, int i = 0)
{
    // Element i of the named top-level array, as cJSON returns it.
    return cJSON_GetArrayItem(cJSON_GetObjectItem(root, array), i);
}

void set(cJSON *object, const char *key, cJSON *value)
{
    // Checks the key case-sensitively, so a key differing only in case is added beside the
    // existing one rather than replaced.
    if (cJSON_GetObjectItemCaseSensitive(object, key))
        cJSON_ReplaceItemInObjectCaseSensitive(object, key, value);
    else
        cJSON_AddItemToObject(object, key, value);
}

void drop(cJSON *object, const char *key)
{
    // Removes only a key spelled exactly this way.
    cJSON_DeleteItemFromObjectCaseSensitive(object, key);
}

cJSON *usb(cJSON *r)
{
    return element(r, "usb_id_table");
}
cJSON *drv(cJSON *r)
{
    return cJSON_GetObjectItem(r, "driver_config");
}
cJSON *cos(cJSON *r)
{
    return element(r, "support_cos_types");
}
cJSON *oplog(cJSON *r)
{
    return element(r, "operation_logs");
}

struct Case {
    const char *name;
    std::function<void(cJSON *)> edit;
    // The code parseJson must return; kOk means the check runs afterwards.
    uint32_t expected;
    std::function<void(const DevConfigAll &)> check; // on success only
};

// One entry per test instance; names must stay unique after caseName rewrites them.
const Case kCases[] = {
    // The base document itself, and the values it carries.
    {"base", [](cJSON *) {}, kOk,
     [](const DevConfigAll &c) {
         EXPECT_EQ(c.getHardwareType(), DEV_CONFIG_HW_USB);
         ASSERT_EQ(c.getUSBIDTableCount(), 1u);
         EXPECT_EQ(c.getUSBID(0)->getVID(), 0x4B9D);
         EXPECT_EQ(c.getUSBID(0)->getPID(), 0x7410);
         EXPECT_STREQ(c.getUSBID(0)->getDesc(), "ZEL T7410");
         const DevConfigDriverConfig *d = c.getDriverConfig();
         EXPECT_STREQ(d->getDeviceName(), "t7410");
         EXPECT_STREQ(d->getFullName(), "ZEL T7410 Fingerprint Module");
         EXPECT_EQ(d->getStoType(), 2);
         EXPECT_EQ(d->getVerType(), 3);
         EXPECT_EQ(d->getIdType(), 4); // idtype, not vertype
         EXPECT_EQ(d->getBusType(), 1);
         // Both base PIDs, in file order.
         ASSERT_EQ(c.getSupportPIDCount(), 2u);
         EXPECT_EQ(c.getSupportPID(0), 29712u);
         EXPECT_EQ(c.getSupportPID(1), 5u);
         ASSERT_EQ(c.getSupportCOSTypeCount(), 1u);
         const DevConfigSupportCOSType *t = c.getSupportCOSType(0);
         EXPECT_EQ(t->getCOSType(), 202u);
         EXPECT_EQ(t->getSnBinding(), 1);
         EXPECT_EQ(t->get_max_user_record_count(), 10u);
         EXPECT_EQ(t->get_max_total_record_count(), 0u);
         EXPECT_EQ(t->get_start_enroll_id_valid(), 0);
         EXPECT_EQ(t->get_sync_device_records(), 1); // default
         EXPECT_EQ(t->get_update_firmware_valid(), 1);
         EXPECT_EQ(t->get_loader_cos_type(), 204u);
         EXPECT_EQ(t->get_record_is_vector(), 0);
         EXPECT_EQ(t->get_support_usb_selective_suspend(), 0);
         ASSERT_EQ(c.getOpLogCount(), 1u);
         EXPECT_STREQ(c.getOpLog(0)->getOperation(), "rotate_keys");
         EXPECT_EQ(c.getUartBaudrate(), 115200);
         ASSERT_EQ(c.getUartPathCount(), 2u);
         // Index 1 is the second of the two base paths.
         EXPECT_STREQ(c.getUartPath(1), "/dev/ttyS1");
         EXPECT_EQ(c.getBiosFingers()->getValid(), 0);
     }},

    // Each required top-level key missing, and of another JSON type.
    {"no hw_type", [](cJSON *r) { drop(r, "hw_type"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no usb_id_table", [](cJSON *r) { drop(r, "usb_id_table"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no driver_config", [](cJSON *r) { drop(r, "driver_config"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no support_pids", [](cJSON *r) { drop(r, "support_pids"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no support_cos_types", [](cJSON *r) { drop(r, "support_cos_types"); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no operation_logs", [](cJSON *r) { drop(r, "operation_logs"); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no uart_baudrate", [](cJSON *r) { drop(r, "uart_baudrate"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no uart_paths", [](cJSON *r) { drop(r, "uart_paths"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"hw_type number", [](cJSON *r) { set(r, "hw_type", cJSON_CreateNumber(1)); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"usb_id_table object", [](cJSON *r) { set(r, "usb_id_table", cJSON_CreateObject()); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},
    {"driver_config array", [](cJSON *r) { set(r, "driver_config", cJSON_CreateArray()); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},
    {"support_pids string", [](cJSON *r) { set(r, "support_pids", cJSON_CreateString("1")); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},
    {"support_cos_types object", [](cJSON *r) { set(r, "support_cos_types", cJSON_CreateObject()); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"operation_logs null", [](cJSON *r) { set(r, "operation_logs", cJSON_CreateNull()); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},
    {"uart_baudrate digits", [](cJSON *r) { set(r, "uart_baudrate", cJSON_CreateString("115200")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"uart_paths string", [](cJSON *r) { set(r, "uart_paths", cJSON_CreateString("/dev/ttyS0")); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},

    // Elements of the wrong type.
    {"usb_id_table element string",
     [](cJSON *r) { cJSON_AddItemToArray(cJSON_GetObjectItem(r, "usb_id_table"), cJSON_CreateString("x")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"support_pids element string",
     [](cJSON *r) { cJSON_AddItemToArray(cJSON_GetObjectItem(r, "support_pids"), cJSON_CreateString("7")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"support_cos_types element number",
     [](cJSON *r) {
         // One element of the wrong type refuses the whole file, even though the first element is
         // valid.
         cJSON_AddItemToArray(cJSON_GetObjectItem(r, "support_cos_types"), cJSON_CreateNumber(1));
     },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"operation_logs element array",
     [](cJSON *r) { cJSON_AddItemToArray(cJSON_GetObjectItem(r, "operation_logs"), cJSON_CreateArray()); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"uart_paths element number",
     [](cJSON *r) { cJSON_AddItemToArray(cJSON_GetObjectItem(r, "uart_paths"), cJSON_CreateNumber(0)); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},

    // Hardware type: case-insensitive key, case-sensitive value.
    {"HW_TYPE key",
     [](cJSON *r) {
         // Dropping first leaves only the upper-case key, and the parse still finds it.
         drop(r, "hw_type");
         cJSON_AddStringToObject(r, "HW_TYPE", "uart");
     },
     kOk, [](const DevConfigAll &c) { EXPECT_EQ(c.getHardwareType(), DEV_CONFIG_HW_UART); }},
    {"hw_type USB", [](cJSON *r) { set(r, "hw_type", cJSON_CreateString("USB")); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getHardwareType(), DEV_CONFIG_HW_INVALID); }},
    {"hw_type other", [](cJSON *r) { set(r, "hw_type", cJSON_CreateString("spi")); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getHardwareType(), DEV_CONFIG_HW_INVALID); }},
    {"uart with no paths",
     [](cJSON *r) {
         set(r, "hw_type", cJSON_CreateString("uart"));
         set(r, "uart_paths", cJSON_CreateArray());
     },
     kOk,
     [](const DevConfigAll &c) {
         // An empty path list is accepted even for a UART module; only the list's type is checked.
         EXPECT_EQ(c.getHardwareType(), DEV_CONFIG_HW_UART);
         EXPECT_EQ(c.getUartPathCount(), 0u);
     }},

    // USB identifiers.
    {"vid lower case", [](cJSON *r) { set(usb(r), "vid", cJSON_CreateString("5d3b")); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getUSBID(0)->getVID(), 0x5D3B); }},
    {"vid eight digits", [](cJSON *r) { set(usb(r), "vid", cJSON_CreateString("5D3B0000")); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getUSBID(0)->getVID(), 0x5D3B); }},
    {"pid two digits", [](cJSON *r) { set(usb(r), "pid", cJSON_CreateString("74")); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getUSBID(0)->getPID(), 0x7400); }},
    {"vid three digits", [](cJSON *r) { set(usb(r), "vid", cJSON_CreateString("5D3")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"vid ten digits", [](cJSON *r) { set(usb(r), "vid", cJSON_CreateString("5D3B000000")); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},
    {"vid empty", [](cJSON *r) { set(usb(r), "vid", cJSON_CreateString("")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"vid not hex", [](cJSON *r) { set(usb(r), "vid", cJSON_CreateString("5G3B")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"vid number", [](cJSON *r) { set(usb(r), "vid", cJSON_CreateNumber(0x5D3B)); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no vid", [](cJSON *r) { drop(usb(r), "vid"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no pid", [](cJSON *r) { drop(usb(r), "pid"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no description", [](cJSON *r) { drop(usb(r), "description"); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"description number", [](cJSON *r) { set(usb(r), "description", cJSON_CreateNumber(1)); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},
    {"empty lists",
     [](cJSON *r) {
         // Empty arrays parse with zero counts; only a list that is missing or of another type is
         // refused.
         for (const char *key : {"usb_id_table", "support_pids", "support_cos_types", "operation_logs"})
             set(r, key, cJSON_CreateArray());
     },
     kOk,
     [](const DevConfigAll &c) {
         EXPECT_EQ(c.getUSBIDTableCount(), 0u);
         EXPECT_EQ(c.getSupportPIDCount(), 0u);
         EXPECT_EQ(c.getSupportCOSTypeCount(), 0u);
         EXPECT_EQ(c.getOpLogCount(), 0u);
     }},

    // Driver names and codes: every key required, codes are the low byte.
    {"no device_name", [](cJSON *r) { drop(drv(r), "device_name"); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no full_name", [](cJSON *r) { drop(drv(r), "full_name"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no biotype", [](cJSON *r) { drop(drv(r), "biotype"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no stotype", [](cJSON *r) { drop(drv(r), "stotype"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no eigtype", [](cJSON *r) { drop(drv(r), "eigtype"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no vertype", [](cJSON *r) { drop(drv(r), "vertype"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no idtype", [](cJSON *r) { drop(drv(r), "idtype"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no bustype", [](cJSON *r) { drop(drv(r), "bustype"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"biotype digits", [](cJSON *r) { set(drv(r), "biotype", cJSON_CreateString("1")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"device_name number", [](cJSON *r) { set(drv(r), "device_name", cJSON_CreateNumber(1)); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},
    {"biotype 257", [](cJSON *r) { set(drv(r), "biotype", cJSON_CreateNumber(257)); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getDriverConfig()->getBioType(), 1); }},
    {"bustype -1", [](cJSON *r) { set(drv(r), "bustype", cJSON_CreateNumber(-1)); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getDriverConfig()->getBusType(), 0xFF); }},
    {"eigtype fraction", [](cJSON *r) { set(drv(r), "eigtype", cJSON_CreateNumber(2.9)); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getDriverConfig()->getEigType(), 2); }},

    // Accepted COS types: required keys, optional defaults, types and ranges.
    {"no cos_type", [](cJSON *r) { drop(cos(r), "cos_type"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no sn_binding", [](cJSON *r) { drop(cos(r), "sn_binding"); }, toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no max_user_record_count", [](cJSON *r) { drop(cos(r), "max_user_record_count"); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no max_total_record_count", [](cJSON *r) { drop(cos(r), "max_total_record_count"); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},
    {"cos_type digits", [](cJSON *r) { set(cos(r), "cos_type", cJSON_CreateString("202")); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},
    {"sync_device_records string",
     [](cJSON *r) { set(cos(r), "sync_device_records", cJSON_CreateString("1")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"start_enroll_id string", [](cJSON *r) { set(cos(r), "start_enroll_id", cJSON_CreateString("5")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"record_is_vector bool", [](cJSON *r) { set(cos(r), "record_is_vector", cJSON_CreateTrue()); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},
    {"selective suspend null",
     [](cJSON *r) { set(cos(r), "support_usb_selective_suspend", cJSON_CreateNull()); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"update_firmware_valid string",
     [](cJSON *r) { set(cos(r), "update_firmware_valid", cJSON_CreateString("1")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"update without loader", [](cJSON *r) { drop(cos(r), "loader_cos_type"); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"update with loader text", [](cJSON *r) { set(cos(r), "loader_cos_type", cJSON_CreateString("204")); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"no update, loader malformed",
     [](cJSON *r) {
         set(cos(r), "update_firmware_valid", cJSON_CreateNumber(0));
         set(cos(r), "loader_cos_type", cJSON_CreateString("junk"));
     },
     kOk,
     [](const DevConfigAll &c) {
         // With updates off, loader_cos_type is not checked: the malformed text is ignored and the
         // loader type stays 0.
         EXPECT_EQ(c.getSupportCOSType(0)->get_update_firmware_valid(), 0);
         EXPECT_EQ(c.getSupportCOSType(0)->get_loader_cos_type(), 0u);
     }},
    {"no update, no loader",
     [](cJSON *r) {
         // With update_firmware_valid absent it defaults to 0, so loader_cos_type is no longer
         // required.
         drop(cos(r), "update_firmware_valid");
         drop(cos(r), "loader_cos_type");
     },
     kOk, [](const DevConfigAll &c) { EXPECT_EQ(c.getSupportCOSType(0)->get_update_firmware_valid(), 0); }},
    {"update_firmware_valid 2", [](cJSON *r) { set(cos(r), "update_firmware_valid", cJSON_CreateNumber(2)); },
     kOk, [](const DevConfigAll &c) { EXPECT_EQ(c.getSupportCOSType(0)->get_update_firmware_valid(), 1); }},
    {"update_firmware_valid 256",
     [](cJSON *r) { set(cos(r), "update_firmware_valid", cJSON_CreateNumber(256)); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getSupportCOSType(0)->get_update_firmware_valid(), 1); }},
    {"max_user_record_count -1",
     [](cJSON *r) { set(cos(r), "max_user_record_count", cJSON_CreateNumber(-1)); }, kOk,
     [](const DevConfigAll &c) {
         // -1 widened to an unsigned 64-bit count wraps to UINT64_MAX.
         EXPECT_EQ(c.getSupportCOSType(0)->get_max_user_record_count(), UINT64_MAX);
     }},
    {"max_total_record_count clamped low",
     [](cJSON *r) { set(cos(r), "max_total_record_count", cJSON_CreateNumber(-5e12)); }, kOk,
     [](const DevConfigAll &c) {
         // -5e12 is clamped to the 32-bit minimum -2147483648, which sign-extended to an unsigned
         // 64-bit count is 0xFFFFFFFF80000000; the next case clamps 1e20 to 0x7FFFFFFF the same
         // way.
         EXPECT_EQ(c.getSupportCOSType(0)->get_max_total_record_count(), 0xFFFFFFFF80000000ull);
     }},
    {"cos_type clamped high", [](cJSON *r) { set(cos(r), "cos_type", cJSON_CreateNumber(1e20)); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getSupportCOSType(0)->getCOSType(), 0x7FFFFFFFu); }},
    {"cos_type fraction", [](cJSON *r) { set(cos(r), "cos_type", cJSON_CreateNumber(202.9)); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getSupportCOSType(0)->getCOSType(), 202u); }},
    {"sn_binding 256", [](cJSON *r) { set(cos(r), "sn_binding", cJSON_CreateNumber(256)); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getSupportCOSType(0)->getSnBinding(), 0); }},
    {"optional keys given",
     [](cJSON *r) {
         set(cos(r), "start_enroll_id", cJSON_CreateNumber(5));
         set(cos(r), "sync_device_records", cJSON_CreateNumber(0));
         set(cos(r), "record_is_vector", cJSON_CreateNumber(1));
         set(cos(r), "support_usb_selective_suspend", cJSON_CreateNumber(1));
     },
     kOk,
     [](const DevConfigAll &c) {
         // Each optional key overrides its default, and giving start_enroll_id also sets its valid
         // flag to 1, which the base leaves at 0.
         const DevConfigSupportCOSType *t = c.getSupportCOSType(0);
         EXPECT_EQ(t->get_start_enroll_id(), 5u);
         EXPECT_EQ(t->get_start_enroll_id_valid(), 1);
         EXPECT_EQ(t->get_sync_device_records(), 0);
         EXPECT_EQ(t->get_record_is_vector(), 1);
         EXPECT_EQ(t->get_support_usb_selective_suspend(), 1);
     }},
    {"start_enroll_id -1", [](cJSON *r) { set(cos(r), "start_enroll_id", cJSON_CreateNumber(-1)); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getSupportCOSType(0)->get_start_enroll_id(), UINT64_MAX); }},
    {"support_pids values",
     [](cJSON *r) {
         // Indices 2 and 3 follow the two base PIDs; -1 becomes 0xFFFFFFFF as an unsigned 32-bit
         // PID, and 7.5 truncates to 7.
         cJSON *pids = cJSON_GetObjectItem(r, "support_pids");
         cJSON_AddItemToArray(pids, cJSON_CreateNumber(-1));
         cJSON_AddItemToArray(pids, cJSON_CreateNumber(7.5));
     },
     kOk,
     [](const DevConfigAll &c) {
         ASSERT_EQ(c.getSupportPIDCount(), 4u);
         EXPECT_EQ(c.getSupportPID(2), 0xFFFFFFFFu);
         EXPECT_EQ(c.getSupportPID(3), 7u);
     }},

    // Operation log entries: three required strings; other operations kept.
    {"log without device_sn", [](cJSON *r) { drop(oplog(r), "device_sn"); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"log without operation", [](cJSON *r) { drop(oplog(r), "operation"); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"log without timestamp", [](cJSON *r) { drop(oplog(r), "timestamp"); },
     toU32(CosRet::IN_DATA_INVALID), nullptr},
    {"log timestamp number", [](cJSON *r) { set(oplog(r), "timestamp", cJSON_CreateNumber(0)); },
     toU32(CosRet::IN_DATA_INVALID),
     nullptr},

    // The BIOS section never invalidates the file.
    {"bios_fingers malformed",
     [](cJSON *r) {
         // A malformed entry leaves the BIOS section invalid (getValid 0) without failing the
         // whole parse.
         cJSON *fingers = cJSON_AddArrayToObject(r, "bios_fingers");
         cJSON *f = cJSON_CreateObject();
         cJSON_AddStringToObject(f, "finger_id", "1");
         cJSON_AddStringToObject(f, "user_type", "root");
         cJSON_AddItemToArray(fingers, f);
     },
     kOk, [](const DevConfigAll &c) { EXPECT_EQ(c.getBiosFingers()->getValid(), 0); }},
    {"bios_fingers object", [](cJSON *r) { cJSON_AddObjectToObject(r, "bios_fingers"); }, kOk,
     [](const DevConfigAll &c) { EXPECT_EQ(c.getBiosFingers()->getValid(), 0); }},
    {"bios_fingers empty", [](cJSON *r) { cJSON_AddArrayToObject(r, "bios_fingers"); }, kOk,
     [](const DevConfigAll &c) {
         // An empty array is a valid BIOS section with no user details, while an absent key leaves
         // the section invalid.
         EXPECT_EQ(c.getBiosFingers()->getValid(), 1);
         EXPECT_EQ(c.getBiosFingers()->getUserDetailCount(), 0u);
     }},
};

// gtest prints this name for a failing parameter instead of the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class ConfigTable : public ::testing::TestWithParam<Case>
{
};

TEST_P(ConfigTable, ParsesToTheExpectedResult)
{
    const Case &c = GetParam();
    // Routes the parser's log lines into the capture for the length of the test.
    LogCapture quiet;
    Doc doc = parse(baseConfigText());
    ASSERT_TRUE(doc);
    c.edit(doc.get());
    // The printed text, not the base text, is parsed, so on success getJSON must equal exactly
    // this string.
    const std::string text = print(doc.get());

    DevConfigAll config;
    // The document text is printed on a mismatch, since the edit alone is hard to picture.
    ASSERT_EQ(config.parseJson(text.c_str()), c.expected) << text;
    if (c.expected == kOk) {
        EXPECT_STREQ(config.getJSON(), text.c_str());
        if (c.check)
            c.check(config);
    } else {
        // A failed parse leaves nothing half-built.
        EXPECT_STREQ(config.getJSON(), "");
        EXPECT_EQ(config.getUSBIDTableCount(), 0u);
        EXPECT_EQ(config.getSupportPIDCount(), 0u);
        EXPECT_EQ(config.getSupportCOSTypeCount(), 0u);
        EXPECT_EQ(config.getOpLogCount(), 0u);
        EXPECT_EQ(config.getUartPathCount(), 0u);
        // After a failure there is no driver section at all: the getter gives null, not an empty
        // section.
        EXPECT_EQ(config.getDriverConfig(), nullptr);
        EXPECT_EQ(config.getHardwareType(), DEV_CONFIG_HW_INVALID);
        EXPECT_EQ(config.getUartBaudrate(), 0);
    }
}

std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    std::string name;
    // gtest names allow only letters, digits and underscores, so each other character becomes '_';
    // "bustype -1" becomes "bustype__1".
    for (const char *p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Each test is named Keys/ConfigTable.ParsesToTheExpectedResult/ followed by the rewritten case
// name.
INSTANTIATE_TEST_SUITE_P(Keys, ConfigTable, ::testing::ValuesIn(kCases), caseName);

// A refusal says the key (the element and member inside it), what the file
// holds there and what is expected, in words a person can act on.
TEST(DevConfigAll, RefusalsNameKeyMemberFoundAndExpected)
{
    struct Refusal {
        const char *name;
        std::function<void(cJSON *)> edit;
        const char *why;
    };
    // Messages are compared exactly, so element numbers count from 0 in the edited document: the
    // appended PID is element 2 after the base's two, and the appended log entry is element 1
    // after the base's one.
    const Refusal cases[] = {
        {"missing key", [](cJSON *r) { drop(r, "hw_type"); },
         "\"hw_type\" is missing: expected a text, \"usb\" or \"uart\""},
        {"key of another type", [](cJSON *r) { set(r, "uart_baudrate", cJSON_CreateString("fast")); },
         "\"uart_baudrate\" is a text (\"fast\"): expected a number"},
        {"missing list",
         [](cJSON *r) { drop(r, "support_pids"); },
         "\"support_pids\" is missing: expected an array of decimal numbers, the USB product identifiers the "
         "driver opens (29712 for 0x7410; an empty array opens any)"},
        {"list element",
         [](cJSON *r) { cJSON_AddItemToArray(cJSON_GetObjectItem(r, "support_pids"), cJSON_CreateString("7410")); },
         "\"support_pids\" element 2 is a text (\"7410\"): expected a decimal number (29712 for 0x7410)"},
        {"member of another type", [](cJSON *r) { set(cos(r), "sn_binding", cJSON_CreateString("1")); },
         "\"support_cos_types\" element 0 member \"sn_binding\" is a text (\"1\"): expected a number"},
        {"missing member", [](cJSON *r) { drop(cos(r), "max_user_record_count"); },
         "\"support_cos_types\" element 0 member \"max_user_record_count\" is missing: expected a number"},
        {"member required by another", [](cJSON *r) { drop(cos(r), "loader_cos_type"); },
         "\"support_cos_types\" element 0 member \"loader_cos_type\" is missing: expected a number"},
        {"optional member of another type", [](cJSON *r) { set(cos(r), "start_enroll_id", cJSON_CreateTrue()); },
         "\"support_cos_types\" element 0 member \"start_enroll_id\" is true: expected a number"},
        {"member of an object", [](cJSON *r) { drop(drv(r), "bustype"); },
         "\"driver_config\" member \"bustype\" is missing: expected a number"},
        {"object of another type", [](cJSON *r) { set(r, "driver_config", cJSON_CreateArray()); },
         "\"driver_config\" is an array: expected an object with the texts \"device_name\" and \"full_name\" and "
         "the numbers \"biotype\", \"stotype\", \"eigtype\", \"vertype\", \"idtype\" and \"bustype\""},
        {"hexadecimal member", [](cJSON *r) { set(usb(r), "pid", cJSON_CreateString("74G0")); },
         "\"usb_id_table\" element 0 member \"pid\" is a text (\"74G0\"): expected a text of 2 to 8 hexadecimal "
         "digits, an even count (\"4B9D\")"},
        {"element of another type",
         [](cJSON *r) { cJSON_AddItemToArray(cJSON_GetObjectItem(r, "operation_logs"), cJSON_CreateNumber(3)); },
         "\"operation_logs\" element 1 is a number (3): expected an object"},
        {"text element",
         [](cJSON *r) {
             // cJSON_CreateIntArray builds the JSON array [1] from this one value.
             static const int one[] = {1};
             set(r, "uart_paths", cJSON_CreateIntArray(one, 1));
         },
         "\"uart_paths\" element 0 is a number (1): expected a text"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc = parse(baseConfigText());
        ASSERT_TRUE(doc);
        c.edit(doc.get());
        DevConfigAll config;
        EXPECT_EQ(config.parseJson(print(doc.get()).c_str()), toU32(CosRet::IN_DATA_INVALID));
        // The message quotes text values and states the expected type or form, and it is compared
        // whole.
        EXPECT_EQ(config.getParseError(), c.why);
    }
    DevConfigAll config;
    EXPECT_EQ(config.parseJson("[1]"), toU32(CosRet::IN_DATA_INVALID));
    // An error in the whole document's type names no key.
    EXPECT_EQ(config.getParseError(), "the whole file is an array: expected one JSON object");
}

TEST(DevConfigAll, RejectsTextThatIsNotOneJsonObject)
{
    LogCapture quiet;
    DevConfigAll config;
    // A null pointer is ARGUMENTBAD, kept apart from text that does not parse.
    EXPECT_EQ(config.parseJson(nullptr), toU32(CosRet::ARGUMENTBAD));
    // Empty text, text that is not JSON, an array, a lone string and an object without its closing
    // brace are all refused the same way.
    for (const char *text : {"", "not json", "[1, 2]", "\"usb\"", "{\"hw_type\": \"usb\""}) {
        EXPECT_EQ(config.parseJson(text), toU32(CosRet::IN_DATA_INVALID)) << text;
    }
    // Trailing bytes after the document mean a damaged file.
    std::string damaged = baseConfigText() + "\n}garbage";
    // Bytes after a complete object make the whole text invalid, while whitespace alone after it
    // is accepted.
    EXPECT_EQ(config.parseJson(damaged.c_str()), toU32(CosRet::IN_DATA_INVALID));
    std::string spaced = baseConfigText() + "\n\n  ";
    EXPECT_EQ(config.parseJson(spaced.c_str()), kOk);
}

TEST(DevConfigAll, ReparseReplacesEverything)
{
    LogCapture quiet;
    DevConfigAll config;
    ASSERT_EQ(config.parseJson(baseConfigText().c_str()), kOk);
    Doc doc = parse(baseConfigText());
    set(doc.get(), "uart_paths", cJSON_CreateArray());
    set(doc.get(), "support_pids", cJSON_CreateArray());
    const std::string text = print(doc.get());
    // The second parse empties the lists the new text empties, while the USB table, unchanged in
    // the text, still has one entry: values are rebuilt from the new text, not merged.
    ASSERT_EQ(config.parseJson(text.c_str()), kOk);
    EXPECT_EQ(config.getUartPathCount(), 0u);
    EXPECT_EQ(config.getSupportPIDCount(), 0u);
    EXPECT_EQ(config.getUSBIDTableCount(), 1u);
}

TEST(DevConfigAll, ElementsKeepTheirOwnPrintedText)
{
    LogCapture quiet;
    DevConfigAll config;
    ASSERT_EQ(config.parseJson(baseConfigText().c_str()), kOk);
    Doc doc = parse(baseConfigText());
    // Each section keeps cJSON_Print of its own element, not a slice of the whole file's text.
    EXPECT_EQ(config.getUSBID(0)->getJSON(), print(usb(doc.get())));
    EXPECT_EQ(config.getDriverConfig()->getJSON(), print(drv(doc.get())));
    EXPECT_EQ(config.getSupportCOSType(0)->getJSON(), print(cos(doc.get())));
    EXPECT_EQ(config.getOpLog(0)->getJSON(), print(oplog(doc.get())));
}

TEST(DevConfigAll, IndexedGettersRefuseAnIndexPastTheEnd)
{
    LogCapture quiet;
    DevConfigAll config;
    ASSERT_EQ(config.parseJson(baseConfigText().c_str()), kOk);
    // An index equal to the count throws std::out_of_range instead of returning null or a default
    // value.
    EXPECT_THROW(config.getUSBID(1), std::out_of_range);
    EXPECT_THROW(config.getSupportPID(2), std::out_of_range);
    EXPECT_THROW(config.getSupportCOSType(1), std::out_of_range);
    EXPECT_THROW(config.getOpLog(1), std::out_of_range);
    EXPECT_THROW(config.getUartPath(2), std::out_of_range);
}

TEST(DevConfigAll, HardwareTypeTexts)
{
    EXPECT_STREQ(DevConfigAll::getHwTypeString(DEV_CONFIG_HW_USB), "usb");
    EXPECT_STREQ(DevConfigAll::getHwTypeString(DEV_CONFIG_HW_UART), "uart");
    EXPECT_STREQ(DevConfigAll::getHwTypeString(DEV_CONFIG_HW_INVALID), "invalid");
    // An enum value outside the known ones also maps to "invalid".
    EXPECT_STREQ(DevConfigAll::getHwTypeString(static_cast<_devConfigHardwareType>(7)), "invalid");
    EXPECT_EQ(DevConfigAll::getHwTypeFromString("usb"), DEV_CONFIG_HW_USB);
    EXPECT_EQ(DevConfigAll::getHwTypeFromString("uart"), DEV_CONFIG_HW_UART);
    // Matching is case-sensitive, and a null pointer is accepted and maps to invalid.
    EXPECT_EQ(DevConfigAll::getHwTypeFromString("Uart"), DEV_CONFIG_HW_INVALID);
    EXPECT_EQ(DevConfigAll::getHwTypeFromString(nullptr), DEV_CONFIG_HW_INVALID);
}

TEST(DevConfigSections, FollowTheCommonParsePattern)
{
    JsonObject base;
    // The base JsonObject parses nothing: it returns NOT_SUPPORTED and keeps no text.
    EXPECT_EQ(base.parseJson("{}"), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_STREQ(base.getJSON(), "");

    DevConfigUSBID id;
    DevConfigDriverConfig driver;
    DevConfigSupportCOSType cosType;
    DevConfigOpLog log;
    DevConfigBIOSFinger bios;
    JsonObject *sections[] = {&id, &driver, &cosType, &log, &bios};
    // Every section class refuses null with ARGUMENTBAD and unparsable text with IN_DATA_INVALID,
    // storing no text either way.
    for (JsonObject *s : sections) {
        EXPECT_EQ(s->parseJson(nullptr), toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(s->parseJson("{"), toU32(CosRet::IN_DATA_INVALID));
        EXPECT_STREQ(s->getJSON(), "");
    }

    const char *good = R"({"vid": "4b9d", "pid": "7410", "description": "d"})";
    ASSERT_EQ(id.parseJson(good), kOk);
    // On success the section keeps the input exactly as given, lower-case vid included.
    EXPECT_STREQ(id.getJSON(), good);
    // "741" has three digits, an odd count, so it is refused; the values from the earlier good
    // parse are cleared too, vid back to 0 and the description empty.
    EXPECT_EQ(id.parseJson(R"({"vid": "4b9d", "pid": "741", "description": "d"})"),
              toU32(CosRet::IN_DATA_INVALID));
    EXPECT_STREQ(id.getJSON(), "");
    EXPECT_EQ(id.getVID(), 0);
    EXPECT_STREQ(id.getDesc(), "");

    // A fresh COS-type element synchronises unless told otherwise.
    EXPECT_EQ(cosType.get_sync_device_records(), 1);
    EXPECT_EQ(cosType.parseJson(R"({"cos_type": 202, "sn_binding": 1, "max_user_record_count": 1,
        "max_total_record_count": 1, "sync_device_records": 0})"),
              kOk);
    EXPECT_EQ(cosType.get_sync_device_records(), 0);
    EXPECT_EQ(cosType.parseJson(R"({"cos_type": 202, "sn_binding": 1, "max_user_record_count": 1,
        "max_total_record_count": 1})"),
              kOk);
    // The default is set again on every parse: after a parse with 0, a parse without the key gives
    // 1 again.
    EXPECT_EQ(cosType.get_sync_device_records(), 1);
    cosType.clear();
    // clear resets both the values and the stored text.
    EXPECT_EQ(cosType.getCOSType(), 0u);
    EXPECT_STREQ(cosType.getJSON(), "");
}

} // namespace
