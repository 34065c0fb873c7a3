// The frame of the cryptographic key-store operations against SKS, over the
// five members: each connection's own transport class, protocol and parser
// run down to DeviceIo_SendCmd_Ex. Test descriptors stand in for the
// operations; the simulator keeps application 1 with containers 1 and 2 and
// the user PIN of application 1 verified through the member.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "KeyStoreAPIs.h"
#include "KeyStoreConnection.h"
#include "KeyStoreRig.h"
#include "SerialChannelKey.h"
#include "SKFCrypto.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreSecurity.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::keystore::KeyStoreCrypto;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreSecurity;
using fpsim::keystore::KeyStoreSim;
using fpsim::keystore::TavrelFramer;
using keystore_test::apduBytes;
using keystore_test::Connection;
using keystore_test::kApp;
using keystore_test::kPin;
using keystore_test::LinkCase;
using keystore_test::withMember;
using skf::CryptoDescriptor;
using skf::CryptoOp;
using skf::CryptoRequest;
using skf::ReplyView;
using skf::SizeQuery;

const LinkCase kLinks[] = {
    {"usb", KeyStoreLink::UsbEnvelope, 105, 169, true, 65535 - 7},
    {"cascade", KeyStoreLink::UsbCascade, 115, 193, true, 65525 - 7},
    {"hid", KeyStoreLink::Hid, 113, 140, false, 65535 - 7},
    {"serial", KeyStoreLink::Serial, 116, 195, false, 65535 - 7},
    {"tavrel", KeyStoreLink::Tavrel, 114, 188, true, 8180 - 7},
};

constexpr uint16_t kContainer = 2;

CosRet mapped(uint16_t sw)
{
    return static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(sw));
}

class CryptoFrame : public ::testing::TestWithParam<LinkCase>, protected keystore_test::KeyStoreRig
{
protected:
    void SetUp() override { start(GetParam()); }
    void TearDown() override { stop(); }

    CosRet run(const CryptoDescriptor &d)
    {
        return withMember(connection->skf(), [&](auto &m) {
            skf::CryptoFrame f = m.cryptoFrame();
            return f.run(connection->handle(), nullptr, d);
        });
    }

    // A descriptor reading the whole reply into `out` (capacity in `n`).
    CryptoDescriptor reading(CryptoOp op, uint8_t *out, uint64_t *n)
    {
        CryptoDescriptor d(op);
        d.outputTo(out, n);
        d.reply = [](const ReplyView &reply, ReplyView &bytes) {
            bytes = reply;
            return CosRet::OK;
        };
        return d;
    }

    CosRet digestInit(uint8_t code)
    {
        CryptoDescriptor d(CryptoOp::digestInit);
        d.build = [code](CryptoRequest &r) {
            r.p2 = code;
            return CosRet::OK;
        };
        return run(d);
    }
};

// Transport first, then parser, before any argument; nothing reaches SKS.
TEST_P(CryptoFrame, TransportThenParserBeforeArguments)
{
    const unsigned before = sim->exchanges();
    CryptoDescriptor d(CryptoOp::encrypt);
    d.build = [](CryptoRequest &) { return CosRet::ARGUMENTBAD; };
    withMember(connection->skf(), [&](auto &m) {
        using Member = std::decay_t<decltype(m)>;
        Member bare(nullptr);
        skf::CryptoFrame f = bare.cryptoFrame();
        EXPECT_EQ(f.run(connection->handle(), nullptr, d), CosRet::BASEAPI_INVALID);
        Member noParser(m.transport());
        noParser.dropParser();
        skf::CryptoFrame g = noParser.cryptoFrame();
        EXPECT_EQ(g.run(connection->handle(), nullptr, d), CosRet::RECVPARSER_INVALID);
        return CosRet::OK;
    });
    EXPECT_EQ(run(d), CosRet::ARGUMENTBAD);
    // An output without its length pointer is an argument error.
    CryptoDescriptor noLength(CryptoOp::encrypt);
    uint8_t buffer[4];
    noLength.outputTo(buffer, nullptr);
    EXPECT_EQ(run(noLength), CosRet::ARGUMENTBAD);
    EXPECT_EQ(sim->exchanges(), before);
}

