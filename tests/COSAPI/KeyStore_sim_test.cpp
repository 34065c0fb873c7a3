// The key-store members and the radio-terminal key's device object against
// the key-store simulator SKS and the radio-terminal key RTK, each behind the
// device-row adapter: the connection's own transport class, protocol and
// parser run down to DeviceIo_SendCmd_Ex.
//
// The USB and radio-terminal families connect through COSAPI_Connect on their
// own device types. The HID (21) and serial (20) rows sit below registry slot
// 32 and cannot be taken over: their simulators get a free type and the
// connection's instance is built by the factory for the family's COS type on
// that handle, which is what COSAPI_Connect does after opening the device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "DevAPI_7315Tavrel.h"
#include "DeviceIo.h"
#include "KeyStoreAPIs.h"
#include "KeyStoreConnection.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::deviceio::DeviceRow;
using fpsim::keystore::ApduAnswer;
using fpsim::keystore::ApduCommand;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreSim;
using fpsim::keystore::RadioTerminalKey;
using fpsim::keystore::TavrelFramer;

using keystore_test::Connection;
using keystore_test::withMember;

// Runs the key-store members over each row of kLinks and the 7315 device object over RTK, checking
// the bytes the simulators record against what the members return. Each KeyStoreLinks test gets a
// fresh simulator with a 0x80/0xEE data sink and a Connection built from its row, and reaches the
// member through withMember so one test body serves every member type. The serial-cipher and
// sequence tests build their own simulator and Connection without the fixture. RadioTerminal
// replaces the transport's clock with zeroNow and recordSleep, so the pauses the transport asks
// for land in g_sleeps instead of being waited out. In both fixtures the simulator is created
// before the Connection that is built on it and released after it.
struct LinkCase {
    const char *name;
    KeyStoreLink link;
    uint32_t devType;
    uint32_t cosType;
    // Passed to Connection as its last argument; false only on the hid and serial rows.
    bool viaConnect;
    uint64_t maxData; // largest case-3 data field on a plain channel
};

// Worked limits: the usb cascade row allows 65525 - 7 = 65518 data bytes, ten fewer than the 65528
// of the envelope, hid and serial rows, and the 7315 row allows 8180 - 7 = 8173.
const LinkCase kLinks[] = {
    {"usb envelope", KeyStoreLink::UsbEnvelope, 105, 169, true, 65535 - 7},
    {"usb cascade", KeyStoreLink::UsbCascade, 115, 193, true, 65525 - 7},
    {"hid", KeyStoreLink::Hid, 113, 140, false, 65535 - 7},
    {"serial", KeyStoreLink::Serial, 116, 195, false, 65535 - 7},
    {"7315", KeyStoreLink::Tavrel, 114, 188, true, 8180 - 7},
};

class KeyStoreLinks : public ::testing::TestWithParam<LinkCase>
{
protected:
    // Runs once per test, so records and sink handlers never carry over between tests or rows.
    void SetUp() override
    {
        sim = std::make_unique<KeyStoreSim>(GetParam().link);
        // A data sink: takes any data, answers 90 00.
        sim->engine().on(0x80, 0xEE, [](const ApduCommand &) { return ApduAnswer{}; });
        // The Connection is handed *sim, which is why the simulator has to exist first.
        connection =
            std::make_unique<Connection>(*sim, GetParam().devType, GetParam().cosType, GetParam().viaConnect);
        // ASSERT in SetUp stops the test body, so later tests never run against a null member.
        ASSERT_NE(connection->skf(), nullptr);
    }
    void TearDown() override
    {
        // The connection goes first because it was built on the simulator; resetting sim first
        // would leave the connection pointing at a destroyed object while it shuts down.
        connection.reset();
        sim.reset();
    }

