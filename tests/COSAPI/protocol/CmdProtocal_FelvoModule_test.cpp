// The mass-storage bridge protocol: byte-exact write and read command blocks
// around module frames, and replies found through the frame's length field
// inside a read that may carry filler after the frame.
#include <gtest/gtest.h>

#include <fpsim/Wire.h>
#include <memory>

#include "../EnvelopeTestUtil.h"
#include "CmdProtocal_FelvoModule.h"

namespace
{

using envtest::Bytes;
using envtest::concat;
using envtest::hex;
using envtest::inData;

const Bytes kWriteBlock = hex("10 EF01 0000000000000000000000000000");
const Bytes kReadBlock = hex("10 EF02 0000000000000000000000000000");

// The keyed channel these tests use.
struct Channel : envtest::Channel {
    Channel() : envtest::Channel(hex("0123456789abcdeffedcba9876543210"), Bytes(16, 0x00)) {}
};

ProtocalParam_FelvoModule param(uint8_t write)
{
    ProtocalParam_FelvoModule p;
    p.m_write = write;
    return p;
}

CosRet wrap(const CmdSet &set, uint8_t write, Bytes &out, const CmdCryptParam *crypt = nullptr)
{
    CmdProtocal_FelvoModule protocol;
    ProtocalParam_FelvoModule p = param(write);
    return envtest::wrapInto(protocol, &p, &set, out, crypt);
}

CosRet unwrap(const Bytes &in, CmdSet &set, const CmdCryptParam *crypt = nullptr)
{
    CmdProtocal_FelvoModule protocol;
    ProtocalParam_FelvoModule p = param(0);
    return envtest::unwrapExact(protocol, &p, in, set, crypt);
}

TEST(CmdProtocalFelvoModule, WorkedExampleWriteAndReadBlocks)
{
    CmdSet_SModule set;
    ASSERT_EQ(set.compose(0x0C, nullptr, 0), CosRet::OK);
    Bytes out;
    ASSERT_EQ(wrap(set, 1, out), CosRet::OK);
    EXPECT_EQ(out, concat({kWriteBlock, hex("EF01FFFF 00 00 0001 0C CA6C")}));
    EXPECT_EQ(out.size(), 28u);
    ASSERT_EQ(wrap(set, 0, out), CosRet::OK);
    EXPECT_EQ(out, kReadBlock);

    // With data, and the frame as the module simulator builds it.
    const Bytes data = hex("0102");
    ASSERT_EQ(set.compose(0xA5, data.data(), data.size()), CosRet::OK);
    ASSERT_EQ(wrap(set, 1, out), CosRet::OK);
    EXPECT_EQ(out, concat({kWriteBlock, fpsim::moduleFrame(0x00, hex("A50102"))}));
}

TEST(CmdProtocalFelvoModule, CallerFramesGetTheirCrcAndTheReadBlockIsTheSame)
{
    CmdSet_SModuleBin set;
    const Bytes frame = hex("EF01FFFF 00 00 0002 AABB");
    ASSERT_EQ(set.compose(frame.data(), frame.size()), CosRet::OK);
    Bytes out;
    ASSERT_EQ(wrap(set, 1, out), CosRet::OK);
    EXPECT_EQ(out, concat({kWriteBlock, frame, hex("59D7")}));
    ASSERT_EQ(wrap(set, 0, out), CosRet::OK);
    EXPECT_EQ(out, kReadBlock);

    // A frame of 8 bytes or less has no payload to check.
    const Bytes header = hex("EF01FFFF 00 00 0000");
    ASSERT_EQ(set.compose(header.data(), header.size()), CosRet::OK);
    EXPECT_EQ(wrap(set, 1, out), CosRet::ARGUMENTBAD);
}

TEST(CmdProtocalFelvoModule, KeyedChannelEncryptsTheModuleFrameOnly)
{
    Channel channel;
    CmdSet_SModule set;
    const Bytes data = hex("11223344");
    ASSERT_EQ(set.compose(0xB5, data.data(), data.size()), CosRet::OK);
    Bytes out;
    ASSERT_EQ(wrap(set, 1, out, &channel.param), CosRet::OK);
    ASSERT_EQ(out.size(), 17u + 10u + 16u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 17), kWriteBlock);
    EXPECT_EQ(out[17 + 5], 0x01) << "encryption flag";
    EXPECT_EQ(out[17 + 6], 0x00);
    EXPECT_EQ(out[17 + 7], 0x10);

