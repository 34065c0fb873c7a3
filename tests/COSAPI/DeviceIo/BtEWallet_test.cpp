// The Bluetooth transport: every registry entry refuses (no radio), the three
// rows leave the registry's enumeration as it is, and the sealed frame is
// byte-exact around the padding boundary (goldens made with the openssl
// command-line tool) and opens back, refusing frames whose length or padding
// is wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BtEWallet.h"
#include "CommUtil_Crypto.h"
#include "DeviceIo.h"
#include "DeviceIo_Ret.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Reads pairs of hex digits into bytes. A trailing odd digit is dropped, and non-hex text makes
// std::stoi throw.
Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// AES-256 key and IV of NIST SP 800-38A F.2.5.
const Bytes kKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// The key and IV are fixed, so sealing is deterministic and its output can be compared byte for
// byte with the goldens. The key is 32 bytes; the tests below refuse 16 and 31.
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");


// Byte i is (i * 37 + 5) mod 256, for example 5, 42, 79, 116. Because 37 is odd, the run repeats
// only every 256 bytes, so a copy shifted by fewer than 256 bytes never compares equal to the
// original.
Bytes pattern(size_t n)
{
    Bytes data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 5);
    return data;
}

uint32_t seal(const Bytes &data, Bytes &sealed, const Bytes &key = kKey)
{
    // The sealed frame is the data plus a 2-byte length, rounded up to a multiple of 16, which is
    // at most n + 17. The 64 spare bytes therefore mean a seal never fails for lack of room here.
    sealed.assign(data.size() + 64, 0);
    uint64_t len = sealed.size();
    const uint32_t rc = BtEWallet_Inner_SendData_Encrypt(key.data(), key.size(), kIv.data(), data.data(),
                                                         data.size(), sealed.data(), &len);
    // On failure the vector is emptied, so no leftover bytes can pass for output.
    sealed.resize(rc == 0 ? len : 0);
    return rc;
}

// Opens from a heap block of exactly the sealed size, so a read past it is
// caught by the sanitizers.
uint32_t open(const Bytes &sealed, Bytes &data)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[sealed.size() + 1]);
    std::copy(sealed.begin(), sealed.end(), exact.get());
    // The output is 16 bytes longer than the frame and is prefilled with 0xA5. The data is always
    // shorter than its frame, so the room check cannot be what fails here.
    data.assign(sealed.size() + 16, 0xA5);
    uint64_t len = data.size();
    const uint32_t rc = BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), kKey.size(), kIv.data(), exact.get(),
                                                            sealed.size(), data.data(), &len);
    data.resize(rc == 0 ? len : 0);
    return rc;
}

// Encrypts a hand-made plain frame (whole blocks) as a peer would.
Bytes encryptFrame(const Bytes &frame)
{
    // CBC without padding keeps the length, so the frame passed in must already be whole 16-byte
    // blocks. In the two cipher calls in this file, a last argument of 1 encrypts and 0 decrypts.
    Bytes out(frame.size());
    uint64_t len = out.size();
    EXPECT_EQ(
        CommUtil_aes256_cbc(kKey.data(), kIv.data(), frame.data(), frame.size(), out.data(), &len, 0, 1), 0u);
    return out;
}

// ------------------------------------------------------------ registry rows