    // Exchanges one APDU with a 4096-byte reply buffer; n goes in as the capacity and comes back
    // as the reply length, and on any failure out is emptied so a stale buffer never compares
    // equal.
    CosRet apdu(const skf::Apdu &a, Bytes &out, uint16_t &sw)
    {
        out.assign(4096, 0);
        uint64_t n = out.size();
        const CosRet rc = withMember(connection->skf(), [&](auto &m) {
            return m.exchangeApdu(connection->handle(), nullptr, a, out.data(), &n, &sw);
        });
        out.resize(rc == CosRet::OK ? n : 0);
        return rc;
    }
    // Same contract as apdu() for an unformatted byte stream, passed through the member's raw
    // exchange with no APDU framing added.
    CosRet raw(const Bytes &request, Bytes &out)
    {
        out.assign(4096, 0);
        uint64_t n = out.size();
        const CosRet rc = withMember(connection->skf(), [&](auto &m) {
            return m.exchangeRaw(connection->handle(), nullptr, request.data(), request.size(), out.data(),
                                 &n);
        });
        out.resize(rc == CosRet::OK ? n : 0);
        return rc;
    }
    // expect() builds a case-2 command with Le 8, which the simulator's record confirms below; the
    // reply must be the eight bytes the simulator last generated as its challenge.
    void challengeRoundTrip()
    {
        Bytes out;
        uint16_t sw = 0;
        ASSERT_EQ(apdu(skf::Apdu::expect(0x80, 0x50, 0x00, 0x00, 8), out, sw), CosRet::OK);
        EXPECT_EQ(sw, 0x9000);
        EXPECT_EQ(out.size(), 8u);
        EXPECT_EQ(out, sim->engine().lastChallenge());
        // apdus() is the simulator's log of decoded commands, so back() is the one just sent.
        const ApduCommand seen = sim->engine().apdus().back();
        EXPECT_EQ(seen.kase, 2);
        EXPECT_EQ(seen.le, 8u);
    }

    std::unique_ptr<KeyStoreSim> sim;
    std::unique_ptr<Connection> connection;
};

TEST_P(KeyStoreLinks, SharedExchangeAndRawEcho)
{
    challengeRoundTrip();
    // An unknown INS maps its status word.
    Bytes out;
    uint16_t sw = 0;
    // The expected code comes from the parser's own mapping of 6D00, so the test follows that
    // table instead of pinning a number.
    EXPECT_EQ(apdu(skf::Apdu::header(0x80, 0x77, 0, 0), out, sw),
              static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(0x6D00)));
    EXPECT_EQ(sw, 0x6D00);

    const Bytes stream = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02};
    ASSERT_EQ(raw(stream, out), CosRet::OK);
    // The serial link hands back the whole frame it read.
    EXPECT_EQ(out, GetParam().link == KeyStoreLink::Serial ? fpsim::moduleFrame(0, stream) : stream);
    EXPECT_EQ(sim->engine().rawStreams().back(), stream);
}