// Status words map through RecvParser_SKF; outputs stay untouched.
TEST_P(CryptoFrame, StatusWordsMapAndLeaveOutputsAlone)
{
    const struct {
        uint16_t sw;
        CosRet code;
    } kWords[] = {
        {0x9001, static_cast<CosRet>(0x80000001)}, {0x6A88, static_cast<CosRet>(0x80000034)},
        {0x6A80, static_cast<CosRet>(0x8000000E)}, {0x6A00, static_cast<CosRet>(0x8000000E)},
        {0x6982, static_cast<CosRet>(0x8000002A)}, {0x6983, static_cast<CosRet>(0x8000002B)},
        {0x63C2, static_cast<CosRet>(0x80000028)}, {0x6A8C, static_cast<CosRet>(0x80000041)},
        {0x6988, static_cast<CosRet>(0x8000003C)}, {0x6700, static_cast<CosRet>(0x80000035)},
    };
    for (const auto &w : kWords) {
        crypto->scriptReply(0xA6, Bytes(16, 0x5A), w.sw);
        uint8_t out[32];
        std::memset(out, 0xCC, sizeof out);
        uint64_t n = sizeof out;
        uint16_t handle = 0x7777;
        CryptoDescriptor d = reading(CryptoOp::encrypt, out, &n);
        d.store = [&](const ReplyView &) { handle = 1; };
        EXPECT_EQ(run(d), w.code) << std::hex << w.sw;
        EXPECT_EQ(n, sizeof out);
        EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0xCC));
        EXPECT_EQ(handle, 0x7777);
    }
    crypto->scriptReply(0xA6, Bytes(3, 1), 0x9000);
    uint8_t out[8];
    uint64_t n = sizeof out;
    EXPECT_EQ(run(reading(CryptoOp::encrypt, out, &n)), CosRet::OK);
    EXPECT_EQ(n, 3u);
}

// A status-only operation reads no reply data, whatever follows the
// status word; its command went with an empty data field as case 3.
TEST_P(CryptoFrame, StatusOnlyReadsNoData)
{
    crypto->scriptReply(0xB8, Bytes(300, 0xAB), 0x9000);
    CryptoDescriptor d(CryptoOp::digestUpdate);
    ReplyView seen{reinterpret_cast<const uint8_t *>(1), 0};
    d.reply = [&](const ReplyView &reply, ReplyView &) {
        seen = reply;
        return CosRet::OK;
    };
    ASSERT_EQ(run(d), CosRet::OK);
    EXPECT_EQ(seen.data, nullptr);
    EXPECT_EQ(seen.length, 300u);
    const auto sent = sim->engine().apdus().back();
    EXPECT_EQ(sent.cla, 0x80);
    EXPECT_EQ(sent.ins, 0xB8);
    EXPECT_TRUE(sent.data.empty());
}