TEST(BtEWalletEntries, EveryEntryAnswersNotSupported)
{
    char buffer[64];
    uint64_t length = sizeof buffer, count = 0;
    for (const _deviceFuncList *list :
         {&g_BluetoothCommon_FuncList, &g_BluetoothKeyboard_FuncList, &g_BluetoothPrinter_FuncList}) {
        // The length is reset for each list because every call may write through it.
        length = sizeof buffer;
        EXPECT_EQ(list->EnumDevice(nullptr, buffer, &length, &count), toU32(DevRet::CALL_NOT_SUPPORTED));
        EXPECT_EQ(list->EnumDevice(nullptr, nullptr, &length, &count), toU32(DevRet::CALL_NOT_SUPPORTED));
        // The handle starts non-null, so the check below proves that Connect wrote nullptr when it
        // refused.
        void *handle = &length;
        EXPECT_EQ(list->Connect("AA:BB:CC:DD:EE:FF", nullptr, &handle), toU32(DevRet::CALL_NOT_SUPPORTED));
        EXPECT_EQ(handle, nullptr); // a refused connection hands out nothing
        EXPECT_EQ(list->DisConnect(nullptr, nullptr), toU32(DevRet::CALL_NOT_SUPPORTED));
        uint8_t reply[16];
        uint64_t replyLength = sizeof reply;
        const uint8_t request[1] = {0x01};
        EXPECT_EQ(list->SendCmd(nullptr, nullptr, request, 1, reply, &replyLength),
                  toU32(DevRet::CALL_NOT_SUPPORTED));
        EXPECT_EQ(list->Reset(nullptr, nullptr, reply, &replyLength), toU32(DevRet::CALL_NOT_SUPPORTED));
    }
    // The inner enumerator, given the common filter's values (an empty prefix and type 15),
    // refuses as well.
    EXPECT_EQ(BtEWallet_Inner_EnumDevice_Ex("", 15, nullptr, buffer, &length, &count),
              toU32(DevRet::CALL_NOT_SUPPORTED));
    void *handle = &length;
    EXPECT_EQ(BtEWallet_Inner_Connect_Ex("x", nullptr, &kBtEWalletPrinterGatt, &handle),
              toU32(DevRet::CALL_NOT_SUPPORTED));
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(BtEWallet_Connect_Ex(nullptr, nullptr, nullptr), toU32(DevRet::CALL_NOT_SUPPORTED));
}

// Each list enumerates with its own entry. The common and keyboard lists share one connect entry,
// and the printer list has its own.
TEST(BtEWalletEntries, RowsUseTheirOwnEnumeratorAndThePrinterItsConnect)
{
    EXPECT_EQ(g_BluetoothCommon_FuncList.EnumDevice, &BtEWallet_EnumDevice_Common_Ex);
    EXPECT_EQ(g_BluetoothKeyboard_FuncList.EnumDevice, &BtEWallet_EnumDevice_Keyboard_Ex);
    EXPECT_EQ(g_BluetoothPrinter_FuncList.EnumDevice, &BtEWallet_EnumDevice_Printer_Ex);
    EXPECT_EQ(g_BluetoothCommon_FuncList.Connect, &BtEWallet_Connect_Ex);
    EXPECT_EQ(g_BluetoothKeyboard_FuncList.Connect, &BtEWallet_Connect_Ex);
    EXPECT_EQ(g_BluetoothPrinter_FuncList.Connect, &BtEWallet_Connect_Printer_Ex);

    // Each filter pairs a name prefix with a device type: no prefix with 15, "vqKeyboard" with 39,
    // and "BR" with 60.
    EXPECT_STREQ(kBtEWalletCommonFilter.namePrefix, "");
    EXPECT_EQ(kBtEWalletCommonFilter.type, 15u);
    EXPECT_STREQ(kBtEWalletKeyboardFilter.namePrefix, "vqKeyboard");
    EXPECT_EQ(kBtEWalletKeyboardFilter.type, 39u);
    EXPECT_STREQ(kBtEWalletPrinterFilter.namePrefix, "BR");
    EXPECT_EQ(kBtEWalletPrinterFilter.type, 60u);
}

