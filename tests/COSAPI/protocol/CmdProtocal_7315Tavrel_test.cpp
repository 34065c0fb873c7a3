// The radio-terminal key frame: golden request frames, the checksum, and the
// reply checks in their order, with replies built by the simulator's own
// framer (written apart from the library).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "../EnvelopeTestUtil.h"
#include "CmdProtocal_7315Tavrel.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "fpsim/keystore/LinkFramers.h"

namespace
{

using envtest::Bytes;
using envtest::hex;
using fpsim::keystore::TavrelFramer;

// Wraps data as a raw byte stream with the given sequence number into a buffer of capacity bytes;
// the result is cut to the written length on success and emptied on failure, and the return code
// goes out through rc when given.
Bytes wrapRaw(const Bytes &data, uint16_t sequence, CosRet *rc = nullptr, uint64_t capacity = 16384)
{
    CmdProtocal_7315Tavrel protocol;
    ProtocalParam_7315Tavrel param(sequence);
    CmdSet_BinStream set;
    EXPECT_EQ(set.compose(data.data(), data.size()), CosRet::OK);
    Bytes out(capacity);
    uint64_t n = out.size();
    const CosRet r = protocol.wrapCmd(nullptr, &param, &set, out.data(), &n);
    if (rc != nullptr)
        *rc = r;
    out.resize(r == CosRet::OK ? n : 0);
    return out;
}

TEST(CmdProtocal7315Tavrel, RawRequestFrameIsGoldenAndFilledToOneUnit)
{
    // The frame is four tag bytes, sequence 1234, 70, type 04 for raw data, length 0003, checksum,
    // then the data; the checksum is 0xFFFF minus the byte sum of the rest, here 0xFFFF - 0x1E2 =
    // 0xFE1D.
    const Bytes frame = wrapRaw({1, 2, 3}, 0x1234);
    ASSERT_EQ(frame.size(), 8192u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 15), hex("53414645 1234 70 04 0003 FE1D 010203"));
    // The 12-byte header and 3 data bytes are followed by 8177 zero bytes, filling the frame to
    // 8192.
    EXPECT_EQ(Bytes(frame.begin() + 15, frame.end()), Bytes(8177, 0));
}

TEST(CmdProtocal7315Tavrel, ApduRequestCarriesTheSerialisedExtendedApdu)
{
    CmdProtocal_7315Tavrel protocol;
    ProtocalParam_7315TavrelCustom param(0x0001);
    CmdSet_UKeyEx set;
    set.compose(0x80, 0x50, 0x00, 0x00, 8);
    uint64_t n = 0;
    // A NULL output buffer makes this a size query: only n is set, here to the one-unit size.
    ASSERT_EQ(protocol.wrapCmd(nullptr, &param, &set, nullptr, &n), CosRet::OK);
    ASSERT_EQ(n, 8192u);
    Bytes out(n);
    ASSERT_EQ(protocol.wrapCmd(nullptr, &param, &set, out.data(), &n), CosRet::OK);
    // Byte sum 53+41+46+45+00+01+70+05+00+07 + 80+50+00+00+00+00+08 = 0x274.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 19), hex("53414645 0001 7005 0007 FD8B 8050000000 0008"));
}

TEST(CmdProtocal7315Tavrel, FrameLengthsAroundOneUnit)
{
    CosRet rc = CosRet::UNKOWN;
    // 12 header bytes plus 8180 data bytes make exactly 8192; one byte more gives 8193, which
    // rounds up to two units, 16384.
    EXPECT_EQ(wrapRaw(Bytes(8180, 0xA5), 1, &rc).size(), 8192u);
    EXPECT_EQ(rc, CosRet::OK);
    EXPECT_EQ(wrapRaw(Bytes(8181, 0xA5), 1, &rc).size(), 16384u);
    EXPECT_EQ(rc, CosRet::OK);
    // The transport's one-unit buffer cannot take it.
    wrapRaw(Bytes(8181, 0xA5), 1, &rc, 8192);
    EXPECT_EQ(rc, CosRet::BUFFER_TOO_SMALL);
    // A length the 16-bit field cannot announce.
    wrapRaw(Bytes(0x10000, 0), 1, &rc, 0x20000);
    EXPECT_EQ(rc, CosRet::DATA_LEN_ERROR);
}

