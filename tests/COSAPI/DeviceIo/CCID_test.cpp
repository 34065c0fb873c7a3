// CCID messages byte for byte, the reply check for every way a reply can be
// wrong, slot-change decoding, the libusb code column and the two rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../EnvelopeTestUtil.h"
#include "CCID.h"
#include "CCID_Message.h"
#include "DeviceIo.h"
#include "LibusbCodesTestUtil.h"

namespace
{

using envtest::Bytes;
using envtest::hex;

// Runs the message builder, expects OK and returns what it wrote into a fresh vector. Empty data
// is passed as a null pointer, so every zero-length request also checks that the builder accepts
// null with length 0.
Bytes build(uint8_t type, uint8_t seq, const Bytes &data = {})
{
    Bytes out;
    EXPECT_EQ(CCID_Inner_BuildMessage(type, seq, data.empty() ? nullptr : data.data(), data.size(), out),
              DevRet::OK);
    return out;
}

TEST(CcidMessage, GoldenRequests)
{
    // CCID header layout: message type, a 4-byte little-endian data length, slot, sequence, then
    // three zero bytes, so a request with no data is exactly 10 bytes. Power-off with sequence 5
    // puts 05 at offset 6, and sequence 0xFF shows the full byte is kept.
    EXPECT_EQ(build(kCcidIccPowerOn, 0), hex("62000000000000000000"));
    EXPECT_EQ(build(kCcidIccPowerOff, 5), hex("63000000000005000000"));
    EXPECT_EQ(build(kCcidGetSlotStatus, 0xFF), hex("650000000000ff000000"));
    // SELECT by name, sequence 1: length 5 little-endian.
    EXPECT_EQ(build(kCcidXfrBlock, 1, hex("00a4040000")), hex("6f050000000001000000"
                                                              "00a4040000"));
    // A payload of 0x10203 bytes fills three bytes of the length field: it is written
    // little-endian as 03 02 01 00, and the message is 0x10203 + 10 bytes long.
    Bytes big(0x10203, 0xAB);
    const Bytes msg = build(kCcidXfrBlock, 2, big);
    ASSERT_EQ(msg.size(), big.size() + 10);
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 10), hex("6f030201000002000000"));

    Bytes out;
    // Each refused build must leave the fresh out vector empty: a null pointer with a nonzero
    // length, and a length one past kCcidMaxData.
    EXPECT_EQ(CCID_Inner_BuildMessage(kCcidXfrBlock, 0, nullptr, 3, out), DevRet::ARGUMENTBAD);
    EXPECT_EQ(CCID_Inner_BuildMessage(kCcidXfrBlock, 0, big.data(), kCcidMaxData + 1, out),
              DevRet::ARGUMENTBAD);
    EXPECT_TRUE(out.empty());
}

// One reply-check case. The name becomes the test name through the lambda at the end of the
// instantiation, and request and seq are the request type and sequence the reply must answer.
struct ReplyCase {
    const char *name;
    uint8_t request;
    uint8_t seq;
    Bytes reply;
    DevRet expected;
};

class CcidReplyCheck : public ::testing::TestWithParam<ReplyCase>
{
};

TEST_P(CcidReplyCheck, GivesItsCode)
{
    const ReplyCase &c = GetParam();
    // Exact-size copy: a read past the reply trips ASan.
    std::vector<uint8_t> exact(c.reply);
    exact.shrink_to_fit();
    // The checker gets the reply bytes, their count, and the request type and sequence it must
    // match. The OtherSlot case shows the slot byte must be 0.
    EXPECT_EQ(CCID_Inner_Ret_CCID2DeviceIo_Status(exact.data(), exact.size(), c.request, c.seq), c.expected);
}

