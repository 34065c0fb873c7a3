// The disk command block of both disk protocols: golden blocks, limits, the
// channel cipher (checked with an independent AES against FIPS-197), the
// phases and size queries, idle and malformed replies, the set tables of the
// two protocols and raw mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <string>

#include "../../support/DeviceTestValues.h"
#include "../EnvelopeTestUtil.h"
#include "CmdProtocal_Disk.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "COSKeySettings.h"

namespace
{

using envtest::Bytes;
using envtest::concat;
using envtest::counting;
using envtest::exactCopy;
using envtest::hex;
using envtest::inData;
using envtest::slice;

// This is the write-phase CDB prefix. The wrapped output starts with its length byte 0x10, then
// these 16 bytes, then the 512-byte block.
const Bytes kWriteCdb = hex("3B 02 05 00 00 00 00 00 00 00 00 00 00 01 4F 00");
// This is the read-phase prefix. A read phase sends only the length byte and this prefix, as the
// read-phase test shows.
const Bytes kReadCdb = hex("3C 01 05 00 00 00 00 00 00 00 00 00 00 01 4F 00");

// Bit-by-bit CRC-16/KERMIT, independent of the library's table.
uint16_t kermit(const Bytes &b, size_t from, size_t n)
{
    // This is the same reflected CRC as the library's, taken over the range from, from+n of a
    // vector so that a CRC can be checked at an offset inside a block.
    uint16_t r = 0;
    for (size_t i = from; i < from + n; ++i) {
        r ^= b[i];
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : static_cast<uint16_t>(r >> 1);
    }
    return r;
}

// AES-256-ECB without padding straight through EVP, independent of the
// library's wrappers.
Bytes aes256Ecb(const Bytes &key, const Bytes &in, bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // The output gets one spare cipher block of room. With padding off the final call writes
    // nothing, and the resize trims to what was produced. An input that is not whole 16-byte
    // blocks makes the final call fail, which the EXPECT reports.
    Bytes out(in.size() + 16);
    int len = 0, tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0),
              1);
    // Padding is off so that a 512-byte block maps to exactly 512 bytes, as the protocol's block
    // cipher does.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail), 1);
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

Bytes le32(uint32_t v)
{
    // The least significant byte comes first. The block's trailer word is compared in this order
    // at offset 508.
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
}

// A reply block: 55 AA 00, command, 00, status, n, data, CRC over 0..7+n,
// padded with `pad` zero bytes.
Bytes replyBlock(uint8_t command, uint8_t status, const Bytes &data, size_t pad = 0)
{
    // The length field is big-endian and counts the data only. With data 01 02 03 the header is 8
    // bytes, the CRC sits at offsets 11 and 12, high byte first, and padding to 512 needs 512 - 13
    // zero bytes.
    Bytes b = concat({hex("55 AA 00"), Bytes{command, 0x00, status},
                      envtest::be16(static_cast<uint16_t>(data.size())), data});
    const uint16_t crc = kermit(b, 0, b.size());
    b.push_back(static_cast<uint8_t>(crc >> 8));
    b.push_back(static_cast<uint8_t>(crc));
    // Zero filler after the CRC mimics the rest of a device block. The parser has to find the CRC
    // through n rather than at the end of the bytes.
    b.resize(b.size() + pad, 0);
    return b;
}

struct Key {
    Bytes bytes = counting(32); // FIPS-197 C.3's key 00 01 .. 1F
    CmdCryptParam param;
    // The key is loaded once at construction. A refusal is reported, but the object is still built
    // and used.
    Key() { EXPECT_EQ(param.setSymmKey(2, 1, bytes.data(), bytes.size(), nullptr, 0), CosRet::OK); }
};

