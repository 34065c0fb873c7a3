// Checks the protocols that carry module frames as they are (the HID key and
// Bluetooth protocols) share: the size-query rule of a wrap, the keyed and the
// short-buffer module replies, the module-binary reply, and the malformed
// frames their refusal tables are built from. Each protocol's test passes its
// own unwrap and status-frame builder.
#pragma once
#include <functional>

#include <gtest/gtest.h>

#include "../EnvelopeTestUtil.h"
#include "CmdSet_Stream.h"

namespace moduleframetest
{

using envtest::Bytes;
using envtest::hex;

using Unwrap = std::function<CosRet(const Bytes &in, CmdSet &set, const CmdCryptParam *crypt)>;
// A status frame around `payload` with flag 00.
using StatusFrame = std::function<Bytes(const Bytes &payload)>;

// A module command of 4 data bytes is 15 bytes: told on a size query, written
// into exactly that room, refused by one byte less without a write.
inline void expectSizeQueryRule(CmdProtocal &protocol)
{
    CmdSet_SModule set;
    const Bytes data = hex("01 02 03 04");
    set.compose(0xB1, data.data(), data.size());
    uint64_t len = 0;
    ASSERT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, nullptr, &len), CosRet::OK);
    EXPECT_EQ(len, 15u);
    Bytes out(len);
    ASSERT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out.data(), &len), CosRet::OK);
    EXPECT_EQ(len, 15u);
    Bytes small(14, 0xAA);
    uint64_t smallLen = small.size();
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, small.data(), &smallLen), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(smallLen, 14u);
    EXPECT_EQ(small, Bytes(14, 0xAA));
}

// Encrypted reply under the channel (SM4 key 0123456789abcdeffedcba9876543210,
// zero IV), decrypted; without the channel refused.
inline void expectKeyedModuleReply(const Unwrap &unwrap)
{
    envtest::Channel channel(hex("0123456789abcdeffedcba9876543210"), Bytes(16, 0x00));
    const Bytes encrypted = hex("EF 01 FF FF 00 01 00 10 af9517c6908f2ea2a15d63548ea42fdc FE DA");
    CmdSet_SModule keyed;
    keyed.resetInData();
    ASSERT_EQ(unwrap(encrypted, keyed, &channel.param), CosRet::OK);
    EXPECT_EQ(keyed.m_status, 0xA1);
    EXPECT_EQ(keyed.m_inDataLen, 0u);
    CmdSet_SModule noKey;
    EXPECT_EQ(unwrap(encrypted, noKey, nullptr), CosRet::ARGUMENTBAD);
}

// The status is stored before the data's room is checked.
inline void expectStatusBeforeRoom(const Unwrap &unwrap, const StatusFrame &statusFrame)
{
    CmdSet_SModule small;
    small.resetInData();
    small.m_inDataLen = 1;
    EXPECT_EQ(unwrap(statusFrame(hex("02 AB CD")), small, nullptr), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(small.m_status, 0x02);
}

// A module-binary reply is the frame without its CRC.
inline void expectModuleBinaryReply(const Unwrap &unwrap, const StatusFrame &statusFrame)
{
    const Bytes frame = statusFrame(hex("00 11"));
    CmdSet_SModuleBin set;
    set.resetInData();
    ASSERT_EQ(unwrap(frame, set, nullptr), CosRet::OK);
    EXPECT_EQ(envtest::inData(set), Bytes(frame.begin(), frame.end() - 2));
}

// The frame with its last CRC bit flipped.
inline Bytes badCrc(Bytes frame)
{
    frame.back() ^= 0x01;
    return frame;
}

// A status frame of `total` bytes whose length field says `len`.
inline Bytes lengthSays(const StatusFrame &statusFrame, uint16_t len, size_t total)
{
    Bytes frame = statusFrame(Bytes(total - 10, 0x00));
    frame[6] = static_cast<uint8_t>(len >> 8);
    frame[7] = static_cast<uint8_t>(len);
    return frame;
}

} // namespace moduleframetest