TEST(CmdProtocal7315Tavrel, WrapRefusesWhatItCannotBuild)
{
    CmdProtocal_7315Tavrel protocol;
    ProtocalParam_7315Tavrel param(1);
    CmdSet_BinStream raw;
    CmdSet_UKey shortApdu;
    uint64_t n = 0;
    // A null set, a null param or a null length pointer is refused first; the short-form APDU set
    // is a kind this protocol does not take, and an extended set with no composed command is an
    // invalid command type.
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, nullptr, nullptr, &n), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &raw, nullptr, &n), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &raw, nullptr, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &shortApdu, nullptr, &n), CosRet::CMDSET_NOT_SUPPORT);
    CmdSet_UKeyEx uncomposed;
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &uncomposed, nullptr, &n), CosRet::CMD_TYPE_INVALID);
}

TEST(CmdProtocal7315Tavrel, ChecksumInBothForms)
{
    // Empty input sums to zero, so its checksum is 0xFFFF; the vector overload and the pointer
    // form without skipping agree.
    EXPECT_EQ(CmdProtocal_7315Tavrel::calc_checksum(nullptr, 0, false), 0xFFFF);
    EXPECT_EQ(CmdProtocal_7315Tavrel::calc_checksum(Bytes{}), 0xFFFF);
    const Bytes header = hex("53414645 1234 7004 0003 0000 010203");
    // The header holds zero in its checksum field, so summing or skipping that field gives the
    // same 0xFE1D.
    EXPECT_EQ(CmdProtocal_7315Tavrel::calc_checksum(header), 0xFE1D);
    EXPECT_EQ(CmdProtocal_7315Tavrel::calc_checksum(header.data(), header.size(), false), 0xFE1D);
    // With the skip flag bytes 10 and 11 do not count, whatever they hold.
    Bytes filled = header;
    filled[10] = 0xAB;
    filled[11] = 0xCD;
    EXPECT_EQ(CmdProtocal_7315Tavrel::calc_checksum(filled.data(), filled.size(), true), 0xFE1D);
    EXPECT_NE(CmdProtocal_7315Tavrel::calc_checksum(filled.data(), filled.size(), false), 0xFE1D);
    // 256 bytes of FF sum to 0xFF00: the complement keeps 16 bits.
    EXPECT_EQ(CmdProtocal_7315Tavrel::calc_checksum(Bytes(256, 0xFF)), 0x00FF);
    // The simulator's framer also leaves out the checksum field, so both sides agree on a frame
    // whose field is already filled.
    EXPECT_EQ(TavrelFramer::checksum(filled.data(), filled.size()), 0xFE1D);
}

class TavrelReply : public ::testing::Test
{
protected:
    // Each helper clears the set's received data before unwrapping, so the set reflects only this
    // reply; the default sequence is the one the replies are framed with.
    CosRet unwrapRaw(const Bytes &reply, uint16_t sequence = 0x4242)
    {
        ProtocalParam_7315Tavrel param(sequence);
        raw.resetInData();
        return protocol.unwrapCmd(nullptr, &param, reply.data(), reply.size(), &raw);
    }
    CosRet unwrapApdu(const Bytes &reply, uint16_t sequence = 0x4242)
    {
        ProtocalParam_7315Tavrel param(sequence);
        apdu.resetInData();
        return protocol.unwrapCmd(nullptr, &param, reply.data(), reply.size(), &apdu);
    }

    CmdProtocal_7315Tavrel protocol;
    CmdSet_BinStream raw;
    CmdSet_UKeyEx apdu;
};