// The largest field goes as one command, one byte more is refused before anything reaches the
// simulator, and so is a field too long for any row.
TEST_P(KeyStoreLinks, LargestDataFieldGoesWholeAndOneMoreIsRefusedUnsent)
{
    const uint64_t max = GetParam().maxData;
    Bytes data(max + 1);
    // Multiplying by 7 makes neighbouring bytes differ, so a shifted or truncated field fails the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    Bytes out;
    uint16_t sw = 0;
    ASSERT_EQ(apdu(skf::Apdu::send(0x80, 0xEE, 0, 0, data.data(), max), out, sw), CosRet::OK);
    // The recorded data equals the first max bytes, so the field arrived whole and not split or
    // cut.
    EXPECT_EQ(sim->engine().apdus().back().data, Bytes(data.begin(), data.begin() + static_cast<long>(max)));

    // Taken after the successful send, so only the two refused calls are measured.
    const unsigned before = sim->exchanges();
    EXPECT_EQ(apdu(skf::Apdu::send(0x80, 0xEE, 0, 0, data.data(), max + 1), out, sw), CosRet::DATA_LEN_ERROR);
    // A field the 16-bit Lc cannot announce, whatever the link.
    EXPECT_EQ(apdu(skf::Apdu::send(0x80, 0xEE, 0, 0, data.data(), 65537), out, sw), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(sim->exchanges(), before);
}

// An 8-byte challenge against a 7-byte capacity gives BUFFER_TOO_SMALL with the needed length in n
// and the buffer untouched; a null buffer then gives OK with only the length.
TEST_P(KeyStoreLinks, OutputBufferConventionAfterAnExchange)
{
    uint8_t buffer[8];
    std::memset(buffer, 0xCC, sizeof buffer);
    // One byte short of the eight challenge bytes.
    uint64_t n = 7;
    uint16_t sw = 0;
    const skf::Apdu challenge = skf::Apdu::expect(0x80, 0x50, 0x00, 0x00, 8);
    const unsigned before = sim->exchanges();
    EXPECT_EQ(withMember(connection->skf(),
                         [&](auto &m) {
                             return m.exchangeApdu(connection->handle(), nullptr, challenge, buffer, &n, &sw);
                         }),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 8u);
    // All eight bytes are compared, so even the seven that would have fit must still be 0xCC.
    EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(8, 0xCC));
    // A null buffer still makes the exchange and reports the length.
    n = 0;
    EXPECT_EQ(withMember(connection->skf(),
                         [&](auto &m) {
                             return m.exchangeApdu(connection->handle(), nullptr, challenge, nullptr, &n,
                                                   &sw);
                         }),
              CosRet::OK);
    EXPECT_EQ(n, 8u);
    // Only a lower bound, since both calls may have reached the simulator.
    EXPECT_GT(sim->exchanges(), before);
}

// A file written in chunks and read back through SKS's object store, and a
// certificate in and out, on every link.
TEST_P(KeyStoreLinks, FileAndCertificateRoundTrip)
{
    SKFAPI *skf = connection->skf();
    void *h = connection->handle();
    Struct_cosAPPLICATIONINFO info{};
    info.bytes0[0] = 'A';
    ASSERT_EQ(skf->createApplication(h, nullptr, &info), CosRet::OK);
    // The application's id is read back from the simulator's object store, taking its first
    // application.
    const uint16_t app = sim->objects().applications().begin()->second.id;
    _COSAPI_SKF_FileAttr attr{};
    attr.bytes0[0] = 'F';
    attr.u32 = 9000;
    ASSERT_EQ(skf->createFile(h, nullptr, app, &attr), CosRet::OK);
    Bytes data(9000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    const uint8_t name = 'F';
    // The one-byte name 'F' matches the name put in attr, and 9000 bytes is the same figure given
    // to createFile.
    ASSERT_EQ(skf->writeFile(h, nullptr, app, 0, &name, 1, data.data(), data.size()), CosRet::OK);
    Bytes back(data.size());
    uint64_t capacity = back.size();
    // capacity goes in as the buffer size and comes back as the bytes read.
    ASSERT_EQ(skf->readFile(h, nullptr, app, 0, back.size(), &name, 1, back.data(), &capacity), CosRet::OK);
    EXPECT_EQ(back, data);

    uint16_t container = 0;
    // The container takes the same one-byte name and reports its id through container.
    ASSERT_EQ(skf->createContainer(h, nullptr, app, &name, 1, &container), CosRet::OK);
    const Bytes cert(700, 0x3C);
    ASSERT_EQ(skf->importCertificate(h, nullptr, app, container, 1, cert.data(), cert.size()), CosRet::OK);
    Bytes out(1024);
    uint64_t n = out.size();
    // The 1024-byte buffer is larger than the 700-byte certificate, so only the first n bytes are
    // compared.
    ASSERT_EQ(skf->exportCertificate(h, nullptr, app, container, 1, out.data(), &n), CosRet::OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), cert);
}

// Spaces in the row names become underscores, e.g. "usb envelope" becomes link_usb_envelope,
// keeping the generated test names to identifier characters.
INSTANTIATE_TEST_SUITE_P(EveryLink, KeyStoreLinks, ::testing::ValuesIn(kLinks), [](const auto &info) {
    std::string s = info.param.name;
    for (char &c : s)
        if (c == ' ')
            c = '_';
    return "link_" + s;
});

