// Rules of the lower layers that the disk, key and card objects rely on,
// pinned in one place: the disk status parser's split of status 0x0F, the
// extended APDU with an empty body, the utility-code conversion, the SCSI
// row's refusal of a missing direction, and the transports that convert a
// device-layer failure exactly once.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_Direct.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "COSCommon.h"
#include "EnvelopeTestUtil.h"
#include "MassStorage.h"
#include "RecordingRow.h"
#include "RecvParser_Merisk.h"
#include "ScriptedProtocol.h"

namespace
{

using envtest::Bytes;
using envtest::hex;

// Status 0x0F means NEED_PIN for commands 0x81, 0x83 and 0xD0, and PIN_LOCKED for 0xD3 and 0xD4.
// Any other command byte gives STATE_INVALID; the neighbours 0x82, 0xD1 and 0xD5 are listed to pin
// those boundaries.
TEST(DiskContract, MeriskStatus0FIsSplitByTheReplysCommandByte)
{
    const struct {
        uint8_t command;
        CosRet expected;
    } cases[] = {
        {0x81, CosRet::DEV_NEED_PIN},      {0x83, CosRet::DEV_NEED_PIN},
        {0xD0, CosRet::DEV_NEED_PIN},      {0xD3, CosRet::DEV_PIN_LOCKED},
        {0xD4, CosRet::DEV_PIN_LOCKED},    {0x00, CosRet::DEV_STATE_INVALID},
        {0x52, CosRet::DEV_STATE_INVALID}, {0x82, CosRet::DEV_STATE_INVALID},
        {0xD1, CosRet::DEV_STATE_INVALID}, {0xD5, CosRet::DEV_STATE_INVALID},
        {0xFF, CosRet::DEV_STATE_INVALID},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RecvParser_Merisk::receiveData2COSRet(c.command, 0x0F), toU32(c.expected))
            << std::hex << int(c.command);
}

// These are the numeric values the enumerators must keep on the wire, with no enumerator listed
// for 1 or 5.
TEST(DiskContract, SpecialOperationCodes)
{
    const struct {
        DeviceSpecialOp op;
        uint32_t code;
    } codes[] = {{DeviceSpecialOp::None, 0},       {DeviceSpecialOp::BlockSize, 2},
                 {DeviceSpecialOp::BlockWrite, 3}, {DeviceSpecialOp::BlockRead, 4},
                 {DeviceSpecialOp::WarmReset, 6},  {DeviceSpecialOp::ColdReset, 7},
                 {DeviceSpecialOp::IdleCloser, 8}};
    for (const auto &c : codes)
        EXPECT_EQ(toU32(c.op), c.code);
    // The second field of the context, its parameter the third.
    EXPECT_EQ(offsetof(_cosDeviceContext, specialOp), 4u);
    // The offsets 4 and 8 fix the struct layout, so reordering or resizing the fields ahead of
    // these two breaks this test.
    EXPECT_EQ(offsetof(_cosDeviceContext, specialParam), 8u);
}

// A case-3 command with Lc 0 still gets the three-byte extended length, 00 00 00, so the frame is
// 7 bytes.
TEST(DiskContract, ExtendedApduCase3WithAnEmptyBody)
{
    CmdSet_UKeyEx set;
    const uint8_t none = 0;
    ASSERT_EQ(set.compose(0x80, 0xE2, 0x01, 0x02, &none, 0), CosRet::OK);
    uint64_t size = 0;
    // A null buffer only reports the needed size; the second call then fills a buffer of exactly
    // that size.
    ASSERT_EQ(set.serialize(nullptr, &size), CosRet::OK);
    Bytes out(size);
    ASSERT_EQ(set.serialize(out.data(), &size), CosRet::OK);
    EXPECT_EQ(out, hex("80 E2 01 02 00 00 00"));
}

TEST(DiskContract, UtilityCodesConvertAsListed)
{
    // The lambda restates the conversion table. For example, 0x80000005 gives 0x8000000B,
    // 0x80000009 gives 0x8000000C and 0x8000000A gives 0x80000009.
    auto expected = [](uint32_t code) -> uint32_t {
        if (code == 0)
            return 0;
        if (code == 0x80000002)
            return 0x80000002;
        if ((code >= 0x80000003 && code <= 0x80000008) || (code >= 0x8000000F && code <= 0x80000012))
            return 0x8000000B;
        if (code == 0x80000009)
            return 0x8000000C;
        if (code == 0x8000000A)
            return 0x80000009;
        if (code == 0x8000000B)
            return 0x80000008;
        if ((code >= 0x8000000C && code <= 0x8000000E) || (code >= 0x80000013 && code <= 0x8000001B))
            return 0x80000019;
        return 0x80000001;
    };
    // The sweep includes 0x80000000 and codes past 0x8000001B, all of which must fall through to
    // 0x80000001.
    for (uint32_t code = 0x80000000; code <= 0x80000030; ++code)
        EXPECT_EQ(COSCommon_CommUtilRetConvert(code), expected(code)) << std::hex << code;
    EXPECT_EQ(COSCommon_CommUtilRetConvert(0), 0u);
    EXPECT_EQ(COSCommon_CommUtilRetConvert(1), 0x80000001u);
    EXPECT_EQ(COSCommon_CommUtilRetConvert(0xFFFFFFFF), 0x80000001u);
}

TEST(DiskContract, ScsiRowRefusesAMissingDirection)
{
    const _deviceFuncList &row = g_MassMevu261_FuncList;
    void *handle = nullptr;
    // Connect on /dev/null must succeed, so the refusals below come from the direction check and
    // not from opening the device.
    ASSERT_EQ(row.Connect("/dev/null", nullptr, &handle), 0u);
    const Bytes request = hex("10 3B 02 05 00 00 00 00 00 00 00 00 00 00 01 4F 00");
    Bytes reply(512);
    uint64_t length = reply.size();
    _deviceContext both{};
    both.direction = 0;
    // Direction 0 means neither write nor read; it is refused in the same way as a null context.
    const uint32_t refused =
        row.SendCmd(handle, &both, request.data(), request.size(), reply.data(), &length);
    EXPECT_EQ(refused, toU32(DevRet::CALL_NOT_SUPPORTED));
    EXPECT_EQ(row.SendCmd(handle, nullptr, request.data(), request.size(), reply.data(), &length),
              toU32(DevRet::CALL_NOT_SUPPORTED));
    // The device-layer refusal must turn into the library's NOT_SUPPORTED when it is converted.
    EXPECT_EQ(COSCommon_DeviceIoRetConvert(refused), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_EQ(row.DisConnect(handle, nullptr), 0u);
}

// A device-layer 0x80000013 (TIMEOUT) must reach the caller as the library's
// DEV_TIMEOUT, never as the library's own 0x80000013.
class ConvertedOnce : public recording::RowTest
{
};

// Each transport has its one device call scripted to fail with TIMEOUT. The caller must get
// DEV_TIMEOUT, whose value differs from the raw code, after exactly one call.
TEST_F(ConvertedOnce, CcidRadioTerminalAndBluetoothTransports)
{
    const struct {
        const char *name;
        std::function<CosRet(void *handle)> run;
    } transports[] = {
        {"CCID",
         [](void *handle) {
             recording::state().script.push_back({toU32(DevRet::TIMEOUT), {}, {}});
             BaseAPIEx_CCIDKey transport;
             CmdSet_UKey out, in;
             EXPECT_EQ(out.compose(0x00, 0x84, 0x00, 0x00, uint64_t{8}), CosRet::OK);
             ProtocalParam_CCIDKey param;
             return transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in);
         }},
        {"radio-terminal key",
         [](void *handle) {
             // The radio-terminal key reads its failure from the writes list, not from the script.
             recording::state().writes.push_back(toU32(DevRet::TIMEOUT));
             ScriptedProtocol::Shared shared;
             BaseAPIEx_7315Tavrel transport(new ScriptedProtocol(shared));
             const Bytes data = hex("01 02");
             CmdSet_BinStream out, in;
             EXPECT_EQ(out.compose(data.data(), data.size()), CosRet::OK);
             ProtocalParam_7315Tavrel param;
             return transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in);
         }},
        {"Bluetooth",
         [](void *handle) {
             recording::state().script.push_back({toU32(DevRet::TIMEOUT), {}, {}});
             BaseAPIEx_Bluetooth transport;
             const Bytes data = hex("01 02");
             CmdSet_BinStream out, in;
             EXPECT_EQ(out.compose(data.data(), data.size()), CosRet::OK);
             ProtocalParam_Bluetooth param;
             return transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in);
         }},
    };
    for (const auto &t : transports) {
        SCOPED_TRACE(t.name);
        // Clearing the recording state per transport keeps one transport's leftover script or call
        // log from affecting the next.
        recording::state() = recording::State{};
        const CosRet rc = t.run(handle);
        EXPECT_EQ(rc, CosRet::DEV_TIMEOUT);
        EXPECT_NE(toU32(rc), toU32(DevRet::TIMEOUT));
        // A single recorded call shows the transport neither retried nor sent anything after the
        // failure.
        EXPECT_EQ(calls().size(), 1u);
    }
}

} // namespace