TEST_F(TavrelReply, StatusTable)
{
    const struct {
        uint16_t status;
        CosRet code;
    } rows[] = {
        {0, CosRet::OK},          {1, CosRet::COMMAND_INVALID},
        {2, CosRet::DEV_TIMEOUT}, {3, CosRet::COMMUNICATE_FAIL},
        {4, CosRet::DEV_BUSY},    {5, CosRet::CMD_TYPE_INVALID},
        {6, CosRet::UNKOWN},      {0xFFFF, CosRet::UNKOWN},
    };
    for (const auto &row : rows) {
        // Every row is tried on both a raw set and an APDU set: the status field maps to the same
        // code whichever set receives the reply.
        const Bytes reply = TavrelFramer::replyFrame(0x4242, row.status, {0xAA, 0x90, 0x00});
        EXPECT_EQ(unwrapRaw(reply), row.code) << row.status;
        EXPECT_EQ(unwrapApdu(reply), row.code) << row.status;
    }
    // An APDU reply's last two bytes become m_sw and the bytes before them the data; sequence 1
    // differs from the expected 0x4242 and is still accepted.
    EXPECT_EQ(unwrapApdu(TavrelFramer::replyFrame(1, 0, {0xAA, 0x90, 0x00})), CosRet::OK);
    EXPECT_EQ(apdu.m_sw, 0x9000);
    EXPECT_EQ(apdu.m_inDataLen, 1u);
    EXPECT_EQ(apdu.m_inData[0], 0xAA);
}

TEST_F(TavrelReply, WrongChecksumIsCheckDataFailure)
{
    Bytes reply = TavrelFramer::replyFrame(0x4242, 0, {0x01, 0x90, 0x00});
    // Byte 11 lies in the checksum field, so the frame is intact except for its checksum.
    reply[11] ^= 0x40;
    EXPECT_EQ(unwrapRaw(reply), CosRet::DEV_CHECKDATA_FAIL);
    EXPECT_EQ(unwrapApdu(reply), CosRet::DEV_CHECKDATA_FAIL);
    // A status is decided before the checksum.
    Bytes busy = TavrelFramer::replyFrame(0x4242, 4, {});
    busy[10] ^= 0x01;
    EXPECT_EQ(unwrapRaw(busy), CosRet::DEV_BUSY);
}

TEST_F(TavrelReply, EmptyReplyIsARawAnswerButNoApduAnswer)
{
    const Bytes reply = TavrelFramer::replyFrame(0x4242, 0, {});
    // A reply with no data is just the 12-byte header.
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(unwrapRaw(reply), CosRet::OK);
    EXPECT_EQ(raw.m_inDataLen, 0u);
    // An APDU answer needs at least the two status-word bytes, so zero or one data byte is
    // refused.
    EXPECT_EQ(unwrapApdu(reply), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(unwrapApdu(TavrelFramer::replyFrame(0x4242, 0, {0x90})), CosRet::RECEIVE_DATA_INVALID);
}

TEST_F(TavrelReply, SequenceNumberBindsRawRepliesOnly)
{
    const Bytes reply = TavrelFramer::replyFrame(0x4243, 0, {0x12, 0x90, 0x00});
    // A raw reply must echo the request's sequence; the APDU path does not compare it.
    EXPECT_EQ(unwrapRaw(reply, 0x4242), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(unwrapApdu(reply, 0x4242), CosRet::OK);
    EXPECT_EQ(unwrapRaw(reply, 0x4243), CosRet::OK);
    EXPECT_EQ(raw.m_inDataLen, 3u);
}

TEST_F(TavrelReply, MalformedRepliesAreRefusedBeforeAnyCopy)
{
    const Bytes good = TavrelFramer::replyFrame(0x4242, 0, {1, 2, 3, 0x90, 0x00});
    // Too short, wrong tag, data past the end.
    EXPECT_EQ(unwrapRaw(Bytes(good.begin(), good.begin() + 11)), CosRet::RECEIVE_DATA_INVALID);
    Bytes tag = good;
    tag[0] = 'F';
    EXPECT_EQ(unwrapApdu(tag), CosRet::RECEIVE_DATA_INVALID);
    // Dropping the last byte leaves the length field announcing more data than arrived.
    const Bytes cut(good.begin(), good.end() - 1);
    EXPECT_EQ(unwrapRaw(cut), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(unwrapApdu(cut), CosRet::RECEIVE_DATA_INVALID);
    // Bytes after the data are ignored.
    Bytes padded = good;
    padded.resize(16384, 0);
    EXPECT_EQ(unwrapApdu(padded), CosRet::OK);
    // Five data bytes less the two status-word bytes leave 3.
    EXPECT_EQ(apdu.m_inDataLen, 3u);
    // Arguments.
    ProtocalParam_7315Tavrel param(0x4242);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, good.data(), good.size(), &raw), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, &param, nullptr, 0, &raw), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, &param, good.data(), good.size(), nullptr), CosRet::ARGUMENTBAD);
    // A reply larger than the set's room leaves the set as it was.
    CmdSet_BinStream small;
    ASSERT_EQ(small.resetInData(), CosRet::OK);
    // m_inDataLen set before unwrapping gives the room the set offers; 2 bytes cannot hold the
    // 5-byte reply, and the field keeps 2 rather than being overwritten.
    small.m_inDataLen = 2;
    EXPECT_EQ(protocol.unwrapCmd(nullptr, &param, good.data(), good.size(), &small),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(small.m_inDataLen, 2u);
}

