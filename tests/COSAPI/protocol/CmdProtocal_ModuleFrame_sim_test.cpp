// The module frame against the simulated module, an implementation of the
// wire written apart from ours: requests we build must be understood, and
// replies it builds must read back, plain and on a keyed channel.
#include <gtest/gtest.h>

#include <fpsim/SimModule.h>
#include <fpsim/Wire.h>

#include "CmdProtocal_ModuleFrame.h"

namespace
{

using fpsim::Bytes;

const fpsim::Key16 kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                           0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const fpsim::Key16 kIv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                          0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Sends one command frame built by us and returns the module's reply frame
// (the body of its envelope).
Bytes exchange(fpsim::SimModule &module, const CmdCryptParam *crypt, uint8_t cmd)
{
    CmdSet_SModule set;
    EXPECT_EQ(set.compose(cmd, nullptr, 0), CosRet::OK);
    Bytes frame;
    EXPECT_EQ(ModuleFrame_BuildSModule(crypt, set, frame), CosRet::OK);
    const fpsim::Reply reply = module.handle(fpsim::envelope(frame));
    Bytes body;
    EXPECT_EQ(fpsim::parseEnvelope(reply.bytes, body), fpsim::WireError::None);
    return body;
}

// Keys both sides in order. The simulator gets the IV first. The key, wrapped with SM2 to the
// simulator's test public key, is then sent in a frame built with no crypt. Only once the module
// reports itself keyed does crypt get the same key and IV, so both ends encrypt alike.
struct KeyedModule {
    fpsim::SimModule module;
    CmdCryptParam crypt;
    KeyedModule()
    {
        module.setChannelIv(kIv);
        const Bytes wrapped =
            fpsim::sm2WrapKey(fpsim::SimModule::testPublicKey(), Bytes(kKey.begin(), kKey.end()));
        CmdSet_SModule set;
        EXPECT_EQ(set.compose(0xB5, wrapped.data(), wrapped.size()), CosRet::OK);
        Bytes frame;
        EXPECT_EQ(ModuleFrame_BuildSModule(nullptr, set, frame), CosRet::OK);
        module.handle(fpsim::envelope(frame));
        EXPECT_TRUE(module.channelKeyed());
        EXPECT_EQ(crypt.setSymmKey(3, 2, kKey.data(), kKey.size(), kIv.data(), kIv.size()), CosRet::OK);
    }
};

TEST(ModuleFrameWithSimulator, PlainExchange)
{
    fpsim::SimModule module;
    const Bytes reply = exchange(module, nullptr, 0xFC);
    CmdSet_SModule in;
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    ASSERT_EQ(ModuleFrame_ParseSModule(nullptr, reply.data(), reply.size(), in), CosRet::OK);
    EXPECT_EQ(in.m_status, 0x00);
    // The reply data must equal the module id set in the simulator's config.
    EXPECT_EQ(Bytes(in.m_inData, in.m_inData + in.m_inDataLen), module.config().moduleId);
}

TEST(ModuleFrameWithSimulator, KeyedExchange)
{
    KeyedModule keyed;
    const Bytes reply = exchange(keyed.module, &keyed.crypt, 0xFC);
    // The simulator's record of the last request shows it arrived encrypted, not only that the
    // reply parsed.
    EXPECT_TRUE(keyed.module.history().back().encrypted);
    CmdSet_SModule in;
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    ASSERT_EQ(ModuleFrame_ParseSModule(&keyed.crypt, reply.data(), reply.size(), in), CosRet::OK);
    EXPECT_EQ(in.m_status, 0x00);
    EXPECT_EQ(Bytes(in.m_inData, in.m_inData + in.m_inDataLen), keyed.module.config().moduleId);
}

TEST(ModuleFrameWithSimulator, FaultyRepliesAreRefused)
{
    KeyedModule keyed;
    CmdSet_SModule in;
    ASSERT_EQ(in.resetInData(), CosRet::OK);

    // Each fault applies to command FC. A plain reply on a keyed channel is refused, and so is a
    // reply with a wrong CRC. The same reply set is reused for both checks.
    keyed.module.addFault(fpsim::Fault::onCommand(0xFC, fpsim::FaultKind::PlainReply));
    Bytes reply = exchange(keyed.module, &keyed.crypt, 0xFC);
    EXPECT_EQ(ModuleFrame_ParseSModule(&keyed.crypt, reply.data(), reply.size(), in),
              CosRet::RECEIVE_DATA_INVALID);

    keyed.module.addFault(fpsim::Fault::onCommand(0xFC, fpsim::FaultKind::BadCrc));
    reply = exchange(keyed.module, &keyed.crypt, 0xFC);
    EXPECT_EQ(ModuleFrame_ParseSModule(&keyed.crypt, reply.data(), reply.size(), in),
              CosRet::RECEIVE_DATA_INVALID);
}

} // namespace