template <class Protocol, class Param> struct Disk {
    Protocol protocol;
    Param param;
    // hasBlock 1 is the write phase carrying the block. Passing 0 gives the read phase, which
    // sends only the prefix.
    Disk(uint8_t hasBlock = 1)
    {
        // The record points at the global prefix without owning it, so it is only valid while the
        // global exists.
        param.m_cdbPrefix = kWriteCdb.data();
        param.m_cdbPrefixLength = kWriteCdb.size();
        param.m_hasBlock = hasBlock;
    }
};
using SafeDisk = Disk<CmdProtocal_SafeDisk, ProtocalParam_SafeDisk>;
using Mevu = Disk<CmdProtocal_Mevu, ProtocalParam_Mevu>;

// The write phase's bytes for `set` (length byte and CDB included).
template <class D> Bytes wrapped(D &d, const CmdSet &set, const CmdCryptParam *crypt = nullptr)
{
    return envtest::wrapOrFail(d.protocol, &d.param, set, crypt);
}

// ---- golden blocks

struct Golden {
    const char *name;
    std::function<std::unique_ptr<CmdSet>()> make;
    Bytes head; // the block's first bytes
};

TEST(DiskBlock, GoldenCommandBlocks)
{
    static const uint8_t kData51[] = {0x11};
    static const uint8_t kApdu[] = {0x80, 0x84, 0x00, 0x00, 0x08};
    const Golden cases[] = {
        {"0x52 without data",
         [] {
             auto s = std::make_unique<CmdSet_Merisk>();
             EXPECT_EQ(s->compose(0x52, nullptr, 0), CosRet::OK);
             return std::unique_ptr<CmdSet>(std::move(s));
         },
         hex("00 0A 55 AA 00 52 00 00 00 00 C6 CB")},
        {"0x51 with 0x11",
         [] {
             auto s = std::make_unique<CmdSet_Merisk>();
             EXPECT_EQ(s->compose(0x51, kData51, 1), CosRet::OK);
             return std::unique_ptr<CmdSet>(std::move(s));
         },
         hex("00 0B 55 AA 00 51 00 00 00 01 11 6C B4")},
        {"short APDU 80 84 00 00 08",
         [] {
             auto s = std::make_unique<CmdSet_UKey>();
             EXPECT_EQ(s->compose(0x80, 0x84, 0x00, 0x00, uint64_t{8}), CosRet::OK);
             return std::unique_ptr<CmdSet>(std::move(s));
         },
         [] {
             Bytes b = concat({hex("00 0F 55 AA 00 00 00 00 00 05"), Bytes(kApdu, kApdu + 5)});
             // The first two bytes are the length, 15 = 8 header + 5 APDU + 2 CRC. The CRC covers
             // the 13 bytes after them, from offset 2 to the end of the content.
             return concat({b, envtest::be16(kermit(b, 2, b.size() - 2))});
         }()},
    };
    for (const Golden &c : cases) {
        SCOPED_TRACE(c.name);
        SafeDisk d;
        const auto set = c.make();
        const Bytes out = wrapped(d, *set);
        // 1 prefix-length byte, 16 CDB bytes and the 512-byte block give 529.
        ASSERT_EQ(out.size(), 1u + 16u + 512u);
        EXPECT_EQ(slice(out, 0, 17), concat({Bytes{0x10}, kWriteCdb}));
        const Bytes block = slice(out, 17, 512);
        EXPECT_EQ(slice(block, 0, c.head.size()), c.head);
        // Everything between the content and offset 508 must be zero filler.
        EXPECT_EQ(slice(block, c.head.size(), 508 - c.head.size()), Bytes(508 - c.head.size(), 0));
        // The last 4 bytes of the block carry the trailer word, least significant byte first.
        EXPECT_EQ(slice(block, 508, 4), le32(CmdProtocal_DiskTrailerWord));
    }
}