// The serial link with a channel cipher on the transport: SKS decrypts the
// request and encrypts its reply, SM4-CBC.
TEST(KeyStoreSerial, ExchangeRunsPlainAndEnciphered)
{
    // Built without the fixture, so this simulator has no 0x80/0xEE sink until it is registered
    // below.
    KeyStoreSim sim(KeyStoreLink::Serial);
    Connection c(sim, 116, 195, false);
    // The casts reach the concrete transport and member, whose cipher fields and exchange are used
    // directly.
    auto *serial = dynamic_cast<BaseAPIEx_SerialFPModule *>(c.transport());
    ASSERT_NE(serial, nullptr);
    auto *member = dynamic_cast<SKFAPI_SKFSerial *>(c.skf());
    ASSERT_NE(member, nullptr);
    const skf::Apdu challenge = skf::Apdu::expect(0x80, 0x50, 0, 0, 8);
    // The plain pass runs first; the keyed pass leaves the cipher switched on for the data-length
    // checks after the loop.
    for (bool keyed : {false, true}) {
        fpsim::Key16 key{}, iv{};
        for (int i = 0; i < 16; ++i) {
            key[i] = static_cast<uint8_t>(0x10 + i);
            iv[i] = static_cast<uint8_t>(0xA0 + i);
        }
        if (keyed) {
            // Buffers are allocated before the key and IV are copied into m_key and m_iv.
            ASSERT_EQ(serial->m_cryptParam.allocBuffers(), CosRet::OK);
            std::memcpy(serial->m_cryptParam.m_key, key.data(), 16);
            serial->m_cryptParam.m_keyLen = 16;
            std::memcpy(serial->m_cryptParam.m_iv, iv.data(), 16);
            serial->m_cryptParam.m_ivLen = 16;
            // Pointing m_curCryptParam at the filled parameters turns enciphering on at the host,
            // and setChannelKey gives the simulator the same key and IV so both ends agree.
            serial->m_curCryptParam = &serial->m_cryptParam;
            sim.serial().setChannelKey(key, iv);
        }
        uint8_t out[8];
        uint64_t n = sizeof out;
        uint16_t sw = 0;
        ASSERT_EQ(member->exchangeApdu(c.handle(), nullptr, challenge, out, &n, &sw), CosRet::OK) << keyed;
        EXPECT_EQ(Bytes(out, out + n), sim.engine().lastChallenge());
        // The counter is 0 after the plain pass and 1 after the keyed one, so only the keyed
        // challenge went enciphered.
        EXPECT_EQ(sim.serial().encryptedRequests(), keyed ? 1u : 0u);
    }
    // The keyed channel takes 16 bytes less data: the padding must fit LEN.
    Bytes data(65535);
    // Worked limit: the plain serial row takes 65535 - 7 = 65528 bytes and the keyed one 16 fewer,
    // 65512, so 65513 is refused.
    uint64_t n = 0;
    uint16_t sw = 0;
    sim.engine().on(0x80, 0xEE, [](const ApduCommand &) { return ApduAnswer{}; });
    EXPECT_EQ(member->exchangeApdu(c.handle(), nullptr, skf::Apdu::send(0x80, 0xEE, 0, 0, data.data(), 65512),
                                   nullptr, &n, &sw),
              CosRet::OK);
    EXPECT_EQ(member->exchangeApdu(c.handle(), nullptr, skf::Apdu::send(0x80, 0xEE, 0, 0, data.data(), 65513),
                                   nullptr, &n, &sw),
              CosRet::DATA_LEN_ERROR);
    // Switches the transport back to plain before the connection is destroyed at the end of scope.
    serial->m_curCryptParam = nullptr;
}

// ---- the radio-terminal key

std::vector<uint64_t> g_sleeps;
// A clock frozen at zero, so the transport's timing depends only on the sleeps it requests.
uint64_t zeroNow()
{
    return 0;
}
// Records each requested pause instead of waiting, so tests check the back-off at once.
void recordSleep(uint64_t ms)
{
    g_sleeps.push_back(ms);
}