TEST(CmdProtocal7315Tavrel, SequenceCountersStepAndStartApart)
{
    Tavrel7315_Sequence a;
    // Each next() returns one more than the value before.
    const uint16_t first = a.next();
    EXPECT_EQ(a.next(), static_cast<uint16_t>(first + 1));
    // Starts come from the system's random source: 8 counters in a row do not
    // all start at one value.
    std::set<uint16_t> starts;
    for (int i = 0; i < 8; ++i)
        starts.insert(Tavrel7315_Sequence().next());
    EXPECT_GT(starts.size(), 1u);
    // It wraps at 16 bits.
    Tavrel7315_Sequence wrap;
    uint16_t last = wrap.next();
    // 70000 steps pass 65536, so the loop crosses from 0xFFFF to 0 at least once and checks that
    // it steps by one there too.
    for (int i = 0; i < 70000; ++i) {
        const uint16_t v = wrap.next();
        ASSERT_EQ(v, static_cast<uint16_t>(last + 1));
        last = v;
    }
}

// The frame log: a scratch store directory and working directory per test.
class TavrelFrameLog : public ::testing::Test
{
protected:
    // Each test gets a fresh directory under /tmp. The storage variable points the log at its
    // store subdirectory. The working directory moves into the scratch directory, so a log written
    // relative to it would show up as dir/apdu.log and be caught.
    void SetUp() override
    {
        char dirTemplate[] = "/tmp/tavrel_log_XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
        ASSERT_EQ(setenv("ZEL_T7410_STORAGE_DIR", (dir + "/store").c_str(), 1), 0);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    // Restores the working directory and clears the variable before removing the scratch tree, so
    // later tests see the process as it was.
    void TearDown() override
    {
        ASSERT_EQ(chdir(oldCwd.c_str()), 0);
        unsetenv("ZEL_T7410_STORAGE_DIR");
        std::system(("rm -rf " + dir).c_str());
    }
    std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // lstat does not follow links, so a dangling symlink still counts as existing.
    bool exists(const std::string &path)
    {
        struct stat st {
        };
        return lstat(path.c_str(), &st) == 0;
    }

    std::string dir;
    std::string oldCwd;
};

// A closing frame: "SAFE", 70 05, data 9F FF 02.
Bytes closingFrame()
{
    return hex("53414645 0001 7005 0003 0000 9FFF02");
}

#ifndef ZEL_TAVREL_FRAME_LOG

TEST_F(TavrelFrameLog, CompiledOutItWritesNothing)
{
    const Bytes frame = hex("53414645 0001 7004 0003 0000 010203");
    // With logging compiled out, recordLog still returns 0, for the closing frame as well.
    EXPECT_EQ(CmdProtocal_7315Tavrel::recordLog(frame.data(), frame.size()), 0);
    const Bytes closing = closingFrame();
    EXPECT_EQ(CmdProtocal_7315Tavrel::recordLog(closing.data(), closing.size()), 0);
    EXPECT_FALSE(exists(dir + "/apdu.log"));
    EXPECT_FALSE(exists(dir + "/store/apdu.log"));
}

#else

TEST_F(TavrelFrameLog, LinesGoToTheStoreDirectoryWithSecretsLeftOut)
{
    const Bytes plain = hex("53414645 0001 7004 0007 0000 80500000000008");
    // INS 18 (a PIN): only the frame and APDU headers are written.
    const Bytes pin = hex("53414645 0002 7004 000B 0000 80180000000004 31323334");
    const Bytes closing = closingFrame();
    EXPECT_EQ(CmdProtocal_7315Tavrel::recordLog(plain.data(), plain.size()), 0);
    EXPECT_EQ(CmdProtocal_7315Tavrel::recordLog(pin.data(), pin.size()), 0);
    EXPECT_EQ(CmdProtocal_7315Tavrel::recordLog(closing.data(), closing.size()), 0);
    EXPECT_FALSE(exists(dir + "/apdu.log"));
    const std::string path = dir + "/store/apdu.log";
    // Each line is the frame in upper-case hex ended by CR LF. The PIN frame is cut after 16
    // bytes, the 12-byte frame header and the 4-byte APDU header 80180000, so the Lc bytes and the
    // PIN digits never reach the file.
    EXPECT_EQ(read(path), "53414645000170040007000080500000000008\r\n"
                          "5341464500027004000B000080180000\r\n"
                          "5341464500017005000300009FFF02\r\n");
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The log is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TavrelFrameLog, AFrameLongerThanTheBufferIsCutAndThreadsKeepWholeLines)
{
    // 16 MiB + 1 bytes make a line of 32 MiB + 4: cut to what the buffer holds.
    const Bytes huge((16u << 20) + 1, 0xAB);
    EXPECT_EQ(CmdProtocal_7315Tavrel::recordLog(huge.data(), huge.size()), 0);
    const Bytes frame = hex("53414645 0001 7004 0002 0000 0102");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                CmdProtocal_7315Tavrel::recordLog(frame.data(), frame.size());
        });
    for (std::thread &t : threads)
        t.join();
    const Bytes closing = closingFrame();
    EXPECT_EQ(CmdProtocal_7315Tavrel::recordLog(closing.data(), closing.size()), 0);
    const std::string text = read(dir + "/store/apdu.log");
    ASSERT_GT(text.size(), 0x2000000u);
    // The first line ends at 0x2000000 characters with its CR LF, so 0x2000000 - 2 hex digits of
    // the huge frame are kept.
    EXPECT_EQ(text.compare(0x2000000 - 2, 2, "\r\n"), 0);
    // Everything before that CR LF is the AB digits of the huge frame.
    EXPECT_EQ(text.find_first_not_of("AB"), 0x2000000u - 2);
    std::string rest = text.substr(0x2000000);
    std::string line = "5341464500017004000200000102\r\n";
    size_t lines = 0;
    for (size_t at = 0; (at = rest.find(line, at)) != std::string::npos; at += line.size())
        ++lines;
    // 4 threads times 200 calls give 800 whole lines; the exact size of the remainder shows no
    // line was split or interleaved.
    EXPECT_EQ(lines, 800u);
    EXPECT_EQ(rest.size(), 800 * line.size() + std::string("5341464500017005000300009FFF02\r\n").size());
}

TEST_F(TavrelFrameLog, ALinkInPlaceOfTheFileIsNotFollowed)
{
    ASSERT_EQ(mkdir((dir + "/store").c_str(), 0700), 0);
    // store/apdu.log becomes a link to a file that does not exist; a write that followed the link
    // would create dir/target.
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/store/apdu.log").c_str()), 0);
    const Bytes closing = closingFrame();
    // recordLog still returns 0 when it does not write through the link.
    EXPECT_EQ(CmdProtocal_7315Tavrel::recordLog(closing.data(), closing.size()), 0);
    EXPECT_FALSE(exists(dir + "/target"));
}

#endif

} // namespace
