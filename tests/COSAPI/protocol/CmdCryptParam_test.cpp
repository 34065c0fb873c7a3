/*
 * Tests the key record that holds an algorithm, a mode, a key and an IV. A fresh record has no
 * buffers and every field at zero. allocBuffers makes a 128-byte zero-filled key buffer and IV
 * buffer, once. setSymmKey copies the key and IV into those buffers and makes them on first use if
 * they are missing. The tests pin down the order inside setSymmKey: algorithm and mode are stored
 * first, then the key, then the IV, so a length refusal leaves the earlier parts written and the
 * later ones untouched.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CmdCryptParam.h"
#include "COSCommon.h"

namespace
{


// Returns n bytes counting up from start, wrapping past 0xFF through the uint8_t cast;
// pattern(129, 0x40) runs 0x40 to 0xC0, and the distinct starts keep each test's key and IV apart.
std::vector<uint8_t> pattern(size_t n, uint8_t start)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(start + i);
    return v;
}

// Copies length bytes from a stored buffer for comparison; a NULL buffer gives an empty vector
// whatever length says, so an unset key compares equal to an empty vector.
std::vector<uint8_t> stored(const uint8_t *buffer, uint64_t length)
{
    return buffer ? std::vector<uint8_t>(buffer, buffer + length) : std::vector<uint8_t>();
}

TEST(CmdCryptParam, FreshRecordIsEmpty)
{
    CmdCryptParam p;
    EXPECT_EQ(p.m_key, nullptr);
    EXPECT_EQ(p.m_iv, nullptr);
    EXPECT_EQ(p.m_keyLen, 0u);
    EXPECT_EQ(p.m_ivLen, 0u);
    EXPECT_EQ(p.m_algID, 0u);
    EXPECT_EQ(p.m_mode, 0u);
    EXPECT_EQ(p.m_channelID, 0);
}

TEST(CmdCryptParam, AllocBuffersMakesBothZeroFilledOnce)
{
    CmdCryptParam p;
    ASSERT_EQ(p.allocBuffers(), CosRet::OK);
    ASSERT_NE(p.m_key, nullptr);
    ASSERT_NE(p.m_iv, nullptr);
    // 128 is the room each buffer has: a 128-byte key is accepted below and a 129-byte one
    // refused.
    EXPECT_EQ(stored(p.m_key, 128), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(stored(p.m_iv, 128), std::vector<uint8_t>(128, 0));
    uint8_t *key = p.m_key;
    // A second call keeps the existing buffers instead of allocating again, so pointers taken
    // earlier stay valid.
    ASSERT_EQ(p.allocBuffers(), CosRet::OK);
    EXPECT_EQ(p.m_key, key);
}

TEST(CmdCryptParam, StoresKeyAndIvInTheExistingBuffers)
{
    CmdCryptParam p;
    ASSERT_EQ(p.allocBuffers(), CosRet::OK);
    uint8_t *keyBuffer = p.m_key;
    const auto key = pattern(16, 0x10), iv = pattern(16, 0x80);
    EXPECT_EQ(p.setSymmKey(3, 2, key.data(), key.size(), iv.data(), iv.size()), CosRet::OK);
    // The key is copied into the buffer allocBuffers made, not into a new one.
    EXPECT_EQ(p.m_key, keyBuffer);
    EXPECT_EQ(stored(p.m_key, p.m_keyLen), key);
    EXPECT_EQ(stored(p.m_iv, p.m_ivLen), iv);
    EXPECT_EQ(p.m_algID, 3u);
    EXPECT_EQ(p.m_mode, 2u);
}

TEST(CmdCryptParam, MakesMissingBuffersOnFirstUse)
{
    CmdCryptParam p;
    const auto key = pattern(128, 1);
    // With no buffers yet, the key buffer is made on demand; a NULL IV of length 0 leaves the IV
    // buffer unmade.
    EXPECT_EQ(p.setSymmKey(2, 1, key.data(), key.size(), nullptr, 0), CosRet::OK);
    EXPECT_EQ(stored(p.m_key, p.m_keyLen), key);
    EXPECT_EQ(p.m_iv, nullptr);
}

TEST(CmdCryptParam, OversizedKeyRefusedAndOldKeyKept)
{
    for (bool buffersMade : {true, false}) {
        SCOPED_TRACE(buffersMade ? "buffers made" : "no buffers");
        CmdCryptParam p;
        const auto oldKey = pattern(16, 0x10), oldIv = pattern(16, 0x20);
        if (buffersMade) {
            ASSERT_EQ(p.setSymmKey(3, 2, oldKey.data(), oldKey.size(), oldIv.data(), oldIv.size()),
                      CosRet::OK);
        }
        const auto bigKey = pattern(129, 0x40), newIv = pattern(16, 0x60);
        // 129 bytes exceeds the 128-byte room, so the call fails with DATA_LEN_ERROR before any
        // key byte is copied.
        EXPECT_EQ(toU32(p.setSymmKey(2, 1, bigKey.data(), bigKey.size(), newIv.data(), newIv.size())),
                  toU32(CosRet::DATA_LEN_ERROR));
        // Algorithm and mode are taken first; the IV of the call is not reached.
        EXPECT_EQ(p.m_algID, 2u);
        EXPECT_EQ(p.m_mode, 1u);
        // With buffers from the first call, the old key and IV survive; without them, the failed
        // call allocates nothing.
        if (buffersMade) {
            EXPECT_EQ(stored(p.m_key, p.m_keyLen), oldKey);
            EXPECT_EQ(stored(p.m_iv, p.m_ivLen), oldIv);
        } else {
            EXPECT_EQ(p.m_key, nullptr);
            EXPECT_EQ(p.m_keyLen, 0u);
            EXPECT_EQ(p.m_iv, nullptr);
        }
    }
}

TEST(CmdCryptParam, OversizedIvRefusedAfterTheKeyIsStored)
{
    CmdCryptParam p;
    const auto oldIv = pattern(16, 0x20);
    ASSERT_EQ(p.setSymmKey(3, 2, nullptr, 0, oldIv.data(), oldIv.size()), CosRet::OK);
    const auto key = pattern(32, 0x30), bigIv = pattern(129, 0x50);
    // The 32-byte key fits and is written, then the 129-byte IV fails, so the call returns an
    // error yet leaves the new key in place.
    EXPECT_EQ(toU32(p.setSymmKey(3, 2, key.data(), key.size(), bigIv.data(), bigIv.size())),
              toU32(CosRet::DATA_LEN_ERROR));
    EXPECT_EQ(stored(p.m_key, p.m_keyLen), key);
    EXPECT_EQ(stored(p.m_iv, p.m_ivLen), oldIv);
}

TEST(CmdCryptParam, MissingKeyOrIvKeepsTheStoredOne)
{
    const auto key = pattern(16, 0x10), iv = pattern(16, 0x20), otherIv = pattern(16, 0x90),
               otherKey = pattern(24, 0xA0);
    // none is a valid non-NULL pointer, so the empty cases test a zero length alone and not a NULL
    // pointer.
    const uint8_t none[1] = {0};
    struct Case {
        const char *what;
        const uint8_t *key;
        uint64_t keyLen;
        const uint8_t *iv;
        uint64_t ivLen;
        std::vector<uint8_t> wantKey, wantIv;
    };
    // The NULL pointers carry a non-zero length to show that the pointer alone decides the skip;
    // algorithm and mode still change in every case.
    const Case cases[] = {
        {"NULL key, new IV", nullptr, 16, otherIv.data(), otherIv.size(), key, otherIv},
        {"empty key, new IV", none, 0, otherIv.data(), otherIv.size(), key, otherIv},
        {"new key, NULL IV", otherKey.data(), otherKey.size(), nullptr, 16, otherKey, iv},
        {"new key, empty IV", otherKey.data(), otherKey.size(), none, 0, otherKey, iv},
        {"neither", nullptr, 0, nullptr, 0, key, iv},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CmdCryptParam p;
        ASSERT_EQ(p.setSymmKey(3, 2, key.data(), key.size(), iv.data(), iv.size()), CosRet::OK);
        EXPECT_EQ(p.setSymmKey(2, 1, c.key, c.keyLen, c.iv, c.ivLen), CosRet::OK);
        EXPECT_EQ(stored(p.m_key, p.m_keyLen), c.wantKey);
        EXPECT_EQ(stored(p.m_iv, p.m_ivLen), c.wantIv);
        EXPECT_EQ(p.m_algID, 2u);
        EXPECT_EQ(p.m_mode, 1u);
    }
}

TEST(CmdCryptParam, ChannelIdentifierIsLeftAlone)
{
    CmdCryptParam p;
    p.m_channelID = 0x91;
    const auto key = pattern(16, 0);
    ASSERT_EQ(p.setSymmKey(2, 2, key.data(), key.size(), key.data(), key.size()), CosRet::OK);
    EXPECT_EQ(p.m_channelID, 0x91);
}

} // namespace