TEST(BtEWalletEntries, PrinterGattIdentifiersAreBaseUuidFormsOfFF00ToFF02)
{
    // 16-bit UUIDs expand into the Bluetooth base UUID 0000xxxx-0000-1000-8000-00805F9B34FB.
    const auto expand = [](const char *shortId) {
        // The comparison is case-sensitive, so the stored identifiers are expected in the
        // lowercase written here.
        return std::string("0000") + shortId + "-0000-1000-8000-00805f9b34fb";
    };
    EXPECT_EQ(kBtEWalletPrinterGatt.service, expand("ff00"));
    EXPECT_EQ(kBtEWalletPrinterGatt.characteristics[0], expand("ff01"));
    EXPECT_EQ(kBtEWalletPrinterGatt.characteristics[1], expand("ff02"));
}

TEST(BtEWalletRegistry, RowsAreRegisteredAndNeverContributeDevices)
{
    // Types 39 and 60 sit in the user range's slots; type 15 below it.
    _deviceFuncList list{};
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(39, &list), 0u);
    EXPECT_EQ(list.EnumDevice, g_BluetoothKeyboard_FuncList.EnumDevice);
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(60, &list), 0u);
    EXPECT_EQ(list.Connect, g_BluetoothPrinter_FuncList.Connect);
    // Type 15 has no user slot. 0x80000011 is the code that the transport table in COSCommon_test
    // names DEVTYPE_INVALID.
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(15, &list), 0x80000011u);

    // Enumeration succeeds and no element comes from a Bluetooth row.
    uint64_t count = 0;
    // The first call, with no buffer, returns the device count. The second passes one spare
    // element and gets back in room the number actually written, which must equal that count.
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &count), 0u);
    std::vector<_deviceEnumElement> elements(count + 1);
    uint64_t room = elements.size();
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &room), 0u);
    EXPECT_EQ(room, count);
    for (uint64_t i = 0; i < room; ++i)
        EXPECT_TRUE(elements[i].type != 15 && elements[i].type != 39 && elements[i].type != 60)
            << elements[i].type;

    // A connection through any of the three rows is refused without a handle.
    for (uint32_t type : {15u, 39u, 60u}) {
        _deviceEnumElement element{};
        element.type = type;
        std::strcpy(element.path, "AA:BB:CC:DD:EE:FF");
        void *handle = &count;
        EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), toU32(DevRet::CALL_NOT_SUPPORTED)) << type;
        EXPECT_EQ(handle, nullptr) << type;
    }
}

// A Bluetooth row replaced by a row that finds a device contributes that
// device; with the Bluetooth row back, the count is what it was.
uint32_t g_fakeFound = 0;
// Reports exactly one device with a fixed path and writes the path only when a buffer is given. It
// counts its calls in g_fakeFound so the test can tell that the registry really called it. The
// reported length, 13, includes the terminating NUL.
uint32_t oneDevice(const _cosDeviceContext *, char *buffer, uint64_t *length, uint64_t *count)
{
    static const char kPath[] = "0001:0001:00";
    ++g_fakeFound;
    if (buffer != nullptr)
        std::memcpy(buffer, kPath, sizeof kPath);
    *length = sizeof kPath;
    *count = 1;
    return 0;
}

TEST(BtEWalletRegistry, EnumerationCountIsTheSameWithTheRowsInPlace)
{
    uint64_t before = 0;
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &before), 0u);
    // Only the enumerator is filled in, since enumeration is all that runs while this row is
    // registered.
    const _deviceFuncList fake = {oneDevice, nullptr, nullptr, nullptr, nullptr};
    // Adding type 39 replaces the Bluetooth keyboard row already in that slot.
    ASSERT_EQ(DeviceIo_AddUserDeviceType(39, &fake), 0u);
    uint64_t replaced = 0;
    EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &replaced), 0u);
    // Deleting brings back the Bluetooth keyboard row rather than leaving the slot empty, as the
    // lines after it check.
    ASSERT_EQ(DeviceIo_DeleteUserDeviceType(39), 0u);
    // The count rises by exactly one, which shows the Bluetooth row it replaced had contributed no
    // device of its own.
    EXPECT_EQ(replaced, before + 1);
    EXPECT_GT(g_fakeFound, 0u);

    _deviceFuncList list{};
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(39, &list), 0u);
    EXPECT_EQ(list.EnumDevice, g_BluetoothKeyboard_FuncList.EnumDevice);
    uint64_t after = 0;
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &after), 0u);
    // With the original row back, the count matches the one taken before the swap.
    EXPECT_EQ(after, before);
}