class RadioTerminal : public ::testing::Test
{
protected:
    // g_sleeps is global, so it is cleared here before each test.
    void SetUp() override
    {
        g_sleeps.clear();
        // The row 114/188 matches the 7315 row of kLinks, here driven against the bare RTK.
        connection = std::make_unique<Connection>(rtk, 114, 188, true);
        dev = dynamic_cast<DevAPI_7315Tavrel *>(connection->dev());
        ASSERT_NE(dev, nullptr);
        auto *transport = dynamic_cast<BaseAPIEx_7315Tavrel *>(connection->transport());
        ASSERT_NE(transport, nullptr);
        // Set after the connection exists, so it governs every exchange the tests make.
        transport->setClock(BaseAPIEx_Clock{zeroNow, recordSleep});
    }

    // Sends raw bytes through the device object with a 16384-byte reply buffer and the same length
    // and empty-on-failure contract as the key-store helpers.
    CosRet send(const Bytes &request, Bytes &out)
    {
        out.assign(16384, 0);
        uint64_t n = out.size();
        const CosRet rc =
            dev->sendCommand(connection->handle(), nullptr, request.data(), request.size(), out.data(), &n);
        out.resize(rc == CosRet::OK ? n : 0);
        return rc;
    }

    // Declared before connection, so it is constructed first and destroyed last.
    RadioTerminalKey rtk;
    std::unique_ptr<Connection> connection;
    DevAPI_7315Tavrel *dev = nullptr;
};

TEST_F(RadioTerminal, EchoesThroughTheRealTransport)
{
    const Bytes request = {1, 2, 3, 4, 5};
    Bytes out;
    ASSERT_EQ(send(request, out), CosRet::OK);
    EXPECT_EQ(out, request);
    // A reply with no busy answer causes no pause.
    EXPECT_TRUE(g_sleeps.empty());
    ASSERT_EQ(rtk.framer().types().size(), 1u);
    // The framer saw exactly one frame, with this type pair.
    EXPECT_EQ(rtk.framer().types()[0], std::make_pair(uint8_t{0x70}, uint8_t{0x04}));
    // The variadic slot forwards.
    uint8_t reply[8];
    uint64_t n = sizeof reply;
    // Called through the DevAPI base pointer, with the length as a uint64_t.
    DevAPI *base = dev;
    ASSERT_EQ(
        base->sendCommand(connection->handle(), nullptr, request.data(), uint64_t{request.size()}, reply, &n),
        CosRet::OK);
    EXPECT_EQ(Bytes(reply, reply + n), request);
    // And the function interface reaches it.
    n = sizeof reply;
    // The function interface returns 0 for success where the object returns CosRet::OK.
    ASSERT_EQ(COSAPI_SendCommand(connection->context(), nullptr, request.data(), request.size(), reply, &n),
              0u);
    EXPECT_EQ(Bytes(reply, reply + n), request);
    // Preset to 7 so the check proves the call wrote 0.
    uint32_t mask = 7;
    EXPECT_EQ(dev->getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(dev->getDeviceInfo(connection->handle(), nullptr, 0x8, nullptr), CosRet::NOT_SUPPORTED);
}

// Two busy answers before the reply cost two pauses, growing 1 then 2, and the request still comes
// back whole.
TEST_F(RadioTerminal, BusyTwiceThenTheAnswerWithGrowingPauses)
{
    TavrelFramer::Script s;
    s.busy = 2;
    rtk.framer().script(s);
    Bytes out;
    ASSERT_EQ(send({9, 8, 7}, out), CosRet::OK);
    EXPECT_EQ(out, (Bytes{9, 8, 7}));
    EXPECT_EQ(g_sleeps, (std::vector<uint64_t>{1, 2}));
}

// The first reply belongs to another exchange: it is printed to stdout as hex and skipped, and the
// next reply is delivered.
TEST_F(RadioTerminal, ForeignReplyIsSkipped)
{
    TavrelFramer::Script s;
    s.foreignFirst = true;
    rtk.framer().script(s);
    Bytes out;
    testing::internal::CaptureStdout();
    const CosRet rc = send({0x42}, out);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, CosRet::OK);
    EXPECT_EQ(out, Bytes{0x42});
    EXPECT_EQ(printed, "invalid response: 58595a570102030405060708\n");
}

