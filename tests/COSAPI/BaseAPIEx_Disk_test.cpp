// The SCSI-carried transports against a recording row: the module bridge's
// write and read command blocks, the disk loader's halves, the disks' vendor
// command blocks, read lengths and idle re-reads (with an injected clock),
// and their channel keys from the key settings.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <fpsim/Wire.h>

#include "BaseAPIEx_Disk.h"
#include "CmdControlParam.h"
#include "CmdSet_Stream.h"
#include "EnvelopeTestUtil.h"
#include "RecordingRow.h"
#include "ScriptedProtocol.h"

namespace
{

using envtest::concat;
using envtest::hex;
using envtest::inData;
using recording::Bytes;

// The bridge's length byte and vendor command block (EF, then 01 write or 02 read).
Bytes block(uint8_t op)
{
    // 17 bytes: a length byte 0x10 (16), then a 16-byte block that starts EF, op and is zero after
    // that.
    Bytes b(17, 0);
    b[0] = 0x10;
    b[1] = 0xEF;
    b[2] = op;
    return b;
}

class FelvoTest : public recording::RowTest
{
};

TEST_F(FelvoTest, FrameGoesInAVendorWriteAndTheReplyComesByAVendorRead)
{
    // Scripted replies are used in order, one per row call: the first goes to the write, the
    // second to the read.
    reply({}); // the write's data phase answers nothing
    // The module frame is followed by 20 zero bytes. The transport still gets status 00 and data
    // AB, so bytes after the frame are ignored.
    reply(concat({fpsim::moduleFrame(0, hex("00 AB")), Bytes(20, 0)}));
    BaseAPIEx_FelvoModule transport;
    ProtocalParam_FelvoModule param;
    CmdSet_SModule out, in;
    ASSERT_EQ(out.compose(0xA1, nullptr, 0), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    ASSERT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in), CosRet::OK);
    EXPECT_EQ(in.m_status, 0x00);
    EXPECT_EQ(inData(in), hex("AB"));
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].direction, 1u);
    // The write request is the vendor write block followed by the module frame for command 0xA1
    // with no data.
    EXPECT_EQ(calls()[0].request, concat({block(0x01), hex("EF 01 FF FF 00 00 00 01 A1 B4 83")}));
    EXPECT_EQ(calls()[1].direction, 2u);
    EXPECT_EQ(calls()[1].request, block(0x02));
    // With no reply length given in the record, the read asks for 1000 bytes.
    EXPECT_EQ(calls()[1].replyCapacity, 1000u);
    EXPECT_EQ(param.m_write, 0) << "the caller's record is not changed";

    // A reply length given by the record; one beyond the buffer is refused.
    recording::state() = recording::State{};
    // The state was reset just above, so calls()[0] below is this read.
    reply(fpsim::moduleFrame(0, hex("00")));
    // The m_readLenGiven flag makes m_readLen the read's capacity, here 64.
    param.m_readLenGiven = 1;
    param.m_readLen = 64;
    ASSERT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &in), CosRet::OK);
    EXPECT_EQ(calls()[0].replyCapacity, 64u);
    // A read length of 102401 is refused before any call to the row.
    param.m_readLen = 102401;
    EXPECT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &in), CosRet::BUFFER_TOO_SMALL);
    // A null protocol record is refused with ARGUMENTBAD.
    EXPECT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, nullptr, &in), CosRet::ARGUMENTBAD);
}

TEST_F(FelvoTest, ShortReplyIsRefused)
{
    // Five bytes are too few to hold a frame, so the reply is refused.
    reply(hex("EF 01 FF FF 00"));
    BaseAPIEx_FelvoModule transport;
    ProtocalParam_FelvoModule param;
    CmdSet_SModule in;
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    EXPECT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &in),
              CosRet::RECEIVE_DATA_INVALID);
}

class SimpleDiskTest : public recording::RowTest
{
protected:
    // Shared record of the scripted protocol's work. Tests read and set its unwrap count and
    // codes.
    ScriptedProtocol::Shared shared;
    BaseAPIEx_SimpleDisk transport{new ScriptedProtocol(shared)};
};