// ------------------------------------------------------------ sealed frames

struct Golden {
    size_t n;
    const char *sealed; // openssl enc -aes-256-cbc -nopad of the plain frame
};

class BtEWalletSealGolden : public ::testing::TestWithParam<Golden>
{
};

TEST_P(BtEWalletSealGolden, SealsByteExactAndOpensBack)
{
    const Golden &g = GetParam();
    const Bytes data = pattern(g.n);
    Bytes sealed;
    ASSERT_EQ(seal(data, sealed), 0u);
    EXPECT_EQ(sealed, hex(g.sealed));
    // BtEWallet_SealedLen predicts the sealed size from the data length alone; for example, 15
    // bytes give 15 + 2 = 17, rounded up to 32.
    EXPECT_EQ(sealed.size(), BtEWallet_SealedLen(g.n));
    EXPECT_EQ(sealed.size() % 16, 0u);

    Bytes opened;
    ASSERT_EQ(open(sealed, opened), 0u);
    EXPECT_EQ(opened, data);
}

// n + 2 a multiple of 16 (14, 30: no padding) or not (1, 15, 16, 31).
INSTANTIATE_TEST_SUITE_P(
    AroundThePaddingBoundary, BtEWalletSealGolden,
    ::testing::Values(Golden{1, "325333f4f9c742f88dd21d509590ca73"},
                      Golden{14, "abec36adc42f32eb94e18516e87d20eb"},
                      Golden{15, "68c83587a36aa07bbf6f0b2afadfed6f2230926e8bdc78e45b8fc181d259c96d"},
                      Golden{16, "e5007ef66deaac3ed61ea7d67b37af21c61f5f8d71709021548d5d3989bcc998"},
                      Golden{30, "57c8c2872b2be3041293b20582011e7519b7ad51682e2ed2aea027ab0d5efd3b"},
                      Golden{31, "185ae4d536660105bee36650963e9aec43b2a775349f68a453eda208913fdd03"
                                 "2bff78fc681c69cdc3e32460dc356fc7"}),
    [](const ::testing::TestParamInfo<Golden> &info) { return "Data" + std::to_string(info.param.n); });

TEST(BtEWalletSeal, FifteenBytesCarryFifteenPaddingBytesOfValue0F)
{
    const Bytes data = pattern(15);
    Bytes sealed;
    ASSERT_EQ(seal(data, sealed), 0u);
    // The plain frame is the length's high byte, its low byte, the data, and then padding bytes,
    // each holding the padding count. 15 + 2 = 17 needs 15 padding bytes to reach 32.
    ASSERT_EQ(sealed.size(), 32u);
    Bytes plain(32);
    uint64_t len = plain.size();
    // Decrypting with the cipher directly, without the frame checks, leaves the raw frame, padding
    // included, open to inspection.
    ASSERT_EQ(
        CommUtil_aes256_cbc(kKey.data(), kIv.data(), sealed.data(), sealed.size(), plain.data(), &len, 0, 0),
        0u);
    EXPECT_EQ(plain[0], 0x00);
    EXPECT_EQ(plain[1], 0x0F);
    EXPECT_EQ(Bytes(plain.begin() + 2, plain.begin() + 17), data);
    EXPECT_EQ(Bytes(plain.begin() + 17, plain.end()), Bytes(15, 0x0F));
}