TEST(DiskBlock, TrailerWordComesFromItsSetting)
{
    uint8_t defaults[4];
    uint64_t len = sizeof defaults;
    ASSERT_EQ(COSKeySettings_Get(COSKeyId::DiskTrailerWord, defaults, &len), CosRet::OK);
    EXPECT_EQ(Bytes(defaults, defaults + 4), le32(CmdProtocal_DiskTrailerWord));
    EXPECT_STREQ(COSKeySettings_Name(COSKeyId::DiskTrailerWord), "disk_trailer_word");

    // For this scope the device settings are replaced by test values, so the wrapped trailer must
    // follow kDiskTrailerWord rather than the built-in default.
    test_values::ScopedDeviceValues values;
    Mevu d;
    CmdSet_Merisk set;
    ASSERT_EQ(set.compose(0x52, nullptr, 0), CosRet::OK);
    EXPECT_EQ(slice(wrapped(d, set), 17 + 508, 4), le32(test_values::kDiskTrailerWord));
}

TEST(DiskBlock, ContentLimits)
{
    SafeDisk d;
    Bytes data(497, 0x3C);
    CmdSet_Merisk fits, over;
    // 496 is the largest data size. The length field becomes 8 + 496 + 2 = 506 = 0x1FA, and the
    // content ends at offset 507, just before the trailer. 497 would overrun the trailer.
    ASSERT_EQ(fits.compose(0x60, data.data(), 496), CosRet::OK);
    ASSERT_EQ(over.compose(0x60, data.data(), 497), CosRet::OK);
    const Bytes block = slice(wrapped(d, fits), 17, 512);
    EXPECT_EQ(slice(block, 0, 2), hex("01 FA"));
    EXPECT_EQ(slice(block, 506, 2), envtest::be16(kermit(block, 2, 504))) << "the CRC ends at offset 507";
    Bytes out;
    EXPECT_EQ(envtest::wrapInto(d.protocol, &d.param, &over, out), CosRet::DATA_LEN_ERROR);

    CmdSet_BinStream stream504, stream505;
    Bytes raw = counting(505, 1);
    // A stream has no 8-byte header, so its limit is 504: 504 raw bytes + 2 CRC = 506, the same
    // 0x1FA.
    ASSERT_EQ(stream504.compose(raw.data(), 504), CosRet::OK);
    ASSERT_EQ(stream505.compose(raw.data(), 505), CosRet::OK);
    const Bytes sblock = slice(wrapped(d, stream504), 17, 512);
    EXPECT_EQ(slice(sblock, 0, 2), hex("01 FA"));
    EXPECT_EQ(slice(sblock, 2, 504), slice(raw, 0, 504));
    EXPECT_EQ(slice(sblock, 506, 2), envtest::be16(kermit(raw, 0, 504)));
    EXPECT_EQ(envtest::wrapInto(d.protocol, &d.param, &stream505, out), CosRet::DATA_LEN_ERROR);

    // Lengths whose field arithmetic would wrap are refused before any copy.
    CmdSet_Merisk huge;
    // The fields are set directly, skipping compose, so the length can be near UINT64_MAX. Adding
    // the header and CRC sizes to it would wrap to a small value, and the refusal shows the check
    // does not rely on that sum.
    huge.m_cmd = 0x60;
    huge.m_data = data.data();
    huge.m_dataLen = UINT64_MAX - 4;
    EXPECT_EQ(envtest::wrapInto(d.protocol, &d.param, &huge, out), CosRet::DATA_LEN_ERROR);
    CmdSet_BinStream hugeStream;
    hugeStream.m_data = raw.data();
    hugeStream.m_dataLen = UINT64_MAX - 1;
    EXPECT_EQ(envtest::wrapInto(d.protocol, &d.param, &hugeStream, out), CosRet::DATA_LEN_ERROR);

    // An extended APDU whose serialised form passes 496 bytes.
    CmdSet_UKeyEx apdu;
    // The serialised form is 4 header bytes + 3 bytes of extended Lc + 490 data = 497, one past
    // the 496 limit.
    ASSERT_EQ(apdu.compose(0x00, 0xD6, 0x00, 0x00, data.data(), 490), CosRet::OK);
    EXPECT_EQ(envtest::wrapInto(d.protocol, &d.param, &apdu, out), CosRet::DATA_LEN_ERROR);
}