// Real digests through the whole path: SM3 and SHA-256 of "abc" (GB/T 32905,
// FIPS 180-2), the hash id's length from getAlgBlockLen, and the output
// convention: capacity n, n - 1, absent buffer (host-answered: nothing sent).
TEST_P(CryptoFrame, DigestAndOutputConvention)
{
    const Bytes abc = {'a', 'b', 'c'};
    const struct {
        uint32_t hashId;
        uint8_t code;
        const char *hex;
    } kCases[] = {
        {1, 1, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {4, 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto &k : kCases) {
        Bytes expected;
        for (size_t i = 0; i < 64; i += 2)
            expected.push_back(static_cast<uint8_t>(std::stoi(std::string(k.hex + i, 2), nullptr, 16)));
        auto digestFinal = [&](uint8_t *out, uint64_t *n) {
            CryptoDescriptor d = reading(CryptoOp::digestFinal, out, n);
            d.sizeQuery = SizeQuery::HostStrict;
            d.build = [&, this](CryptoRequest &r) {
                uint64_t length = 0;
                const CosRet rc = connection->skf()->getAlgBlockLen(k.hashId, &length);
                r.hostSize = length;
                r.payload.bytes(abc.data(), abc.size());
                return rc;
            };
            return run(d);
        };
        ASSERT_EQ(digestInit(k.code), CosRet::OK);
        const size_t sent = apduCount();
        uint64_t n = 0;
        // The size query is answered on the host and leaves the context.
        EXPECT_EQ(digestFinal(nullptr, &n), CosRet::OK);
        EXPECT_EQ(n, 32u);
        // One byte short: refused before sending, the needed length stored.
        Bytes canary(32, 0xEE);
        n = 31;
        EXPECT_EQ(digestFinal(canary.data(), &n), CosRet::BUFFER_TOO_SMALL);
        EXPECT_EQ(n, 32u);
        EXPECT_EQ(canary, Bytes(32, 0xEE));
        EXPECT_EQ(apduCount(), sent);
        EXPECT_TRUE(crypto->digestActive());
        n = 32;
        ASSERT_EQ(digestFinal(canary.data(), &n), CosRet::OK);
        EXPECT_EQ(canary, expected);
        EXPECT_FALSE(crypto->digestActive());
    }
}

// An exchanged size query sends the command and reports the length; a
// buffer one byte short after the exchange gives BUFFER_TOO_SMALL with the
// needed length and the buffer untouched.
TEST_P(CryptoFrame, ExchangedSizeQueryAndShortBuffer)
{
    const Bytes key(64, 0x42);
    crypto->scriptReply(0x88, key);
    crypto->scriptReply(0x88, key);
    crypto->scriptReply(0x88, key);
    uint64_t n = 0;
    EXPECT_EQ(run(reading(CryptoOp::exportPublicKey, nullptr, &n)), CosRet::OK);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(crypto->commands(0x88), 1u);
    Bytes canary(63, 0x11);
    n = 63;
    EXPECT_EQ(run(reading(CryptoOp::exportPublicKey, canary.data(), &n)), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(canary, Bytes(63, 0x11));
    Bytes out(64);
    n = 64;
    EXPECT_EQ(run(reading(CryptoOp::exportPublicKey, out.data(), &n)), CosRet::OK);
    EXPECT_EQ(out, key);
}

// The reply rule's verdict is returned after the status word and before the
// output, and a Le rule taken from the call reaches the device.
TEST_P(CryptoFrame, ReplyRuleAndCallLe)
{
    crypto->scriptReply(0x5C, Bytes(1, 0));
    uint8_t out[4] = {9, 9, 9, 9};
    uint64_t n = sizeof out;
    CryptoDescriptor d(CryptoOp::RSAExportSessionKeyEx);
    d.outputTo(out, &n);
    d.build = [](CryptoRequest &r) {
        r.le = 256;
        r.payload.u16(kApp).u16(kContainer);
        return CosRet::OK;
    };
    d.reply = [](const ReplyView &reply, ReplyView &) {
        return reply.length < 2 ? CosRet::RECEIVE_DATA_INVALID : CosRet::OK;
    };
    EXPECT_EQ(run(d), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(n, sizeof out);
    EXPECT_EQ(out[0], 9);
    const auto sent = sim->engine().apdus().back();
    EXPECT_EQ(sent.kase, 4);
    EXPECT_EQ(sent.le, 256u);
}

// Session keys through the frame: import answers a handle counting from 1,
// destroy releases it, a destroyed handle answers 6A8C; SM1 ids 6A99.
TEST_P(CryptoFrame, SessionKeysByHandle)
{
    const Bytes key(16, 0x3C);
    auto importKey = [&](uint32_t alg, uint16_t &handle) {
        CryptoDescriptor d(CryptoOp::importSymmKey);
        d.build = [&](CryptoRequest &r) {
            r.payload.u16(kApp).u16(kContainer).u32(alg).lengthAndBytes(key.data(), key.size());
            return CosRet::OK;
        };
        d.reply = [](const ReplyView &reply, ReplyView &) {
            return reply.length < 2 ? CosRet::RECEIVE_DATA_INVALID : CosRet::OK;
        };
        d.store = [&](const ReplyView &reply) {
            handle = static_cast<uint16_t>(reply.data[0] << 8 | reply.data[1]);
        };
        return run(d);
    };
    auto destroy = [&](uint16_t handle) {
        CryptoDescriptor d(CryptoOp::destroySessionKey);
        d.build = [&](CryptoRequest &r) {
            r.payload.u16(kApp).u16(kContainer).u16(handle);
            return CosRet::OK;
        };
        return run(d);
    };
    uint16_t handle = 0;
    ASSERT_EQ(importKey(0x401, handle), CosRet::OK);
    EXPECT_EQ(handle, 1u);
    ASSERT_TRUE(crypto->sessionKey(1).has_value());
    EXPECT_EQ(crypto->sessionKey(1)->key, key);
    uint16_t untouched = 0xABCD;
    EXPECT_EQ(importKey(0x101, untouched), mapped(0x6A99));
    EXPECT_EQ(untouched, 0xABCD);
    EXPECT_EQ(destroy(handle), CosRet::OK);
    EXPECT_FALSE(crypto->sessionKey(1).has_value());
    EXPECT_EQ(destroy(handle), static_cast<CosRet>(0x80000041));
    // The PIN state of the secure part gates the container-bound commands.
    ASSERT_EQ(connection->skf()->clearSecureState(connection->handle(), nullptr, kApp), CosRet::OK);
    EXPECT_EQ(importKey(0x401, handle), static_cast<CosRet>(0x8000002A));
}

// Frame faults of each link: outputs untouched in every case.
TEST_P(CryptoFrame, FrameFaults)
{
    const KeyStoreLink link = GetParam().link;
    auto attempt = [&](CosRet expected, const char *what) {
        crypto->scriptReply(0xA6, Bytes(8, 0x77));
        uint8_t out[16];
        std::memset(out, 0xCC, sizeof out);
        uint64_t n = sizeof out;
        EXPECT_EQ(run(reading(CryptoOp::encrypt, out, &n)), expected) << what;
        EXPECT_EQ(n, sizeof out) << what;
        EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0xCC)) << what;
    };
    if (link == KeyStoreLink::Serial) {
        sim->serial().corruptNextCrc();
        attempt(CosRet::RECEIVE_DATA_INVALID, "serial crc");
    }
    if (link == KeyStoreLink::UsbCascade) {
        sim->usb().corruptNextCrc();
        attempt(CosRet::RECEIVE_DATA_INVALID, "uart crc");
    }
    if (link == KeyStoreLink::Tavrel) {
        TavrelFramer::Script s;
        s.wrongChecksum = true;
        sim->tavrel().script(s);
        attempt(static_cast<CosRet>(0x80000030), "tavrel checksum");
        TavrelFramer::Script busy;
        busy.busy = 3;
        sim->tavrel().script(busy);
        crypto->scriptReply(0xA6, Bytes(8, 0x77));
        uint8_t out[16];
        uint64_t n = sizeof out;
        EXPECT_EQ(run(reading(CryptoOp::encrypt, out, &n)), CosRet::OK);
        EXPECT_EQ(n, 8u);
    }
    // No reply: the transport's timeout, converted to a library code.
    connection->row().injectNoReply();
    attempt(static_cast<CosRet>(COSCommon_DeviceIoRetConvert(0x80000013)), "no reply");
    // A failed bus (unplugged device): a library code, never the raw one.
    connection->row().injectCode(0x80000003);
    attempt(static_cast<CosRet>(COSCommon_DeviceIoRetConvert(0x80000003)), "unplug");
    // The link recovers for the next operation.
    crypto->scriptReply(0xA6, Bytes(8, 0x77));
    uint8_t out[16];
    uint64_t n = sizeof out;
    EXPECT_EQ(run(reading(CryptoOp::encrypt, out, &n)), CosRet::OK);
}

// The largest payload of each link reaches SKS whole; one byte more is
// refused with DATA_LEN_ERROR and nothing is sent.
TEST_P(CryptoFrame, PayloadLengthLimit)
{
    const uint64_t max = GetParam().maxData;
    Bytes data(max + 1);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13);
    auto send = [&](uint64_t n) {
        CryptoDescriptor d(CryptoOp::digestUpdate);
        d.build = [&](CryptoRequest &r) {
            r.payload.bytes(data.data(), n);
            return CosRet::OK;
        };
        return run(d);
    };
    EXPECT_EQ(send(max), mapped(0x6985)); // no digest context
    EXPECT_EQ(sim->engine().apdus().back().data, Bytes(data.begin(), data.begin() + static_cast<long>(max)));
    const unsigned before = sim->exchanges();
    EXPECT_EQ(send(max + 1), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(sim->exchanges(), before);
}

INSTANTIATE_TEST_SUITE_P(Links, CryptoFrame, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- class-specific rules

class CryptoFrameTavrel : public CryptoFrame
{
};

TEST_P(CryptoFrameTavrel, SequenceNumbersAndTheCLibraryGenerator)
{
    // Two operations at once carry different numbers, one per operation.
    const size_t before = sim->tavrel().sequences().size();
    ASSERT_EQ(digestInit(1), CosRet::OK);
    ASSERT_EQ(digestInit(1), CosRet::OK);
    const auto seqs = sim->tavrel().sequences();
    ASSERT_EQ(seqs.size(), before + 2);
    EXPECT_NE(seqs[seqs.size() - 1], seqs[seqs.size() - 2]);
    EXPECT_EQ(sim->tavrel().types().back(), (std::pair<uint8_t, uint8_t>{0x70, 0x04}));
    // The process's rand() sequence is not disturbed by key-store operations.
    std::srand(7);
    const int a1 = std::rand(), a2 = std::rand();
    std::srand(7);
    const int b1 = std::rand();
    ASSERT_EQ(digestInit(1), CosRet::OK);
    const int b2 = std::rand();
    EXPECT_EQ(a1, b1);
    EXPECT_EQ(a2, b2);
}

INSTANTIATE_TEST_SUITE_P(Tavrel, CryptoFrameTavrel, ::testing::Values(kLinks[4]),
                         [](const ::testing::TestParamInfo<LinkCase> &info) {
                             return std::string(info.param.name);
                         });

class CryptoFrameSerial : public CryptoFrame
{
};

// The serial member hands its transport's active channel cipher: plain
// frames first, enciphered ones once the channel is keyed; SKS decrypts.
TEST_P(CryptoFrameSerial, PlainThenEnciphered)
{
    auto *serial = dynamic_cast<BaseAPIEx_SerialFPModule *>(connection->transport());
    ASSERT_NE(serial, nullptr);
    ASSERT_EQ(digestInit(3), CosRet::OK);
    EXPECT_EQ(sim->serial().encryptedRequests(), 0u);
    ASSERT_TRUE(keystore_test::keySerialChannel(serial, sim->serial(), 0x20, 0xB0));
    ASSERT_EQ(digestInit(3), CosRet::OK);
    EXPECT_EQ(sim->serial().encryptedRequests(), 1u);
    serial->m_curCryptParam = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Serial, CryptoFrameSerial, ::testing::Values(kLinks[3]),
                         [](const ::testing::TestParamInfo<LinkCase> &info) {
                             return std::string(info.param.name);
                         });

// checkHashAlg and getAlgBlockLen are reached through the object's virtual
// table: a subclass's override changes what an operation sees.
class LenientUKey : public SKFAPI_SKFUKey
{
public:
    using SKFAPI_SKFUKey::SKFAPI_SKFUKey;
    CosRet checkHashAlg(uint32_t) override { return CosRet::OK; }
    CosRet checkSignType(uint8_t) override { return static_cast<CosRet>(0x80000057); }
    CosRet getAlgBlockLen(uint32_t, uint64_t *length) override
    {
        *length = 7;
        return CosRet::OK;
    }
};

TEST(CryptoFrameVirtuals, ChecksGoThroughTheVirtualTable)
{
    LenientUKey lenient(nullptr);
    SKFAPI_SKFUKey plain(nullptr);
    for (SKFAPI *api : {static_cast<SKFAPI *>(&lenient), static_cast<SKFAPI *>(&plain)}) {
        const bool isLenient = api == &lenient;
        skf::CryptoFrame f = isLenient ? lenient.cryptoFrame() : plain.cryptoFrame();
        uint64_t length = 0;
        EXPECT_EQ(f.api.checkHashAlg(3), isLenient ? CosRet::OK : CosRet::ARGUMENTBAD);
        EXPECT_EQ(f.api.checkSignType(1), isLenient ? static_cast<CosRet>(0x80000057) : CosRet::OK);
        EXPECT_EQ(f.api.getAlgBlockLen(2, &length), CosRet::OK);
        EXPECT_EQ(length, isLenient ? 7u : 20u);
    }
}

} // namespace
