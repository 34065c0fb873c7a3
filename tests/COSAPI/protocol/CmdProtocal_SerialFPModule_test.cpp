// The serial module protocol: the sync bytes, byte-exact request frames for
// every set, and replies refused for each way they can be malformed, reading
// nothing past the bytes received.
#include <gtest/gtest.h>

#include <fpsim/Wire.h>
#include <memory>

#include "../EnvelopeTestUtil.h"
#include "CmdProtocal_SerialFPModule.h"

namespace
{

using envtest::Bytes;
using envtest::concat;
using envtest::hex;
using envtest::inData;

const Bytes kKey = hex("0123456789abcdeffedcba9876543210");
const Bytes kZeroIv(16, 0x00);

// Key16 is value-initialised, so any bytes beyond the input stay zero. The key and IV here fill
// all 16.
fpsim::Key16 key16(const Bytes &b)
{
    fpsim::Key16 k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// The keyed channel these tests use.
struct Channel : envtest::Channel {
    // Uses the zero IV, so each sealed payload can be rebuilt with fpsim::sm4CbcEncrypt under the
    // same key and IV.
    Channel() : envtest::Channel(kKey, kZeroIv) {}
};

Bytes wrap(const CmdSet &set, const CmdCryptParam *crypt = nullptr)
{
    // A fresh protocol object and parameter record on each call, so no state carries from one wrap
    // to the next.
    CmdProtocal_SerialFPModule protocol;
    ProtocalParam_SerialFPModule param;
    return envtest::wrapOrFail(protocol, &param, set, crypt);
}

CosRet unwrap(const Bytes &in, CmdSet &set, const CmdCryptParam *crypt = nullptr)
{
    // A fresh protocol and parameter for each unwrap. A null crypt parameter selects the plain
    // path.
    CmdProtocal_SerialFPModule protocol;
    ProtocalParam_SerialFPModule param;
    return envtest::unwrapExact(protocol, &param, in, set, crypt);
}

// A frame with a chosen length field around `payload`, CRC over the payload.
Bytes frameWithLen(uint16_t len, const Bytes &payload, uint8_t flag = 0x00)
{
    // LEN is taken as given and may disagree with the payload, which lets tests build frames whose
    // length field is wrong. The CRC still covers the real payload.
    return envtest::moduleFrame(len, payload, fpsim::crc16Kermit(payload), flag);
}

// ---- Sync bytes and checksums ----------------------------------------------

TEST(SerialFPModuleSync, SyncLengthBytesAndSingleBytes)
{
    CmdProtocal_SerialFPModule protocol;
    uint64_t len = 0;
    EXPECT_EQ(protocol.getSyncByteLen(&len), CosRet::OK);
    // The sync sequence is four bytes long, EF 01 FF FF.
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(protocol.getSyncByteLen(nullptr), CosRet::ARGUMENTBAD);

    struct Many {
        Bytes data;
        CosRet rc;
    };
    // The data must start with the four sync bytes. A longer buffer passes; a shorter one, or one
    // where the sync starts a byte late, does not.
    const Many many[] = {
        {hex("EF01FF"), CosRet::RECEIVE_DATA_INVALID}, {hex("EF01FFFF00"), CosRet::OK},
        {hex("EF01FFFF"), CosRet::OK},                 {hex("EF01FFFE"), CosRet::RECEIVE_DATA_INVALID},
        {hex("01EF01FFFF"), CosRet::RECEIVE_DATA_INVALID}, {Bytes{}, CosRet::RECEIVE_DATA_INVALID},
    };
    for (const Many &m : many) {
        // Each buffer is an exact-size copy, so a read past its end leaves the allocation. The
        // empty case checks that nothing is read at all.
        const auto exact = envtest::exactCopy(m.data);
        EXPECT_EQ(protocol.checkSyncBytes(exact.get(), m.data.size()), m.rc) << m.data.size();
    }
    EXPECT_EQ(protocol.checkSyncBytes(nullptr, 4), CosRet::ARGUMENTBAD);

    struct One {
        uint8_t byte;
        uint64_t position;
        CosRet rc;
    };
    // Each byte is checked against the sync byte at its own position, so a right byte in the wrong
    // position fails.
    const One ones[] = {
        {0xEF, 0, CosRet::OK}, {0x01, 1, CosRet::OK}, {0xFF, 2, CosRet::OK}, {0xFF, 3, CosRet::OK},
        {0xEF, 1, CosRet::RECEIVE_DATA_INVALID}, {0xFF, 0, CosRet::RECEIVE_DATA_INVALID},
        {0x00, 3, CosRet::RECEIVE_DATA_INVALID},
        // Past the sync bytes nothing matches, and nothing is read there.
        {0xFF, 4, CosRet::RECEIVE_DATA_INVALID}, {0xEF, UINT64_MAX, CosRet::RECEIVE_DATA_INVALID},
    };
    for (const One &o : ones)
        EXPECT_EQ(protocol.checkSyncByte(o.byte, o.position), o.rc) << int(o.byte) << " at " << o.position;
}

TEST(SerialFPModuleSync, ChecksumsKnownAnswers)
{
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // CRC-16/KERMIT and CRC-16/ARC check values of the CRC catalogue.
    EXPECT_EQ(CmdProtocal_SerialFPModule::crc16_calc(check.data(), check.size()), 0x2189);
    EXPECT_EQ(CmdProtocal_SerialFPModule::crc16_ibm(check.data(), check.size()), 0xBB3D);
    // Both CRCs start from zero, so empty input gives 0.
    EXPECT_EQ(CmdProtocal_SerialFPModule::crc16_calc(nullptr, 0), 0);
    EXPECT_EQ(CmdProtocal_SerialFPModule::crc16_ibm(nullptr, 0), 0);
    const Bytes one{0x01};
    EXPECT_EQ(CmdProtocal_SerialFPModule::crc16_ibm(one.data(), 1), 0xC0C1);
    const Bytes a1{0xA1};
    // 0xB483 is the CRC that trails the plain 0xA1 command frame.
    EXPECT_EQ(CmdProtocal_SerialFPModule::crc16_calc(a1.data(), 1), 0xB483);
}

// ---- Requests --------------------------------------------------------------

TEST(SerialFPModuleWrap, GoldenRequestFrames)
{
    CmdSet_SModule command;
    ASSERT_EQ(command.compose(0x0C, nullptr, 0), CosRet::OK);
    // The payload is the lone command byte, so LEN is 1.
    EXPECT_EQ(wrap(command), hex("EF01FFFF 00 00 0001 0C CA6C"));

    const Bytes data = hex("0102");
    CmdSet_SModule withData;
    ASSERT_EQ(withData.compose(0x40, data.data(), data.size()), CosRet::OK);
    EXPECT_EQ(wrap(withData), frameWithLen(3, hex("400102")));

    CmdSet_UKeyEx apdu;
    ASSERT_EQ(apdu.compose(0x80, 0xCA, 0x00, 0x00, 2), CosRet::OK);
    // The payload is the four header bytes followed by the three bytes 00 00 02 written for the 2
    // passed to compose, so LEN is 7.
    EXPECT_EQ(wrap(apdu), hex("EF01FFFF 00 00 0007 80CA0000 000002 8B72"));

    CmdSet_UKeyBin raw;
    const Bytes select = hex("00A40400");
    ASSERT_EQ(raw.compose(select.data(), select.size()), CosRet::OK);
    // A raw APDU goes into the payload unchanged.
    EXPECT_EQ(wrap(raw), hex("EF01FFFF 00 00 0004 00A40400 0BD6"));

    // A caller-built frame gets its CRC over the bytes from offset 8.
    const Bytes own = hex("EF01FFFF 00 00 0001 0C");
    CmdSet_SModuleBin bin;
    ASSERT_EQ(bin.compose(own.data(), own.size()), CosRet::OK);
    EXPECT_EQ(wrap(bin), hex("EF01FFFF 00 00 0001 0C CA6C"));

    const Bytes stream = hex("55AA0001");
    CmdSet_BinStream bs;
    ASSERT_EQ(bs.compose(stream.data(), stream.size()), CosRet::OK);
    // A binary stream is sent as it is, with no frame around it.
    EXPECT_EQ(wrap(bs), stream);
}

TEST(SerialFPModuleWrap, KeyedChannelEncryptsModuleAndApduPayloads)
{
    Channel channel;
    const fpsim::Key16 key = key16(kKey);
    const fpsim::Key16 iv = key16(kZeroIv);

    CmdSet_SModule command;
    ASSERT_EQ(command.compose(0x0C, nullptr, 0), CosRet::OK);
    // The lone command byte pads to one 16-byte block under SM4-CBC.
    const Bytes sealed = fpsim::sm4CbcEncrypt(key, iv, Bytes{0x0C});
    ASSERT_EQ(sealed.size(), 16u);
    EXPECT_EQ(wrap(command, &channel.param), frameWithLen(16, sealed, 0x01));

    // Four header bytes of an APDU travel as one 16-byte block.
    CmdSet_UKeyEx apdu;
    ASSERT_EQ(apdu.compose(0x00, 0xA4, 0x04, 0x00), CosRet::OK);
    const Bytes out = wrap(apdu, &channel.param);
    // 10 bytes of header and CRC plus one 16-byte block.
    ASSERT_EQ(out.size(), 26u);
    // Bytes 5 to 7 are the flag 01, marking an encrypted payload, followed by LEN 0x0010.
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 8), hex("01 0010"));
    EXPECT_EQ(out, frameWithLen(16, fpsim::sm4CbcEncrypt(key, iv, hex("00A40400")), 0x01));
}

