// SKS's session-key import and symmetric commands at the APDU level: the
// status words of malformed, unknown and out-of-order commands, a run ended by
// its Final.
#include <gtest/gtest.h>

#include <cstring>

#include "KeyStoreApdu.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/ObjectStore.h"

namespace
{

using namespace fpsim::keystore;
using keystore_apdu::apdu;
using keystore_apdu::sw;

// app 1, container 1, then the fields.
Bytes bound(std::initializer_list<Bytes> fields)
{
    // Every command here starts with these four bytes, which the comment above reads as app 1 and
    // container 1. The fields follow with no lengths of their own, so a row can build a short or
    // overlong command from raw byte fields.
    Bytes d = {0, 1, 0, 1};
    for (const Bytes &f : fields)
        d.insert(d.end(), f.begin(), f.end());
    return d;
}

// Encoding through KeyStoreCrypto's own put16 and put32 keeps the test bytes in the byte order the
// simulator reads.
Bytes u16(uint16_t v)
{
    Bytes b;
    KeyStoreCrypto::put16(b, v);
    return b;
}

Bytes u32(uint32_t v)
{
    Bytes b;
    KeyStoreCrypto::put32(b, v);
    return b;
}

// After the prefix come handle (2), algorithm (4), IV length (2), the IV, padding (4) and feedback
// (4). With an empty IV the command is 4+2+4+2+0+4+4 = 20 bytes, and with the 16-byte IV it is 36.
Bytes init(uint16_t handle, uint32_t alg, const Bytes &iv, uint32_t padding, uint32_t feedback = 0)
{
    return bound(
        {u16(handle), u32(alg), u16(static_cast<uint16_t>(iv.size())), iv, u32(padding), u32(feedback)});
}

class SymmetricCore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Bytes description(80, 0);
        std::memcpy(description.data(), "APP1", 4);
        ASSERT_EQ(sw(engine.answer(apdu(0x20, description))), 0x9000);
        ASSERT_EQ(sw(engine.answer(apdu(0x40, {0, 1, 'C', '1'}))), 0x9000);
        // The key is added directly through KeyStoreCrypto, not by the import command 0xA0, which
        // the table below shows is refused without a key pair.
        handle = crypto.addSessionKey(1, 1, 0x401, Bytes(16, 0x3C));
    }
    uint16_t send(uint8_t ins, const Bytes &data) { return sw(engine.answer(apdu(ins, data))); }

    // Members are built in declaration order, so engine must stay first because objects and crypto
    // are constructed with it.
    ApduEngine engine;
    ObjectStore objects{engine};
    KeyStoreCrypto crypto{engine, objects};
    uint16_t handle = 0;
    const Bytes iv = Bytes(16, 0x11);
};

TEST_F(SymmetricCore, StatusWordsOfRefusedCommands)
{
    // All rows share one fixture and run in order, and the first two rely on no Init having been
    // sent yet. 99 is a handle the fixture does not hold.
    const struct {
        const char *what;
        uint8_t ins;
        Bytes data;
        uint16_t sw;
    } kCases[] = {
        {"data without an Init", 0xA6, bound({u16(handle), Bytes(16, 1)}), 0x6985},
        {"MAC without an Init", 0xC2, bound({u16(handle)}), 0x6985},
        {"unknown handle at Init", 0xA4, init(99, 0x401, {}, 0), 0x6A8C},
        {"unknown handle with data", 0xAE, bound({u16(99), Bytes(16, 1)}), 0x6A8C},
        {"Init too short", 0xA4, Bytes{0, 1, 0, 1, 0, 0, 0, 0}, 0x6700},
        {"SM1 id", 0xA4, init(handle, 0x102, iv, 0), 0x6A99},
        {"MAC id for a cipher", 0xA4, init(handle, 0x410, iv, 0), 0x6A99},
        {"cipher id for a MAC", 0xBC, init(handle, 0x402, iv, 0), 0x6A99},
        {"CBC without IV", 0xA4, init(handle, 0x402, {}, 0), 0x6A80},
        {"padding 2", 0xA4, init(handle, 0x401, {}, 2), 0x6A80},
        {"CFB 8-bit feedback", 0xA4, init(handle, 0x404, iv, 0, 8), 0x6A80},
        {"IV length beyond the data", 0xA4, bound({u16(handle), u32(0x402), u16(16), Bytes(4, 0)}), 0x6700},
        {"data without a handle", 0xA6, bound({{1}}), 0x6700},
        {"import without a key pair", 0xA0, bound({u32(0x401), u32(4), Bytes(4, 1)}), 0x6A95},
        {"import with a wrong length", 0xA0, bound({u32(0x401), u32(5), Bytes(4, 1)}), 0x6700},
        {"import of SSF33", 0xA0, bound({u32(0x201), u32(4), Bytes(4, 1)}), 0x6A99},
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(send(c.ins, c.data), c.sw) << c.what;
    }
}

TEST_F(SymmetricCore, FinalEndsTheRunAndBadDataEndIt)
{
    // ECB without padding: a partial block at Final is refused and the run
    // ends with it.
    ASSERT_EQ(send(0xA4, init(handle, 0x401, {}, 0)), 0x9000);
    // The update takes 20 bytes without complaint; the partial block is refused only at Final.
    EXPECT_EQ(send(0xA8, bound({u16(handle), Bytes(20, 1)})), 0x9000);
    EXPECT_EQ(send(0xAA, bound({u16(handle)})), 0x6A80);
    // The repeated Final gets 6985, the same word as data sent without an Init, which shows that
    // the refused Final closed the run.
    EXPECT_EQ(send(0xAA, bound({u16(handle)})), 0x6985);
    // A decryption whose padding is wrong.
    ASSERT_EQ(send(0xAC, init(handle, 0x402, iv, 1)), 0x9000);
    EXPECT_EQ(send(0xAE, bound({u16(handle), Bytes(16, 0)})), 0x6A80);
    // A completed run needs a new Init; the MAC of no data without padding
    // is refused.
    ASSERT_EQ(send(0xBC, init(handle, 0x410, {}, 1)), 0x9000);
    // The 18 bytes are 16 bytes of answer data followed by the two-byte status word.
    const Bytes mac = engine.answer(apdu(0xBE, bound({u16(handle), Bytes(3, 7)})));
    EXPECT_EQ(mac.size(), 18u);
    EXPECT_EQ(send(0xC0, bound({u16(handle), Bytes(3, 7)})), 0x6985);
    ASSERT_EQ(send(0xBC, init(handle, 0x410, iv, 0)), 0x9000);
    EXPECT_EQ(send(0xC2, bound({u16(handle)})), 0x6A80);
    // Destroying the key ends everything under it.
    ASSERT_EQ(send(0xA4, init(handle, 0x401, {}, 0)), 0x9000);
    ASSERT_EQ(send(0xC4, bound({u16(handle)})), 0x9000);
    // After 0xC4 the handle itself is gone, so the data command gets 6A8C rather than 6985.
    EXPECT_EQ(send(0xA6, bound({u16(handle), Bytes(16, 1)})), 0x6A8C);
}

} // namespace