// A hundred busy answers end in DEV_TIMEOUT after 99 pauses, one between each pair of reads and
// none after the last.
TEST_F(RadioTerminal, HundredBusyReadsTimeOut)
{
    TavrelFramer::Script s;
    s.busy = 100;
    rtk.framer().script(s);
    Bytes out;
    EXPECT_EQ(send({1}, out), CosRet::DEV_TIMEOUT);
    EXPECT_EQ(g_sleeps.size(), 99u);
}

TEST_F(RadioTerminal, ReplyFaultsAndArguments)
{
    Bytes out;
    TavrelFramer::Script s;
    s.wrongChecksum = true;
    rtk.framer().script(s);
    EXPECT_EQ(send({1, 2}, out), CosRet::DEV_CHECKDATA_FAIL);
    // The script is reset between faults, so each call meets only the fault just set.
    s = {};
    s.wrongSequence = true;
    rtk.framer().script(s);
    EXPECT_EQ(send({1, 2}, out), CosRet::RECEIVE_DATA_INVALID);
    s = {};
    s.status = 6;
    rtk.framer().script(s);
    EXPECT_EQ(send({1, 2}, out), CosRet::UNKOWN);

    // An output buffer without a length pointer is refused before sending.
    const size_t sent = rtk.framer().sequences().size();
    uint8_t reply[4];
    EXPECT_EQ(dev->sendCommand(connection->handle(), nullptr, out.data(), 1, reply, nullptr),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(dev->sendCommand(connection->handle(), nullptr, nullptr, 1, reply, nullptr),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(rtk.framer().sequences().size(), sent);

    // A reply longer than the buffer: the length needed comes back.
    const Bytes five = {1, 2, 3, 4, 5};
    // Capacity 4 for a 5-byte echo: BUFFER_TOO_SMALL with the needed 5 in n.
    uint64_t n = 4;
    EXPECT_EQ(dev->sendCommand(connection->handle(), nullptr, five.data(), five.size(), reply, &n),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 5u);
    // No buffer: the length alone.
    n = 0;
    EXPECT_EQ(dev->sendCommand(connection->handle(), nullptr, five.data(), five.size(), nullptr, &n),
              CosRet::OK);
    EXPECT_EQ(n, 5u);
    // A length without bytes.
    EXPECT_EQ(dev->sendCommand(connection->handle(), nullptr, nullptr, 3, nullptr, &n), CosRet::ARGUMENTBAD);

    // Without a transport.
    DevAPI_7315Tavrel bare(nullptr);
    // sizeof path is 4, counting the terminating zero.
    const uint8_t path[] = "sim";
    EXPECT_EQ(bare.initdevice(nullptr, nullptr, path, sizeof path), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(bare.sendCommand(nullptr, nullptr, five.data(), five.size(), nullptr, &n),
              CosRet::BASEAPI_INVALID);
    EXPECT_EQ(bare.getSupportedDevInfo(nullptr), CosRet::ARGUMENTBAD);
}

TEST_F(RadioTerminal, RequestsFillOneUnitAtMost)
{
    Bytes out;
    // 8180 bytes go out as one request and echo back whole; one more byte is refused with
    // BUFFER_TOO_SMALL.
    const Bytes full(8180, 0x5A);
    ASSERT_EQ(send(full, out), CosRet::OK);
    EXPECT_EQ(out, full);
    EXPECT_EQ(send(Bytes(8181, 0x5A), out), CosRet::BUFFER_TOO_SMALL);
}

// Every operation its own number, taken from a counter of the object, never
// from the C library's generator.
TEST(TavrelSequences, OperationsInOneSecondCarryDifferentNumbers)
{
    KeyStoreSim sim(KeyStoreLink::Tavrel);
    Connection c(sim, 114, 188, true);
    auto *member = dynamic_cast<SKFAPI_7315Tavrel *>(c.skf());
    auto *dev = dynamic_cast<DevAPI_7315Tavrel *>(c.dev());
    ASSERT_NE(member, nullptr);
    ASSERT_NE(dev, nullptr);

    // Five draws after seeding with 7 form the reference; the generator is then reseeded and a
    // draw made between operations, so if any operation called rand the seen sequence would shift
    // away from expected.
    std::srand(7);
    std::vector<int> expected;
    for (int i = 0; i < 5; ++i)
        expected.push_back(std::rand());
    std::srand(7);
    std::vector<int> seen;
    const skf::Apdu challenge = skf::Apdu::expect(0x80, 0x50, 0, 0, 8);
    uint8_t out[16];
    uint64_t n = 0;
    uint16_t sw = 0;
    seen.push_back(std::rand());
    n = sizeof out;
    ASSERT_EQ(member->exchangeApdu(c.handle(), nullptr, challenge, out, &n, &sw), CosRet::OK);
    seen.push_back(std::rand());
    n = sizeof out;
    ASSERT_EQ(member->exchangeApdu(c.handle(), nullptr, challenge, out, &n, &sw), CosRet::OK);
    seen.push_back(std::rand());
    const Bytes raw = {0xDE, 0xAD, 0xBE, 0xEF, 0x07};
    n = sizeof out;
    ASSERT_EQ(dev->sendCommand(c.handle(), nullptr, raw.data(), raw.size(), out, &n), CosRet::OK);
    seen.push_back(std::rand());
    n = sizeof out;
    ASSERT_EQ(dev->sendCommand(c.handle(), nullptr, raw.data(), raw.size(), out, &n), CosRet::OK);
    seen.push_back(std::rand());
    EXPECT_EQ(seen, expected);

    // Four numbers, two from the member's exchanges and two from the device object's sends, and
    // each pair counts up by one.
    const std::vector<uint16_t> numbers = sim.tavrel().sequences();
    ASSERT_EQ(numbers.size(), 4u);
    EXPECT_NE(numbers[0], numbers[1]);
    EXPECT_NE(numbers[2], numbers[3]);
    EXPECT_EQ(numbers[1], static_cast<uint16_t>(numbers[0] + 1));
    EXPECT_EQ(numbers[3], static_cast<uint16_t>(numbers[2] + 1));

    // One operation, one number: its exchanges share the record.
    skf::Operation op = member->beginOperation();
    ASSERT_EQ(op.exchange(c.handle(), nullptr, challenge, true), CosRet::OK);
    ASSERT_EQ(op.exchange(c.handle(), nullptr, challenge, true), CosRet::OK);
    const std::vector<uint16_t> after = sim.tavrel().sequences();
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[4], op.sequence());
    EXPECT_EQ(after[5], op.sequence());
    EXPECT_EQ(op.sequence(), static_cast<uint16_t>(numbers[1] + 1));
}

// The 7315 member rides out a busy answer.
TEST(TavrelSequences, MemberExchangeRidesOutABusyAnswer)
{
    // A single busy answer from the simulator's 7315 framer, which the member waits out before
    // returning the challenge and 9000.
    KeyStoreSim sim(KeyStoreLink::Tavrel);
    Connection c(sim, 114, 188, true);
    auto *member = dynamic_cast<SKFAPI_7315Tavrel *>(c.skf());
    ASSERT_NE(member, nullptr);
    TavrelFramer::Script s;
    s.busy = 1;
    sim.tavrel().script(s);
    uint8_t out[8];
    uint64_t n = sizeof out;
    uint16_t sw = 0;
    ASSERT_EQ(member->exchangeApdu(c.handle(), nullptr, skf::Apdu::expect(0x80, 0x50, 0, 0, 8), out, &n, &sw),
              CosRet::OK);
    EXPECT_EQ(Bytes(out, out + n), sim.engine().lastChallenge());
    EXPECT_EQ(sw, 0x9000);
}

} // namespace