TEST(SerialFPModuleWrap, RefusalsAndSizeQueries)
{
    CmdProtocal_SerialFPModule protocol;
    ProtocalParam_SerialFPModule param;
    CmdSet_SModule command;
    ASSERT_EQ(command.compose(0x0C, nullptr, 0), CosRet::OK);

    uint64_t len = 0;
    // A null output buffer turns the call into a size query: 11 = 8 header bytes + 1 payload byte
    // + 2 CRC bytes.
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &command, nullptr, &len), CosRet::OK);
    EXPECT_EQ(len, 11u);
    Bytes small(10, 0x5A);
    len = small.size();
    // A 10-byte buffer is one byte short. It is refused and keeps its fill bytes.
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &command, small.data(), &len), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(small, Bytes(10, 0x5A));
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &command, small.data(), nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, nullptr, small.data(), &len), CosRet::ARGUMENTBAD);
    // The parameter record is not needed.
    Bytes out(11);
    len = out.size();
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &command, out.data(), &len), CosRet::OK);

    // Only extended and raw APDUs travel on this line; other sets are not taken.
    CmdSet_UKey shortApdu;
    ASSERT_EQ(shortApdu.compose(0x00, 0xA4, 0x04, 0x00), CosRet::OK);
    CmdSet_UartUKeyEx uart;
    ASSERT_EQ(uart.compose(0x00, 0xA4, 0x04, 0x00), CosRet::OK);
    CmdSet_PureBinStream pure;
    const CmdSet *refused[] = {&shortApdu, &uart, &pure};
    // Each refused set is reported by name if the check fails.
    for (const CmdSet *set : refused) {
        len = out.size();
        EXPECT_EQ(protocol.wrapCmd(nullptr, &param, set, out.data(), &len), CosRet::CMDSET_NOT_SUPPORT)
            << set->getName();
    }

    // A caller frame of 8 bytes or less, and an APDU that cannot be written.
    const Bytes eight = hex("EF01FFFF00000000");
    CmdSet_SModuleBin bin;
    ASSERT_EQ(bin.compose(eight.data(), eight.size()), CosRet::OK);
    len = out.size();
    // Eight bytes are a header with no payload.
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &bin, out.data(), &len), CosRet::ARGUMENTBAD);
    CmdSet_UKeyEx uncomposed;
    len = out.size();
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &uncomposed, out.data(), &len), CosRet::CMD_TYPE_INVALID);
}