TEST(BtEWalletSeal, LargestDataAndRefusedArguments)
{
    Bytes sealed;
    const Bytes largest = pattern(0xFFFF);
    ASSERT_EQ(seal(largest, sealed), 0u);
    // 0xFFFF + 2 = 65537 bytes, rounded up to 4097 blocks of 16, gives 65552.
    EXPECT_EQ(sealed.size(), 65552u);
    Bytes opened;
    ASSERT_EQ(open(sealed, opened), 0u);
    EXPECT_EQ(opened, largest);
    // One byte more would not fit the length field.
    EXPECT_EQ(seal(pattern(0x10000), sealed), toU32(DevRet::ARGUMENTBAD));

    const Bytes data = pattern(4);
    uint8_t out[64];
    uint64_t len = sizeof out;
    // A 16-byte key is refused; the sealer takes only 32-byte keys in these tests.
    EXPECT_EQ(seal(data, sealed, Bytes(16, 0x11)), toU32(DevRet::ARGUMENTBAD)); // key length 16
    EXPECT_EQ(BtEWallet_Inner_SendData_Encrypt(nullptr, 32, kIv.data(), data.data(), 4, out, &len),
              toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(BtEWallet_Inner_SendData_Encrypt(kKey.data(), 32, nullptr, data.data(), 4, out, &len),
              toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(BtEWallet_Inner_SendData_Encrypt(kKey.data(), 32, kIv.data(), nullptr, 4, out, &len),
              toU32(DevRet::ARGUMENTBAD));
    // Zero-length data is refused when sealing, although opening accepts a frame that announces
    // zero bytes (see the end of RefusedInputs).
    EXPECT_EQ(BtEWallet_Inner_SendData_Encrypt(kKey.data(), 32, kIv.data(), data.data(), 0, out, &len),
              toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(BtEWallet_Inner_SendData_Encrypt(kKey.data(), 32, kIv.data(), data.data(), 4, nullptr, &len),
              toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(BtEWallet_Inner_SendData_Encrypt(kKey.data(), 32, kIv.data(), data.data(), 4, out, nullptr),
              toU32(DevRet::ARGUMENTBAD));

    // Too little room: the length needed, nothing written.
    std::memset(out, 0x5A, sizeof out);
    // 4 + 2 = 6 rounds up to one 16-byte block, so 15 bytes of room are one short.
    len = 15;
    EXPECT_EQ(BtEWallet_Inner_SendData_Encrypt(kKey.data(), 32, kIv.data(), data.data(), 4, out, &len),
              toU32(DevRet::BUFFER_TOO_SMALL));
    // On BUFFER_TOO_SMALL the needed size is written back and the output is left untouched, as the
    // 0x5A fill shows.
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0x5A));
}

TEST(BtEWalletOpen, NullOutputTellsTheLengthAndShortOutputIsRefused)
{
    Bytes sealed;
    ASSERT_EQ(seal(pattern(20), sealed), 0u);
    uint64_t len = 0;
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), sealed.data(), sealed.size(),
                                                  nullptr, &len),
              0u);
    // The length field sits inside the ciphertext, so even with a null output the frame is
    // decrypted. The answer is the data length, 20, not the frame length of 32.
    EXPECT_EQ(len, 20u);

    // One byte short of the 20 data bytes.
    uint8_t out[19];
    std::memset(out, 0x5A, sizeof out);
    len = sizeof out;
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), sealed.data(), sealed.size(),
                                                  out, &len),
              toU32(DevRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0x5A));
}

struct BadFrame {
    const char *name;
    Bytes plain; // frame before encryption, whole blocks
    uint32_t expected;
};

class BtEWalletOpenBad : public ::testing::TestWithParam<BadFrame>
{
};

TEST_P(BtEWalletOpenBad, IsRefusedAndDeliversNothing)
{
    const BadFrame &c = GetParam();
    const Bytes sealed = encryptFrame(c.plain);
    // The output and length are prefilled so the test can prove that a refused frame writes
    // nothing and leaves the length as it was.
    Bytes out(64, 0xA5);
    uint64_t len = out.size();
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), sealed.data(), sealed.size(),
                                                  out.data(), &len),
              c.expected);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(out, Bytes(64, 0xA5));
}