TEST(DiskBlock, KeyedBlockIsTheAes256EncryptionOfThePlainBlock)
{
    Key key;
    // The independent cipher against FIPS-197 C.3.
    EXPECT_EQ(aes256Ecb(key.bytes, hex("00112233445566778899aabbccddeeff"), true),
              hex("8ea2b7ca516745bfeafc49904b496089"));

    SafeDisk d;
    CmdSet_Merisk set;
    const uint8_t data[] = {0x11};
    ASSERT_EQ(set.compose(0x51, data, 1), CosRet::OK);
    const Bytes plain = wrapped(d, set);
    const Bytes keyed = wrapped(d, set, &key.param);
    ASSERT_EQ(keyed.size(), 529u);
    // The prefix-length byte and the CDB go out in clear; only the 512-byte block is encrypted, so
    // the size stays 529.
    EXPECT_EQ(slice(keyed, 0, 17), slice(plain, 0, 17));
    EXPECT_EQ(aes256Ecb(key.bytes, slice(keyed, 17, 512), false), slice(plain, 17, 512));

    // A cipher record without a key.
    CmdCryptParam empty;
    Bytes out;
    // A cipher record with no key loaded is refused rather than sent in clear.
    EXPECT_EQ(envtest::wrapInto(d.protocol, &d.param, &set, out, &empty), CosRet::ARGUMENTBAD);
}

TEST(DiskBlock, ReadPhaseSizeQueryAndArgumentChecks)
{
    // With hasBlock 0 and the read CDB, the output is just 0x10 and the 16 prefix bytes.
    Mevu d(0);
    d.param.m_cdbPrefix = kReadCdb.data();
    CmdSet_Merisk set;
    ASSERT_EQ(set.compose(0x52, nullptr, 0), CosRet::OK);
    EXPECT_EQ(wrapped(d, set), concat({Bytes{0x10}, kReadCdb}));

    Mevu w;
    uint64_t size = 0;
    // A null output with a length pointer is a size query: it reports 529, and 528 is then one
    // byte short.
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &w.param, &set, nullptr, &size), CosRet::OK);
    EXPECT_EQ(size, 529u);
    Bytes out(528);
    size = out.size();
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &w.param, &set, out.data(), &size), CosRet::BUFFER_TOO_SMALL);

    // Records, prefixes, lengths and sets that are refused.
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, nullptr, &set, nullptr, &size), CosRet::ARGUMENTBAD);
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &w.param, nullptr, nullptr, &size), CosRet::ARGUMENTBAD);
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &w.param, &set, nullptr, nullptr), CosRet::ARGUMENTBAD);
    ProtocalParam_SafeDisk foreign;
    foreign.m_cdbPrefix = kWriteCdb.data();
    foreign.m_cdbPrefixLength = 16;
    // A record of the other disk protocol's type is refused, even with a valid prefix.
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &foreign, &set, nullptr, &size), CosRet::ARGUMENTBAD)
        << "each protocol reads its own record";
    // 256 does not fit the single prefix-length byte.
    w.param.m_cdbPrefixLength = 256;
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &w.param, &set, nullptr, &size), CosRet::ARGUMENTBAD);
    w.param.m_cdbPrefixLength = 16;
    w.param.m_cdbPrefix = nullptr;
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &w.param, &set, nullptr, &size), CosRet::ARGUMENTBAD);
    w.param.m_cdbPrefix = kWriteCdb.data();
    // A non-zero data length with null data is refused.
    set.m_dataLen = 3; // a length without data
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &w.param, &set, nullptr, &size), CosRet::ARGUMENTBAD);
    CmdSet_BinStream empty;
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &w.param, &empty, nullptr, &size), CosRet::ARGUMENTBAD);
    CmdSet_UKey uncomposed; // case 0: the serialiser's own code
    // An uncomposed APDU set has no case, and the serialiser's CMD_TYPE_INVALID is passed through
    // unchanged.
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &w.param, &uncomposed, nullptr, &size), CosRet::CMD_TYPE_INVALID);
    CmdSet_SModule other;
    EXPECT_EQ(w.protocol.wrapCmd(nullptr, &w.param, &other, nullptr, &size), CosRet::CMDSET_NOT_SUPPORT);
}