// ---- Replies ---------------------------------------------------------------

TEST(SerialFPModuleUnwrap, StatusReplies)
{
    CmdSet_SModule set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // One payload byte gives a status and no data.
    EXPECT_EQ(unwrap(fpsim::moduleFrame(0x00, Bytes{0xE0}), set), CosRet::OK);
    EXPECT_EQ(set.m_status, 0xE0);
    EXPECT_EQ(set.m_inDataLen, 0u);

    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // Status 00 comes first, followed by the three data bytes.
    EXPECT_EQ(unwrap(fpsim::moduleFrame(0x00, hex("00AABBCC")), set), CosRet::OK);
    EXPECT_EQ(set.m_status, 0x00);
    EXPECT_EQ(inData(set), hex("AABBCC"));

    Bytes badCrc = fpsim::moduleFrame(0x00, hex("0011"));
    badCrc.back() ^= 0xFF;
    struct Case {
        const char *what;
        Bytes reply;
    };
    // Ten bytes have LEN 0 and no status byte. The length case has LEN 5 but only 1 payload byte.
    const Case cases[] = {
        {"ten bytes", frameWithLen(0, Bytes{})},
        {"length past the reply", frameWithLen(5, hex("00"))},
        {"CRC mismatch", badCrc},
        {"nothing", Bytes{}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(set.resetInData(), CosRet::OK);
        EXPECT_EQ(unwrap(c.reply, set), CosRet::RECEIVE_DATA_INVALID) << c.what;
    }
    CmdProtocal_SerialFPModule protocol;
    // A null input pointer, or a null set, is an argument fault even when the length is non-zero.
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, 11, &set), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, badCrc.data(), badCrc.size(), nullptr), CosRet::ARGUMENTBAD);
}