// Offset 0 of a reply must be 0x80 for power-on and XfrBlock requests and 0x81 for power-off and
// GetSlotStatus. The length field must equal the bytes after the header exactly:
// "LengthBeyondBytes" has length 5 with 2 data bytes. In the status byte at offset 7, bits 6-7
// give the command status and bits 0-1 the card status; 0xC0 and 0x03 are reserved. A nonzero
// error byte at offset 8 fails even when the status says done, and 0x80 gives DEV_BUSY.
INSTANTIATE_TEST_SUITE_P(
    Replies, CcidReplyCheck,
    ::testing::Values(
        ReplyCase{"AtrAnswersPowerOn", kCcidIccPowerOn, 0,
                  hex("80040000000000000000"
                      "3b020102"),
                  DevRet::OK},
        ReplyCase{"DataAnswersXfr", kCcidXfrBlock, 7,
                  hex("80020000000007000000"
                      "9000"),
                  DevRet::OK},
        ReplyCase{"SlotStatusAnswersPowerOff", kCcidIccPowerOff, 3, hex("81000000000003010000"), DevRet::OK},
        ReplyCase{"SlotStatusAnswersGetSlotStatus", kCcidGetSlotStatus, 9, hex("81000000000009000000"),
                  DevRet::OK},
        ReplyCase{"NineBytes", kCcidXfrBlock, 0, hex("800000000000000000"), DevRet::RECEIVE_DATA_INVALID},
        ReplyCase{"SlotStatusForXfr", kCcidXfrBlock, 0, hex("81000000000000000000"),
                  DevRet::RECEIVE_DATA_INVALID},
        ReplyCase{"DataBlockForPowerOff", kCcidIccPowerOff, 0, hex("80000000000000000000"),
                  DevRet::RECEIVE_DATA_INVALID},
        ReplyCase{"OtherSlot", kCcidXfrBlock, 0, hex("80000000000100000000"), DevRet::RECEIVE_DATA_INVALID},
        ReplyCase{"OtherSequence", kCcidXfrBlock, 4, hex("80000000000003000000"),
                  DevRet::RECEIVE_DATA_INVALID},
        ReplyCase{"LengthBeyondBytes", kCcidXfrBlock, 0,
                  hex("80050000000000000000"
                      "9000"),
                  DevRet::RECEIVE_DATA_INVALID},
        ReplyCase{"LengthShortOfBytes", kCcidXfrBlock, 0,
                  hex("80010000000000000000"
                      "9000"),
                  DevRet::RECEIVE_DATA_INVALID},
        ReplyCase{"HugeLength", kCcidXfrBlock, 0, hex("80ffffffff0000000000"), DevRet::RECEIVE_DATA_INVALID},
        ReplyCase{"ErrorByteFE", kCcidXfrBlock, 0, hex("8000000000000040fe00"), DevRet::DEV_COMMAND_FAIL},
        ReplyCase{"FailedNoCard", kCcidIccPowerOn, 0, hex("8000000000000042fe00"), DevRet::DEV_COMMAND_FAIL},
        ReplyCase{"ErrorByteWithDoneStatus", kCcidXfrBlock, 0, hex("80000000000000000100"),
                  DevRet::DEV_COMMAND_FAIL},
        ReplyCase{"TimeExtension", kCcidXfrBlock, 0, hex("80000000000000800100"), DevRet::DEV_BUSY},
        ReplyCase{"ReservedCommandStatus", kCcidXfrBlock, 0, hex("80000000000000c00000"),
                  DevRet::RECEIVE_DATA_INVALID},
        ReplyCase{"ReservedCardStatus", kCcidXfrBlock, 0, hex("80000000000000030000"),
                  DevRet::RECEIVE_DATA_INVALID}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

TEST(CcidMessage, NullReplyIsInvalid)
{
    // A null reply with a nonzero length is invalid, not dereferenced, and a request type the
    // table lacks has reply type 0.
    EXPECT_EQ(CCID_Inner_Ret_CCID2DeviceIo_Status(nullptr, 10, kCcidXfrBlock, 0),
              DevRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(CCID_Inner_ReplyTypeFor(0x61), 0);
}

// After the 0x50 type byte, each byte holds four slots at two bits each, lowest slot in the lowest
// bits. The low bit means present, the high bit means changed, and only changed slots give a line.
// Example: "500c" has 0x0C, bits 2-3 set for slot 1, so slot 1 connected. "508003" has 0x80, only
// slot 3's changed bit, so slot 3 disconnected, and then 0x03 in the next byte, so slot 4
// connected.
TEST(CcidMessage, SlotChangeLines)
{
    struct {
        Bytes message;
        std::string lines;
    } cases[] = {
        {hex("5003"), "slot 0 connected\n"},
        {hex("5002"), "slot 0 disconnected\n"},
        {hex("500c"), "slot 1 connected\n"},
        {hex("5000"), ""},
        {hex("50"), ""},
        {hex("5103"), ""},
        // Slot 3 (top field of the first byte) removed, slot 4 inserted.
        {hex("508003"), "slot 3 disconnected\nslot 4 connected\n"},
        {hex("50ff"), "slot 0 connected\nslot 1 connected\nslot 2 connected\nslot 3 connected\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CCID_Inner_DescribeInterrupt(c.message.data(), c.message.size()), c.lines);
    // A null message with a nonzero length describes nothing.
    EXPECT_EQ(CCID_Inner_DescribeInterrupt(nullptr, 2), "");
}

TEST(CcidTransport, LibusbColumn)
{
    libusbtest::expectLibusbCodes(CCID_Inner_Ret_Libusb2DeviceIo, 0x80000001, 0x80000001, 0x80000019);
}

TEST(CcidTransport, PathsFiltersAndArguments)
{
    char path[64];
    // Paths are bus as four hex digits, address as four, interface as two, then the name, joined
    // by colons. 0xFF becomes "00ff", and an empty name still keeps its colon.
    ASSERT_EQ(CCID_Inner_MakePath(1, 4, 0, "Reader", path, sizeof path), 0u);
    EXPECT_STREQ(path, "0001:0004:00:Reader");
    ASSERT_EQ(CCID_Inner_MakePath(0xFF, 0x7F, 0x0A, "", path, sizeof path), 0u);
    EXPECT_STREQ(path, "00ff:007f:0a:");
    // "0001:0004:00:Reader" is 19 characters and needs 20 bytes with its NUL, so a 19-byte buffer
    // is refused. A null name is refused with another code.
    EXPECT_EQ(CCID_Inner_MakePath(1, 4, 0, "Reader", path, 19), 0x80000006u);
    EXPECT_EQ(CCID_Inner_MakePath(1, 4, 0, nullptr, path, sizeof path), 0x80000002u);

    libusb_device_descriptor d{};
    d.idVendor = 0x04E6;
    d.idProduct = 0x5720;
    const uint16_t vendors[] = {0x1122, 0x04E6};
    const uint16_t products[] = {0x0010, 0x5720};
    // Vendor and product must match at the same index. With count 2 the pair at index 1 matches,
    // with count 1 only index 0 is checked and nothing matches, and count 0 or a null descriptor
    // is an argument error.
    EXPECT_EQ(CCID_Inner_IsTargetDevice(&d, vendors, products, 2), 0u);
    EXPECT_EQ(CCID_Inner_IsTargetDevice(&d, vendors, products, 1), 0x80000001u);
    EXPECT_EQ(CCID_Inner_IsTargetDevice(&d, vendors, products, 0), 0x80000002u);
    EXPECT_EQ(CCID_Inner_IsTargetDevice(nullptr, vendors, products, 2), 0x80000002u);

    void *handle = reinterpret_cast<void *>(1);
    // A path missing its interface and name fields is refused, and the out handle is set to null
    // even though it started non-null. A 512-character path gives its own code.
    EXPECT_EQ(CCID_Connect_Ex("0001:0004", nullptr, &handle), 0x80000010u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(CCID_Connect_Ex("", nullptr, &handle), 0x80000002u);
    EXPECT_EQ(CCID_Connect_Ex("0001:0004:00:", nullptr, nullptr), 0x80000002u);
    EXPECT_EQ(CCID_Connect_Ex(std::string(512, 'a').c_str(), nullptr, &handle), 0x8000000Fu);
    EXPECT_EQ(CCID_DisConnect_Ex(nullptr, nullptr), 0x80000002u);
    uint64_t len = 0;
    EXPECT_EQ(CCID_SendCmd_Ex(nullptr, nullptr, nullptr, 0, nullptr, &len), 0x80000002u);
    EXPECT_EQ(CCID_Reset_Ex(nullptr, nullptr, nullptr, &len), 0x80000002u);
    // The spec query with null arguments gives a code different from the argument errors above.
    EXPECT_EQ(CCID_Inner_Spec_Ex(nullptr, nullptr), 0x8000000Au);
}

TEST(CcidTransport, EveryInterfaceWithACcidSettingIsOneReader)
{
    // Three interfaces: one smart-card class (0x0B), one HID class (0x03), and interface 2 with
    // three alternate settings.
    libusb_interface_descriptor reader{};
    reader.bInterfaceNumber = 0;
    reader.bInterfaceClass = 0x0B;
    libusb_interface_descriptor hid{};
    hid.bInterfaceNumber = 1;
    hid.bInterfaceClass = 0x03;
    // Interface 2: vendor class first, a CCID setting second, a third CCID setting ignored.
    libusb_interface_descriptor second[3]{};
    for (auto &alt : second)
        alt.bInterfaceNumber = 2;
    second[0].bInterfaceClass = 0xFF;
    second[1].bInterfaceClass = 0x0B;
    second[1].bAlternateSetting = 1;
    second[2].bInterfaceClass = 0x0B;
    second[2].bAlternateSetting = 2;
    const libusb_interface interfaces[] = {{&reader, 1}, {&hid, 1}, {second, 3}};
    libusb_config_descriptor config{};
    config.bNumInterfaces = 3;
    config.interface = interfaces;

    // The result holds at most one setting per interface, in interface order: the first CCID-class
    // alternate. So interface 2 yields second[1], not the vendor setting or second[2].
    const auto settings = CCID_Inner_CcidSettings(&config);
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0], &reader);
    EXPECT_EQ(settings[1], &second[1]);
    // Only the first bNumInterfaces entries are scanned, so cutting the count to 2 drops interface
    // 2. A null config gives an empty list.
    config.bNumInterfaces = 2;
    EXPECT_EQ(CCID_Inner_CcidSettings(&config).size(), 1u);
    EXPECT_TRUE(CCID_Inner_CcidSettings(nullptr).empty());
}

TEST(CcidTransport, TwoRowsShareTheTransportEntries)
{
    // Both rows share the same connect, disconnect, send and reset functions and differ only in
    // their enumerator.
    for (const _deviceFuncList *list : {&g_CCID_FuncList, &g_CCID_KFDLoader_FuncList}) {
        EXPECT_EQ(list->Connect, CCID_Connect_Ex);
        EXPECT_EQ(list->DisConnect, CCID_DisConnect_Ex);
        EXPECT_EQ(list->SendCmd, CCID_SendCmd_Ex);
        EXPECT_EQ(list->Reset, CCID_Reset_Ex);
    }
    EXPECT_EQ(g_CCID_FuncList.EnumDevice, CCID_EnumDevice_Ex);
    EXPECT_EQ(g_CCID_KFDLoader_FuncList.EnumDevice, CCID_EnumDevice_KFDLoader_Ex);
    // Row 52 sits in the user range and answers there; row 13 is slot 0.
    _deviceFuncList out{};
    // Type 52 lies in the user range, so the user lookup returns the built-in KFDLoader row. Type
    // 13 lies below it and is not found.
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(52, &out), 0u);
    EXPECT_EQ(out.EnumDevice, CCID_EnumDevice_KFDLoader_Ex);
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(13, &out), 0x80000011u);
    // Without a reader on the bus a connect finds nothing.
    _deviceEnumElement element{13, "0001:0004:00:Reader"};
    void *handle = nullptr;
    EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0x80000001u);
    EXPECT_EQ(handle, nullptr);
}

} // namespace