TEST(DiskBlock, SetTablesOfTheTwoProtocols)
{
    CmdSet_UKeyBin bin;
    const Bytes apdu = hex("00 84 00 00 08");
    ASSERT_EQ(bin.compose(apdu.data(), apdu.size()), CosRet::OK);
    Mevu mevu;
    Bytes out;
    // This protocol refuses the binary APDU set both when wrapping and when unwrapping, while
    // SafeDisk accepts it.
    EXPECT_EQ(envtest::wrapInto(mevu.protocol, &mevu.param, &bin, out), CosRet::CMDSET_NOT_SUPPORT);
    CmdSet_UKeyBin reply;
    EXPECT_EQ(envtest::unwrapExact(mevu.protocol, &mevu.param, replyBlock(0, 0, hex("90 00")), reply),
              CosRet::CMDSET_NOT_SUPPORT);

    SafeDisk safe;
    const Bytes block = slice(wrapped(safe, bin), 17, 512);
    // The binary APDU bytes become the block's data with n = 5, the same layout as a composed
    // short APDU.
    EXPECT_EQ(slice(block, 0, 15), concat({hex("00 0F 55 AA 00 00 00 00 00 05"), apdu}));
    // Its reply is all n data bytes, status word included.
    ASSERT_EQ(reply.resetInData(), CosRet::OK);
    // The 100 filler bytes after the CRC are ignored because n bounds the data.
    EXPECT_EQ(envtest::unwrapExact(safe.protocol, &safe.param, replyBlock(0, 0, hex("AB 90 00"), 100), reply),
              CosRet::OK);
    EXPECT_EQ(inData(reply), hex("AB 90 00"));
}

// ---- replies

TEST(DiskReply, MeriskReplyFillsCommandStatusAndData)
{
    SafeDisk d(0);
    CmdSet_Merisk set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    const Bytes reply = replyBlock(0x53, 0x0D, hex("01 02 03"), 512 - 13);
    ASSERT_EQ(envtest::unwrapExact(d.protocol, &d.param, reply, set), CosRet::OK);
    EXPECT_EQ(set.m_cmd, 0x53);
    EXPECT_EQ(set.m_status, 0x0D);
    EXPECT_EQ(inData(set), hex("01 02 03"));

    // Bytes 0 and 1 are not looked at, only the CRC.
    Bytes odd = hex("12 34 00 53 00 00 00 01 7E");
    const uint16_t crc = kermit(odd, 0, odd.size());
    odd.push_back(static_cast<uint8_t>(crc >> 8));
    odd.push_back(static_cast<uint8_t>(crc));
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, odd, set), CosRet::OK);
    EXPECT_EQ(inData(set), hex("7E"));

    // A byte stream gets the header and data, without the CRC.
    CmdSet_BinStream stream;
    ASSERT_EQ(stream.resetInData(), CosRet::OK);
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, reply, stream), CosRet::OK);
    // The stream gets the 8 header bytes plus the 3 data bytes, which is 11, without the CRC or
    // the filler.
    EXPECT_EQ(inData(stream), slice(reply, 0, 11));

    // A reply buffer too small leaves the set as it was.
    CmdSet_Merisk small;
    ASSERT_EQ(small.resetInData(), CosRet::OK);
    // The room is 2 while the reply has 3 data bytes. The refusal comes before m_cmd and m_status
    // are written.
    small.m_inDataLen = 2;
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, reply, small), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(small.m_cmd, 0);
    EXPECT_EQ(small.m_status, 0);
}