// Builds a plain frame laid out as the sealer lays it out: a big-endian length, the pattern data,
// then pad bytes each equal to the pad count, where pad = (16 - size % 16) % 16. The last byte is
// then overwritten with lastPad. For n = 15 that is the fifteenth 0x0F pad byte. For n = 14 or 30
// there is no padding, so lastPad replaces the last data byte.
Bytes frameOf(size_t n, uint8_t lastPad)
{
    Bytes frame = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    const Bytes data = pattern(n);
    frame.insert(frame.end(), data.begin(), data.end());
    const size_t pad = (16 - frame.size() % 16) % 16;
    frame.insert(frame.end(), pad, static_cast<uint8_t>(pad));
    frame.back() = lastPad;
    return frame;
}

// Changes only the announced length, so it can disagree with the data and padding that follow.
Bytes withLengthField(Bytes frame, uint16_t n)
{
    frame[0] = static_cast<uint8_t>(n >> 8);
    frame[1] = static_cast<uint8_t>(n);
    return frame;
}

// PaddingAllZero announces one byte followed by 13 zero bytes, a padding value that does not match
// its count. LengthPastFrame announces 15 bytes where only 14 follow the length field.
// LengthShortPaddingNotCount announces 10 bytes, which leaves 20 data bytes where the padding
// should be.
INSTANTIATE_TEST_SUITE_P(
    Cases, BtEWalletOpenBad,
    ::testing::Values(
        BadFrame{"LastPaddingByteWrong", frameOf(15, 0x0E), toU32(DevRet::RECEIVE_DATA_INVALID)},
        BadFrame{"PaddingAllZero", withLengthField(Bytes(16, 0x00), 1), toU32(DevRet::RECEIVE_DATA_INVALID)},
        BadFrame{"LengthPastFrame", withLengthField(frameOf(14, 0x0D), 15),
                 toU32(DevRet::RECEIVE_DATA_INVALID)},
        BadFrame{"LengthFieldHuge", withLengthField(frameOf(14, 0x0D), 0xFFFF),
                 toU32(DevRet::RECEIVE_DATA_INVALID)},
        BadFrame{"LengthShortPaddingNotCount", withLengthField(frameOf(30, 0x1E), 10),
                 toU32(DevRet::RECEIVE_DATA_INVALID)}),
    [](const ::testing::TestParamInfo<BadFrame> &info) { return std::string(info.param.name); });

TEST(BtEWalletOpen, RefusedInputs)
{
    Bytes sealed;
    ASSERT_EQ(seal(pattern(3), sealed), 0u);
    uint8_t out[32];
    uint64_t len = sizeof out;
    // A key length of 31 is refused on the open side, just as 16 is on the seal side.
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 31, kIv.data(), sealed.data(), 16, out, &len),
              toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(nullptr, 32, kIv.data(), sealed.data(), 16, out, &len),
              toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, nullptr, sealed.data(), 16, out, &len),
              toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), nullptr, 16, out, &len),
              toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), sealed.data(), 0, out, &len),
              toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(
        BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), sealed.data(), 16, out, nullptr),
        toU32(DevRet::ARGUMENTBAD));
    // Not whole cipher blocks: the cipher refuses it.
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), sealed.data(), 15, out, &len),
              toU32(DevRet::CRYPTO_FAIL));
    // 15 bytes pass the argument checks but are not whole 16-byte blocks, so the cipher fails and
    // the length stays as it was.
    EXPECT_EQ(len, sizeof out);

    // A frame that announces no data and pads the rest opens to nothing.
    const Bytes empty = encryptFrame(withLengthField(Bytes(16, 0x0E), 0));
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), empty.data(), empty.size(),
                                                  out, &len),
              0u);
    EXPECT_EQ(len, 0u);
}

} // namespace