TEST_F(SimpleDiskTest, WritesAndReadsAreSeparateHalves)
{
    const Bytes command = hex("C1 00 00 01 00");
    CmdSet_BinStream set;
    ASSERT_EQ(set.compose(command.data(), command.size()), CosRet::OK);
    ProtocalParam_SimpleDisk param;
    // This transport exchanges only in separate halves, so a whole command is NOT_SUPPORTED.
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &set, &set),
              CosRet::NOT_SUPPORTED);
    // The write sends the composed bytes unchanged and gives the row no reply buffer.
    ASSERT_EQ(transport.sendOutput(handle, nullptr, nullptr, nullptr, &param, &set), CosRet::OK);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].direction, 1u);
    EXPECT_FALSE(calls()[0].replyBuffer);
    EXPECT_EQ(calls()[0].request, command);

    reply(hex("4E 55 51 21"));
    // m_readLength sets the read's capacity, here 4 bytes.
    param.m_readLength = 4;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    ASSERT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &set), CosRet::OK);
    EXPECT_EQ(calls()[1].direction, 2u);
    EXPECT_EQ(calls()[1].replyCapacity, 4u);
    EXPECT_EQ(inData(set), hex("4E 55 51 21"));

    // Built without a protocol, so the write half refuses with ARGUMENTBAD.
    BaseAPIEx_SimpleDisk bare{nullptr};
    EXPECT_EQ(bare.sendOutput(handle, nullptr, nullptr, nullptr, &param, &set), CosRet::ARGUMENTBAD);
    EXPECT_EQ(transport.sendOutput(handle, nullptr, nullptr, nullptr, nullptr, &set), CosRet::ARGUMENTBAD);
}

// ---- disk blocks

uint64_t g_now = 0;
uint64_t g_step = 0;
// Returns the fake time, then moves it on by g_step. At g_step 1000 the readings are 0, 1000, 2000
// ms and so on.
uint64_t steppingNow()
{
    const uint64_t t = g_now;
    g_now += g_step;
    return t;
}
// Returns at once, so the idle waits of these tests take no real time.
void noSleep(uint64_t) {}

// SCSI WRITE BUFFER (3B) and READ BUFFER (3C) command blocks, 16 bytes each, which the three disk
// transports share.
const Bytes kWriteCdb = hex("3B 02 05 00 00 00 00 00 00 00 00 00 00 01 4F 00");
const Bytes kReadCdb = hex("3C 01 05 00 00 00 00 00 00 00 00 00 00 01 4F 00");

// Typed fixture: every test below runs once for each transport in DiskTypes. Each run uses a fresh
// scripted protocol and the stepping clock.
template <typename Transport> class DiskBlockTest : public recording::RowTest
{
protected:
    void SetUp() override
    {
        // The row's own setup must run first, so handle and the recorded state are ready before
        // the clock is installed.
        RowTest::SetUp();
        g_now = 0;
        g_step = 0;
        transport.setClock({steppingNow, noSleep});
    }
    // Sends the one-byte request 55 as a whole command and returns the transport's code. The reply
    // set is cleared first.
    CosRet command(CmdControlParam *control, typename Transport::ParamType &param, CmdSet_BinStream &in)
    {
        CmdSet_BinStream out;
        const Bytes request = hex("55");
        EXPECT_EQ(out.compose(request.data(), request.size()), CosRet::OK);
        EXPECT_EQ(in.resetInData(), CosRet::OK);
        return transport.sendCommand(handle, nullptr, nullptr, control, &param, &out, &in);
    }
    ScriptedProtocol::Shared shared;
    Transport transport{new ScriptedProtocol(shared)};
};

// Wrappers that only add ParamType, so the typed tests can name each transport's record. The
// inherited constructors keep the constructor that takes a protocol pointer.
struct SafeDisk : BaseAPIEx_SafeDisk {
    using ParamType = ProtocalParam_SafeDisk;
    using BaseAPIEx_SafeDisk::BaseAPIEx_SafeDisk;
};
struct Mevu : BaseAPIEx_Mevu {
    using ParamType = ProtocalParam_Mevu;
    using BaseAPIEx_Mevu::BaseAPIEx_Mevu;
};
struct MevuVQ : BaseAPIEx_MevuVQ {
    using ParamType = ProtocalParam_Mevu;
    using BaseAPIEx_MevuVQ::BaseAPIEx_MevuVQ;
};

using DiskTypes = ::testing::Types<SafeDisk, Mevu, MevuVQ>;
TYPED_TEST_SUITE(DiskBlockTest, DiskTypes);