TEST(DiskReply, ApduReplySplitsTheStatusWord)
{
    Mevu d(0);
    CmdSet_UKey set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    ASSERT_EQ(
        envtest::unwrapExact(d.protocol, &d.param, replyBlock(0x00, 0x00, hex("C1 C2 90 00"), 200), set),
        CosRet::OK);
    // The last two data bytes become m_sw and the rest stays as data.
    EXPECT_EQ(set.m_sw, 0x9000);
    EXPECT_EQ(inData(set), hex("C1 C2"));

    CmdSet_UKeyEx ex;
    ASSERT_EQ(envtest::unwrapExact(d.protocol, &d.param, replyBlock(0x00, 0x00, hex("6A 82")), ex),
              CosRet::OK);
    EXPECT_EQ(ex.m_sw, 0x6A82);
    // 6A 82 is all status word, and the set never got a buffer, so its data length is 0.
    EXPECT_EQ(ex.m_inDataLen, 0u) << "a set without a buffer gets the length only";
}

TEST(DiskReply, IdleAnswerPlainAndKeyed)
{
    Key key;
    Mevu d(0);
    CmdSet_Merisk set;
    // The idle answer is recognised by its first four bytes. Filler after them is ignored, and the
    // four bytes alone are also idle.
    Bytes idle = concat({hex("00 D0 00 01"), Bytes(508, 0x77)});
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, idle, set), CosRet::DEV_RETURN_IDLE);
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, hex("00 D0 00 01"), set), CosRet::DEV_RETURN_IDLE);
    // A keyed reply is decrypted before the idle check, and the 512 bytes are whole cipher blocks.
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, aes256Ecb(key.bytes, idle, true), set, &key.param),
              CosRet::DEV_RETURN_IDLE);

    // Keyed replies decrypt first; one that is not whole cipher blocks cannot.
    const Bytes reply = replyBlock(0x52, 0x00, hex("AA BB"), 512 - 12);
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, aes256Ecb(key.bytes, reply, true), set, &key.param),
              CosRet::OK);
    EXPECT_EQ(inData(set), hex("AA BB"));
    // 500 bytes are not whole 16-byte blocks, so decryption fails before any parsing.
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, slice(reply, 0, 500), set, &key.param),
              CosRet::CRYPTO_FAIL);
}

TEST(DiskReply, RawModeHandsBackWhateverArrived)
{
    Key key;
    SafeDisk d;
    // In raw mode the reply is copied whole into the set with no header, CRC or idle check, even a
    // single byte. A keyed reply is still decrypted first.
    d.param.m_rawBlock = 1;
    const Bytes idle = concat({hex("00 D0 00 01"), counting(28)});
    CmdSet_Merisk set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, idle, set), CosRet::OK);
    EXPECT_EQ(inData(set), idle);
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, hex("01"), set), CosRet::OK);
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, aes256Ecb(key.bytes, idle, true), set, &key.param),
              CosRet::OK);
    EXPECT_EQ(inData(set), idle);

    // The caller's block goes out as it stands, encrypted as a whole.
    const Bytes block = counting(512, 9);
    CmdSet_Merisk raw;
    ASSERT_EQ(raw.compose(0x00, block.data(), block.size()), CosRet::OK);
    // The caller's 512 bytes follow the prefix as they stand, with no header, CRC or trailer
    // added.
    EXPECT_EQ(wrapped(d, raw), concat({Bytes{0x10}, kWriteCdb, block}));
    EXPECT_EQ(slice(wrapped(d, raw, &key.param), 17, 512), aes256Ecb(key.bytes, block, true));
    CmdSet_Merisk odd;
    ASSERT_EQ(odd.compose(0x00, block.data(), 500), CosRet::OK);
    Bytes out;
    // 500 bytes cannot be encrypted as whole blocks, so the keyed raw write fails.
    EXPECT_EQ(envtest::wrapInto(d.protocol, &d.param, &odd, out, &key.param), CosRet::CRYPTO_FAIL);
}