    // The frame read back on the same channel gives the command and its data.
    CmdSet_SModule reply;
    ASSERT_EQ(reply.resetInData(), CosRet::OK);
    ASSERT_EQ(unwrap(Bytes(out.begin() + 17, out.end()), reply, &channel.param), CosRet::OK);
    EXPECT_EQ(reply.m_status, 0xB5);
    EXPECT_EQ(inData(reply), data);

    // The read block is the same on a keyed channel.
    ASSERT_EQ(wrap(set, 0, out, &channel.param), CosRet::OK);
    EXPECT_EQ(out, kReadBlock);
}

TEST(CmdProtocalFelvoModule, RepliesAreFoundThroughTheLengthFieldInsideFiller)
{
    // A 1000-byte read whose first 11 bytes are a frame with L = 1.
    Bytes read = fpsim::moduleFrame(0x00, hex("9A"));
    ASSERT_EQ(read.size(), 11u);
    for (size_t i = read.size(); i < 1000; ++i)
        read.push_back(static_cast<uint8_t>(i * 37));

    CmdSet_SModule status;
    ASSERT_EQ(status.resetInData(), CosRet::OK);
    ASSERT_EQ(unwrap(read, status), CosRet::OK);
    EXPECT_EQ(status.m_status, 0x9A);
    EXPECT_EQ(status.m_inDataLen, 0u);

    CmdSet_SModuleBin bin;
    ASSERT_EQ(bin.resetInData(), CosRet::OK);
    ASSERT_EQ(unwrap(read, bin), CosRet::OK);
    EXPECT_EQ(inData(bin), Bytes(read.begin(), read.begin() + 9));

    // The same frame handed over alone (the bytes the bridge transferred).
    const Bytes exact(read.begin(), read.begin() + 11);
    ASSERT_EQ(unwrap(exact, status), CosRet::OK);
    EXPECT_EQ(status.m_status, 0x9A);

    // Status and data.
    const Bytes withData = concat({fpsim::moduleFrame(0x00, hex("001122")), Bytes(5, 0xFF)});
    ASSERT_EQ(status.resetInData(), CosRet::OK);
    ASSERT_EQ(unwrap(withData, status), CosRet::OK);
    EXPECT_EQ(status.m_status, 0x00);
    EXPECT_EQ(inData(status), hex("1122"));

    // A frame with an empty payload carries no status, but its header is a
    // caller frame.
    const Bytes empty = concat({hex("EF01FFFF 00 00 0000 0000"), Bytes(3, 0x00)});
    EXPECT_EQ(unwrap(empty, status), CosRet::RECEIVE_DATA_INVALID);
    ASSERT_EQ(bin.resetInData(), CosRet::OK);
    ASSERT_EQ(unwrap(empty, bin), CosRet::OK);
    EXPECT_EQ(inData(bin), hex("EF01FFFF 00 00 0000"));
}