TYPED_TEST(DiskBlockTest, WriteBufferThenReadBufferOf512Bytes)
{
    this->reply(Bytes(512, 0x5A));
    typename TypeParam::ParamType param;
    param.m_replyLength = 100; // the secure disk reads 512 whatever the caller said
    CmdSet_BinStream in;
    ASSERT_EQ(this->command(nullptr, param, in), CosRet::OK);
    const auto &c = this->calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].direction, 1u);
    EXPECT_FALSE(c[0].replyBuffer);
    // The write goes out as the length byte 16, the write block and then the write's data, with no
    // reply buffer.
    EXPECT_EQ(c[0].request, concat({Bytes{16}, kWriteCdb, Bytes{1}}));
    EXPECT_EQ(c[1].direction, 2u);
    EXPECT_EQ(c[1].request, concat({Bytes{16}, kReadCdb, Bytes{0}}));
    // The read asks for 512 bytes in all three runs. The Mevu records leave m_replyLengthGiven
    // unset, so their 100 is not used either.
    EXPECT_EQ(c[1].replyCapacity, 512u);
    EXPECT_EQ(inData(in), Bytes(512, 0x5A));
    EXPECT_EQ(param.m_cdbPrefix, nullptr) << "the caller's record is not changed";
}

TYPED_TEST(DiskBlockTest, IdleAnswersAreReadAgainUntilTheLimit)
{
    // Each clock reading advances 1 s: reads at 0 s and then while at most 15 s
    // have passed.
    g_step = 1000;
    // Forty zero blocks, more than the time limit lets the transport read.
    this->stream(Bytes(512 * 40, 0));
    // Every unwrap reports idle, so only the clock can end the polling.
    for (int i = 0; i < 40; ++i)
        this->shared.unwrapCodes.push_back(CosRet::DEV_RETURN_IDLE);
    typename TypeParam::ParamType param;
    CmdSet_BinStream in;
    EXPECT_EQ(this->command(nullptr, param, in), CosRet::DEV_TIMEOUT);
    // With 1000 ms steps the transport unwraps 15 times before a clock reading passes 15 s. This
    // matches the 30 reads at 500 ms steps in the simulated-disk test.
    EXPECT_EQ(this->shared.unwraps, 15);

    // A disk that becomes ready is read once more and answers.
    this->shared.unwrapCodes = {CosRet::DEV_RETURN_IDLE, CosRet::DEV_RETURN_IDLE, CosRet::OK};
    this->shared.unwraps = 0;
    // Only the time is reset. g_step stays 1000, so three reads fit well within the limit.
    g_now = 0;
    // A default control record keeps waiting while idle, so polling goes on until the third unwrap
    // returns OK.
    CmdControlParam poll;
    EXPECT_EQ(this->command(&poll, param, in), CosRet::OK);
    EXPECT_EQ(this->shared.unwraps, 3);

    // A control record whose first byte is 0 reads once.
    this->shared.unwrapCodes = {CosRet::DEV_RETURN_IDLE};
    this->shared.unwraps = 0;
    // With m_waitWhileIdle 0 the first idle answer is returned as the result.
    CmdControlParam once;
    once.m_waitWhileIdle = 0;
    EXPECT_EQ(this->command(&once, param, in), CosRet::DEV_RETURN_IDLE);
    EXPECT_EQ(this->shared.unwraps, 1);
}