// Replies that cannot be read within the bytes received, and a wrong CRC:
// RECEIVE_DATA_INVALID with the set untouched.
TEST(DiskReply, MalformedRepliesLeaveTheSetUntouched)
{
    Bytes badCrc = replyBlock(0x52, 0x00, hex("01 02"));
    // With 2 data bytes the CRC sits at offsets 10 and 11, so this flips a bit of its low byte.
    badCrc[11] ^= 0x01;
    Bytes beyond = replyBlock(0x52, 0x00, hex("01 02 03 04"));
    beyond.resize(beyond.size() - 1); // the CRC's last byte missing
    Bytes longN = replyBlock(0x52, 0x00, hex("01 02"), 10);
    // n is big-endian at offsets 6 and 7, and byte 6 is already 0.
    longN[7] = 0xFF; // n = 255 in a 22-byte reply
    const struct {
        const char *name;
        Bytes reply;
        bool apdu;
    } cases[] = {
        {"wrong CRC", badCrc, false},
        {"9 bytes", slice(replyBlock(0x52, 0, {}), 0, 9), false},
        {"empty", {}, false},
        {"CRC beyond the bytes received", beyond, false},
        {"n beyond the bytes received", longN, false},
        {"APDU reply with n = 1", replyBlock(0x00, 0x00, hex("90")), true},
        {"APDU reply with n = 0", replyBlock(0x00, 0x00, {}), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SafeDisk d(0);
        CmdSet_Merisk merisk;
        CmdSet_UKey apdu;
        CmdSet &set = c.apdu ? static_cast<CmdSet &>(apdu) : merisk;
        ASSERT_EQ(set.resetInData(), CosRet::OK);
        // Marking the buffer with 0xEE makes any write to it visible after a refusal.
        std::memset(set.m_inData, 0xEE, 16);
        merisk.m_cmd = 0x99;
        merisk.m_status = 0x98;
        apdu.m_sw = 0x1234;
        EXPECT_EQ(envtest::unwrapExact(d.protocol, &d.param, c.reply, set), CosRet::RECEIVE_DATA_INVALID);
        // The length must still be the size given by resetInData, showing it was not updated.
        EXPECT_EQ(set.m_inDataLen, kCmdSetInDataSize);
        EXPECT_EQ(set.m_inData[0], 0xEE);
        EXPECT_EQ(merisk.m_cmd, 0x99);
        EXPECT_EQ(merisk.m_status, 0x98);
        EXPECT_EQ(apdu.m_sw, 0x1234);
    }
    SafeDisk d(0);
    CmdSet_Merisk set;
    // A null reply and a missing parameter record are both refused.
    EXPECT_EQ(d.protocol.unwrapCmd(nullptr, &d.param, nullptr, 0, &set), CosRet::ARGUMENTBAD);
    EXPECT_EQ(d.protocol.unwrapCmd(nullptr, nullptr, hex("00").data(), 1, &set), CosRet::ARGUMENTBAD);
}

TEST(DiskCrc, KermitCheckValueThroughTheProtocolsName)
{
    const char *check = "123456789";
    EXPECT_EQ(CmdProtocal_SafeDisk::crc16_calc(reinterpret_cast<const uint8_t *>(check), 9), 0x2189);
    EXPECT_EQ(CmdProtocal_Mevu::crc16_calc(reinterpret_cast<const uint8_t *>(check), 0), 0);
    // Byte 0x80 shifts right seven times with no fold, reaching 0x01, and the eighth shift folds
    // once, giving 0x8408.
    EXPECT_EQ(crc16_ccitt_table[0x80], 0x8408);
}

} // namespace