TEST(CmdProtocalFelvoModule, MalformedRepliesAreRefused)
{
    Channel channel;
    const Bytes good = concat({fpsim::moduleFrame(0x00, hex("001122")), Bytes(4, 0x00)});
    Bytes badCrc = good;
    badCrc[12] ^= 0x01;
    Bytes pastEnd = good;
    pastEnd[7] = 0x08; // L + 10 = 18 of 17 bytes
    Bytes encrypted = fpsim::moduleFrame(0x01, Bytes(16, 0x42));
    const struct {
        const char *what;
        Bytes in;
        const CmdCryptParam *crypt;
        CosRet status, bin;
    } cases[] = {
        {"ten bytes", hex("EF01FFFF 00 00 0000 0000"), nullptr, CosRet::RECEIVE_DATA_INVALID,
         CosRet::RECEIVE_DATA_INVALID},
        {"length field past the bytes", pastEnd, nullptr, CosRet::RECEIVE_DATA_INVALID,
         CosRet::RECEIVE_DATA_INVALID},
        {"CRC mismatch", badCrc, nullptr, CosRet::RECEIVE_DATA_INVALID, CosRet::RECEIVE_DATA_INVALID},
        {"encrypted without a key", encrypted, nullptr, CosRet::ARGUMENTBAD, CosRet::OK},
        {"plain on a keyed channel", good, &channel.param, CosRet::RECEIVE_DATA_INVALID, CosRet::OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CmdSet_SModule status;
        ASSERT_EQ(status.resetInData(), CosRet::OK);
        EXPECT_EQ(unwrap(c.in, status, c.crypt), c.status);
        CmdSet_SModuleBin bin;
        ASSERT_EQ(bin.resetInData(), CosRet::OK);
        EXPECT_EQ(unwrap(c.in, bin, c.crypt), c.bin);
    }
}

TEST(CmdProtocalFelvoModule, ArgumentsSetsAndBuffers)
{
    CmdProtocal_FelvoModule protocol;
    ProtocalParam_FelvoModule p = param(1);
    CmdSet_SModule module;
    ASSERT_EQ(module.compose(0x0C, nullptr, 0), CosRet::OK);
    const Bytes frame = hex("EF01FFFF 00 00 0002 AABB");
    CmdSet_SModuleBin bin;
    ASSERT_EQ(bin.compose(frame.data(), frame.size()), CosRet::OK);
    uint8_t out[64];
    uint64_t len = sizeof out;

    // Missing parameter record, output length or set.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &module, out, &len), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &bin, out, &len), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, &p, &module, out, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, &p, nullptr, out, &len), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, &p, nullptr, 20, &module), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, &p, out, sizeof out, nullptr), CosRet::ARGUMENTBAD);
    // A data length without data.
    CmdSet_SModule dangling;
    dangling.m_cmd = 0x0C;
    dangling.m_dataLen = 4;
    EXPECT_EQ(protocol.wrapCmd(nullptr, &p, &dangling, out, &len), CosRet::ARGUMENTBAD);

    // Sets the bridge does not carry.
    CmdSet_BinStream stream;
    EXPECT_EQ(protocol.wrapCmd(nullptr, &p, &stream, out, &len), CosRet::CMDSET_NOT_SUPPORT);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, &p, out, sizeof out, &stream), CosRet::CMDSET_NOT_SUPPORT);

    // Size query, too small a buffer (nothing written), exact fit.
    len = 0;
    ASSERT_EQ(protocol.wrapCmd(nullptr, &p, &module, nullptr, &len), CosRet::OK);
    EXPECT_EQ(len, 28u);
    std::fill(std::begin(out), std::end(out), 0x77);
    len = 27;
    EXPECT_EQ(protocol.wrapCmd(nullptr, &p, &module, out, &len), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(out[0], 0x77);
    len = 28;
    EXPECT_EQ(protocol.wrapCmd(nullptr, &p, &module, out, &len), CosRet::OK);

    // Reply data beyond the in-set's room; without a buffer only the length.
    const Bytes reply = fpsim::moduleFrame(0x00, hex("9A112233"));
    CmdSet_SModule sized;
    EXPECT_EQ(unwrap(reply, sized), CosRet::OK);
    EXPECT_EQ(sized.m_inDataLen, 3u);
    EXPECT_EQ(sized.m_inData, nullptr);
    CmdSet_SModule small;
    ASSERT_EQ(small.resetInData(), CosRet::OK);
    small.m_inDataLen = 2;
    EXPECT_EQ(unwrap(reply, small), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(small.m_status, 0x9A) << "the status is kept before the room is checked";

    // The protocol's own CRC is CRC-16/KERMIT.
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(CmdProtocal_FelvoModule::crc16_calc(check.data(), check.size()), 0x2189);
    EXPECT_EQ(CmdProtocal_FelvoModule::crc16_calc(nullptr, 0), 0);
    EXPECT_TRUE(protocol.getName().empty());
    uint64_t syncLen = 0;
    EXPECT_EQ(protocol.getSyncByteLen(&syncLen), CosRet::NOT_SUPPORTED);
}

} // namespace