TYPED_TEST(DiskBlockTest, HalvesNeedTheirRecordsAndFailuresAreConverted)
{
    CmdSet_BinStream set;
    // Both halves refuse a null record before touching the row.
    EXPECT_EQ(this->transport.sendOutput(this->handle, nullptr, nullptr, nullptr, nullptr, &set),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(this->transport.sendInput(this->handle, nullptr, nullptr, nullptr, nullptr, &set),
              CosRet::ARGUMENTBAD);
    typename TypeParam::ParamType param;
    // The row fails the write with the device layer's timeout. The transport converts it to
    // DEV_TIMEOUT.
    this->failWrite(toU32(DevRet::TIMEOUT));
    CmdSet_BinStream in;
    EXPECT_EQ(this->command(nullptr, param, in), CosRet::DEV_TIMEOUT);
    EXPECT_EQ(this->calls().size(), 1u) << "no read after a failed write";

    // A read length beyond the buffer is refused before anything is read.
    if constexpr (std::is_same_v<typename TypeParam::ParamType, ProtocalParam_Mevu>)
        param.m_replyLengthGiven = 1;
    // For all three types a length of 102401 ends in BUFFER_TOO_SMALL, with no call made to the
    // row.
    param.m_replyLength = 102401;
    // Clearing the calls makes the emptiness check below cover only this read.
    this->calls().clear();
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    const CosRet rc = this->transport.sendInput(this->handle, nullptr, nullptr, nullptr, &param, &set);
    EXPECT_EQ(rc, CosRet::BUFFER_TOO_SMALL);
    EXPECT_TRUE(this->calls().empty());
}

TEST(DiskKeys, ChannelKeysComeFromTheSettings)
{
    uint8_t safe[32], mevu[32];
    uint64_t safeLen = sizeof safe, mevuLen = sizeof mevu;
    // Each Get fills 32 bytes and needs the length passed in to be large enough.
    ASSERT_EQ(COSKeySettings_Get(COSKeyId::SafeDiskChannel, safe, &safeLen), CosRet::OK);
    ASSERT_EQ(COSKeySettings_Get(COSKeyId::MevuChannel, mevu, &mevuLen), CosRet::OK);
    EXPECT_NE(Bytes(safe, safe + 32), Bytes(mevu, mevu + 32));

    auto key = [](const CmdCryptParam &p) { return Bytes(p.m_key, p.m_key + p.m_keyLen); };
    BaseAPIEx_SafeDisk safeDisk;
    BaseAPIEx_Mevu mevuDisk;
    BaseAPIEx_MevuVQ vq;
    // All three transports use the same algorithm ID, mode and 32-byte key length. Only the key
    // itself differs.
    for (const CmdCryptParam *p : {&safeDisk.m_cryptParam, &mevuDisk.m_cryptParam, &vq.m_cryptParam}) {
        EXPECT_EQ(p->m_algID, 2u);
        EXPECT_EQ(p->m_mode, 1u);
        EXPECT_EQ(p->m_keyLen, 32u);
    }
    EXPECT_EQ(key(safeDisk.m_cryptParam), Bytes(safe, safe + 32));
    // BaseAPIEx_MevuVQ takes the safe-disk key, not the Mevu one.
    EXPECT_EQ(key(vq.m_cryptParam), Bytes(safe, safe + 32));
    EXPECT_EQ(key(mevuDisk.m_cryptParam), Bytes(mevu, mevu + 32));
    // Every byte of the default safe-disk key is checked to lie in 0x20 to 0x7E.
    for (uint8_t c : Bytes(safe, safe + 32))
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "printable ASCII";

    // A replaced setting keys transports made afterwards.
    const Bytes other(32, 'k');
    // A transport copies the key when it is constructed. Transports built after this call get the
    // new key, and ones built earlier keep the old one.
    ASSERT_EQ(COSKeySettings_SetByName("mevu_channel_key", other.data(), other.size()), CosRet::OK);
    BaseAPIEx_Mevu rekeyed;
    EXPECT_EQ(key(rekeyed.m_cryptParam), other);
    EXPECT_EQ(key(mevuDisk.m_cryptParam), Bytes(mevu, mevu + 32));
    // Resetting restores the default key, so later tests see the original Mevu key again.
    ASSERT_EQ(COSKeySettings_Reset(COSKeyId::MevuChannel), CosRet::OK);
    BaseAPIEx_Mevu restored;
    EXPECT_EQ(key(restored.m_cryptParam), Bytes(mevu, mevu + 32));
}

TEST(DiskKeys, SettingsRefuseWrongLengthsAndUnknownNames)
{
    // One byte short of the 32 that COSKeySettings_Length reports, so the length is refused.
    const Bytes shortKey(31, 'a');
    EXPECT_EQ(COSKeySettings_Set(COSKeyId::SafeDiskChannel, shortKey.data(), shortKey.size()),
              CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(COSKeySettings_SetByName("no_such_key", shortKey.data(), 32), CosRet::ARGUMENTBAD);
    // An ID equal to kCOSKeyCount is one past the last valid key.
    EXPECT_EQ(COSKeySettings_Set(static_cast<COSKeyId>(kCOSKeyCount), shortKey.data(), 32),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(COSKeySettings_Set(COSKeyId::SafeDiskChannel, nullptr, 32), CosRet::ARGUMENTBAD);
    uint8_t small[8];
    uint64_t len = sizeof small;
    // A buffer that is too small is refused, and len is set to the 32 bytes needed.
    EXPECT_EQ(COSKeySettings_Get(COSKeyId::SafeDiskChannel, small, &len), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    EXPECT_STREQ(COSKeySettings_Name(COSKeyId::SafeDiskChannel), "safedisk_channel_key");
    // An out-of-range ID has no name and gives a null pointer.
    EXPECT_EQ(COSKeySettings_Name(static_cast<COSKeyId>(kCOSKeyCount)), nullptr);
    EXPECT_EQ(COSKeySettings_Length(COSKeyId::MevuChannel), 32u);
}

} // namespace