TEST(SerialFPModuleUnwrap, ApduReplies)
{
    CmdSet_UKeyEx ex;
    CmdSet_UKeyBin bin;
    ASSERT_EQ(ex.resetInData(), CosRet::OK);
    ASSERT_EQ(bin.resetInData(), CosRet::OK);

    // Twelve bytes: status word only.
    const Bytes swOnly = fpsim::moduleFrame(0x00, hex("9000"));
    // Eight header bytes, two status-word bytes and two CRC bytes.
    ASSERT_EQ(swOnly.size(), 12u);
    EXPECT_EQ(unwrap(swOnly, ex), CosRet::OK);
    EXPECT_EQ(ex.m_sw, 0x9000);
    EXPECT_EQ(ex.m_inDataLen, 0u);
    // UKeyBin keeps the status word as part of its data rather than splitting it off.
    EXPECT_EQ(unwrap(swOnly, bin), CosRet::OK);
    EXPECT_EQ(inData(bin), hex("9000"));

    // The CRC follows the payload; bytes after it are not part of the frame.
    ASSERT_EQ(ex.resetInData(), CosRet::OK);
    const Bytes withData = concat({fpsim::moduleFrame(0x00, hex("0102036A82")), hex("EEEE")});
    EXPECT_EQ(unwrap(withData, ex), CosRet::OK);
    EXPECT_EQ(ex.m_sw, 0x6A82);
    EXPECT_EQ(inData(ex), hex("010203"));

    Bytes badCrc = fpsim::moduleFrame(0x00, hex("9000"));
    // Offset 10 is the CRC's high byte.
    badCrc[10] ^= 0x01;
    struct Case {
        const char *what;
        Bytes reply;
    };
    // The last two cases put a status word after a frame whose LEN leaves it out. LEN decides, so
    // the reply counts as too short.
    const Case cases[] = {
        {"eleven bytes with a right CRC", fpsim::moduleFrame(0x00, hex("90"))},
        {"length 20 in 14 bytes", frameWithLen(20, hex("01029000"))},
        {"CRC mismatch", badCrc},
        {"length 0 in 12 bytes", concat({frameWithLen(0, Bytes{}), hex("9000")})},
        {"length 1 in 12 bytes", concat({frameWithLen(1, hex("90")), hex("00")})},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(ex.resetInData(), CosRet::OK);
        ASSERT_EQ(bin.resetInData(), CosRet::OK);
        EXPECT_EQ(unwrap(c.reply, ex), CosRet::RECEIVE_DATA_INVALID) << c.what;
        // Both APDU sets refuse each malformed reply in the same way.
        EXPECT_EQ(unwrap(c.reply, bin), CosRet::RECEIVE_DATA_INVALID) << c.what;
    }

    // The status word is kept also when the data does not fit.
    ASSERT_EQ(ex.resetInData(), CosRet::OK);
    // Room for 2 of the 3 data bytes.
    ex.m_inDataLen = 2;
    EXPECT_EQ(unwrap(fpsim::moduleFrame(0x00, hex("0102036A82")), ex), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(ex.m_sw, 0x6A82);
}

TEST(SerialFPModuleUnwrap, KeyedChannelReplies)
{
    Channel channel;
    const fpsim::Key16 key = key16(kKey);
    const fpsim::Key16 iv = key16(kZeroIv);
    // The sealed payloads are built with the test's own SM4, so the plain bytes are known: status
    // 00 then AA BB, and data 11 then status word 90 00.
    const Bytes sealedStatus = fpsim::moduleFrame(0x01, fpsim::sm4CbcEncrypt(key, iv, hex("00AABB")));
    const Bytes sealedApdu = fpsim::moduleFrame(0x01, fpsim::sm4CbcEncrypt(key, iv, hex("119000")));

    CmdSet_SModule status;
    ASSERT_EQ(status.resetInData(), CosRet::OK);
    EXPECT_EQ(unwrap(sealedStatus, status, &channel.param), CosRet::OK);
    EXPECT_EQ(inData(status), hex("AABB"));
    CmdSet_UKeyEx ex;
    ASSERT_EQ(ex.resetInData(), CosRet::OK);
    EXPECT_EQ(unwrap(sealedApdu, ex, &channel.param), CosRet::OK);
    EXPECT_EQ(ex.m_sw, 0x9000);
    EXPECT_EQ(inData(ex), hex("11"));

    // Sealed without a key to open it; plain on a keyed channel.
    EXPECT_EQ(unwrap(sealedStatus, status), CosRet::ARGUMENTBAD);
    EXPECT_EQ(unwrap(sealedApdu, ex), CosRet::ARGUMENTBAD);
    EXPECT_EQ(unwrap(fpsim::moduleFrame(0x00, hex("00")), status, &channel.param), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(unwrap(fpsim::moduleFrame(0x00, hex("9000")), ex, &channel.param), CosRet::RECEIVE_DATA_INVALID);
}

TEST(SerialFPModuleUnwrap, ModuleBinaryAndStreamReplies)
{
    CmdSet_SModuleBin bin;
    ASSERT_EQ(bin.resetInData(), CosRet::OK);
    const Bytes frame = fpsim::moduleFrame(0x00, hex("00AA"));
    EXPECT_EQ(unwrap(frame, bin), CosRet::OK);
    // The module binary set gets the frame minus its two CRC bytes.
    EXPECT_EQ(inData(bin), Bytes(frame.begin(), frame.end() - 2));

    Bytes badCrc = frame;
    badCrc.back() ^= 0x01;
    EXPECT_EQ(unwrap(frameWithLen(0, Bytes{}), bin), CosRet::ARGUMENTBAD); // ten bytes
    // LEN 9 asks for 19 bytes in an 11-byte frame.
    EXPECT_EQ(unwrap(frameWithLen(9, hex("00")), bin), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(unwrap(badCrc, bin), CosRet::RECEIVE_DATA_INVALID);

    CmdSet_BinStream stream;
    ASSERT_EQ(stream.resetInData(), CosRet::OK);
    // A binary stream reply is taken whole, with no frame checks.
    EXPECT_EQ(unwrap(hex("0102FF"), stream), CosRet::OK);
    EXPECT_EQ(inData(stream), hex("0102FF"));

    CmdSet_UKey shortApdu;
    // Short APDUs are refused on the reply side as well.
    EXPECT_EQ(unwrap(fpsim::moduleFrame(0x00, hex("9000")), shortApdu), CosRet::CMDSET_NOT_SUPPORT);
}

} // namespace
