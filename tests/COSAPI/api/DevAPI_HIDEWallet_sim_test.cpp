// The HID e-wallet's device object against the e-wallet simulator EW behind
// the device-row adapter: its own transport, protocol and parser run down to
// DeviceIo_SendCmd_Ex. The authority key is the committed test authority
// (tests/support/ewallet, made with the openssl CLI), set for each test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../support/ewallet/EWalletTestKeys.h"
#include "COSAPI.h"
#include "COSAPI_Inner.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "DevAPI_HIDEWallet.h"
#include "DeviceIo.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/ewallet/EWalletSim.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::deviceio::DeviceRow;
using fpsim::ewallet::EWalletConfig;
using fpsim::ewallet::EWalletRequest;
using fpsim::ewallet::EWalletSim;

// Bed and ThroughCosapi register the simulator's row under this device type, so
// DeviceIo_Connect_Ex on that row's element reaches the simulator.
constexpr uint32_t kDevType = 113; // a free registry row
// ThroughCosapi puts this in the enumeration element's cosType. Its connect callback ignores the
// COS type and always builds the instance with type 0.
constexpr uint32_t kElementCos = 186;
// The transport takes the reply channel less 0x40 as its encrypted channel: 0xE1 - 0x40 = 0xA1.
// The key tests check m_channelID and the channel of each encrypted request against that value.
constexpr uint8_t kChannelReply = 0xE1; // channel byte 0xA1

// The 1024-bit device key gives a 128-byte modulus, so the wrapped session key in 80 7A is 128
// bytes and fits the one-byte Lc as 0x80.
EWalletConfig config1024()
{
    EWalletConfig c;
    c.devicePrivateKeyPem = ewallet_fixture::k_device1024_pem;
    c.certificate.assign(std::begin(ewallet_fixture::k_device1024_signature),
                         std::end(ewallet_fixture::k_device1024_signature));
    c.channelReply = kChannelReply;
    return c;
}

// This config leaves channelReply at the simulator's default. It is only used where key setup is
// refused before any encrypted exchange happens.
EWalletConfig config2048()
{
    EWalletConfig c;
    c.devicePrivateKeyPem = ewallet_fixture::k_device2048_pem;
    c.certificate.assign(std::begin(ewallet_fixture::k_device2048_signature),
                         std::end(ewallet_fixture::k_device2048_signature));
    return c;
}

// Builds a fixed 32-byte key where byte i is 0xA0 XOR (i*13), cut to 8 bits. For example, i=1
// gives 0xAD and i=20 gives 0xA0^0x104, cut to 0xA4. Every call returns the same bytes, so tests
// compare against a fresh call.
Bytes sessionKey()
{
    Bytes k(32);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(0xA0 ^ (i * 13));
    return k;
}

// Takes the first n bytes, clamped to the message size, so a short message comes back whole
// instead of the iterator running past end().
Bytes head(const Bytes &m, size_t n)
{
    return Bytes(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(std::min(n, m.size())));
}

// The wallet on the bus, with the library's transport and device object
// made for the handle (so the transport can be looked at after the object
// has disconnected).
class Bed
{
public:
    // The order is required. The authority key is set globally before key setup can verify the
    // device certificate. The row must be registered before its element can be connected.
    // initdevice gets the path with its terminating NUL, because sizeof path counts it.
    explicit Bed(EWalletConfig config = config1024()) : sim(std::move(config)), row(sim, {"sim-ewallet-0"})
    {
        EXPECT_TRUE(sim.ready());
        EXPECT_EQ(DevAPI_HIDEWallet_SetAuthorityKey(ewallet_fixture::kAuthorityModulus,
                                                    sizeof ewallet_fixture::kAuthorityModulus),
                  CosRet::OK);
        EXPECT_EQ(row.registerAs(kDevType), 0u);
        const _deviceEnumElement e = row.element();
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
        const char path[] = "sim-ewallet-0";
        EXPECT_EQ(dev.initdevice(handle, nullptr, reinterpret_cast<const uint8_t *>(path), sizeof path),
                  CosRet::OK);
    }
    // The handle is null once a test has let uninitdevice close it, so the connection is not
    // closed twice. Resetting the authority key keeps one test's setting from reaching the next.
    ~Bed()
    {
        if (handle != nullptr)
            DeviceIo_DisConnect_Ex(handle, nullptr);
        DevAPI_HIDEWallet_ResetAuthorityKey();
    }
    CosRet setKey(const Bytes &key) { return dev.setCommCryptKey(handle, nullptr, key.data(), key.size()); }
    // The output buffer is 64 bytes larger than the input so an echoed reply fits. len goes in as
    // the buffer size and comes back as the reply length. On any failure out is emptied.
    CosRet pass(const Bytes &in, Bytes &out)
    {
        out.assign(in.size() + 64, 0);
        uint64_t len = out.size();
        const CosRet rc = dev.sendCommand(handle, nullptr, in.data(), in.size(), out.data(), &len);
        out.resize(rc == CosRet::OK ? len : 0);
        return rc;
    }
    // Reads the transport's key storage directly across the whole kBufferSize, not just m_keyLen
    // bytes, so a partial wipe would show. A null buffer counts as zero.
    bool keyBufferZero() const
    {
        const uint8_t *k = transport.m_cryptParam.m_key;
        for (uint64_t i = 0; k != nullptr && i < CmdCryptParam::kBufferSize; ++i)
            if (k[i] != 0)
                return false;
        return true;
    }
    std::vector<Bytes> messages() const
    {
        std::vector<Bytes> out;
        for (const EWalletRequest &r : sim.requests())
            out.push_back(r.message);
        return out;
    }

    // Declaration order is construction order. sim must exist before row, which takes it, and
    // transport before dev, which keeps its address.
    EWalletSim sim;
    DeviceRow row;
    void *handle = nullptr;
    BaseAPIEx_HIDEWallet transport;
    DevAPI_HIDEWallet dev{&transport};
};

} // namespace

// Key setup sends three plain commands on the plain channel 0xD0: 80 4A, 80 4E, then 80 7A
// carrying the wrapped key. After that the transport points m_curCryptParam at its own
// m_cryptParam.
TEST(EWalletKey, SetUpWrapsTheKeyAndEncryptsThePassThrough)
{
    Bed bed;
    const Bytes key = sessionKey();
    ASSERT_EQ(bed.setKey(key), CosRet::OK);
    const std::vector<EWalletRequest> setup = bed.sim.requests();
    ASSERT_EQ(setup.size(), 3u);
    EXPECT_EQ(setup[0].message, (Bytes{0x80, 0x4A, 0x00, 0x00, 0x00}));
    EXPECT_EQ(setup[1].message, (Bytes{0x80, 0x4E, 0x00, 0x00, 0x00}));
    // A 128-byte device modulus: a 128-byte wrapped key, Lc 0x80.
    EXPECT_EQ(head(setup[2].message, 5), (Bytes{0x80, 0x7A, 0x00, 0x00, 0x80}));
    EXPECT_EQ(setup[2].message.size(), 5u + 128u);
    for (const EWalletRequest &r : setup) {
        EXPECT_FALSE(r.encrypted);
        EXPECT_EQ(r.channel, 0xD0);
    }
    ASSERT_TRUE(bed.sim.sessionKey().has_value());
    EXPECT_EQ(*bed.sim.sessionKey(), key);
    EXPECT_EQ(bed.transport.m_curCryptParam, &bed.transport.m_cryptParam);
    EXPECT_EQ(bed.transport.m_cryptParam.m_channelID, kChannelReply - 0x40);
    EXPECT_EQ(bed.transport.m_cryptParam.m_algID, 2u);
    EXPECT_EQ(bed.transport.m_cryptParam.m_mode, 2u);
    EXPECT_EQ(bed.transport.m_cryptParam.m_ivLen, 16u);

    // Clearing the records leaves only the pass-through in requests().
    bed.sim.clearRecords();
    const Bytes raw = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    Bytes out;
    ASSERT_EQ(bed.pass(raw, out), CosRet::OK);
    EXPECT_EQ(out, raw); // echoed back under the session key
    ASSERT_EQ(bed.sim.requests().size(), 1u);
    EXPECT_TRUE(bed.sim.requests()[0].encrypted);
    EXPECT_EQ(bed.sim.requests()[0].channel, kChannelReply - 0x40);
    EXPECT_EQ(bed.sim.requests()[0].message, raw);
    EXPECT_EQ(bed.sim.badBodies(), 0u);

    // The output convention of the pass-through.
    uint64_t len = 0;
    // With a null output buffer, len comes back as the reply size (7 here) and the call still
    // succeeds. A 3-byte buffer gets BUFFER_TOO_SMALL. Null input with a nonzero length gets
    // BASEAPI_INVALID.
    EXPECT_EQ(bed.dev.sendCommand(bed.handle, nullptr, raw.data(), raw.size(), nullptr, &len), CosRet::OK);
    EXPECT_EQ(len, raw.size());
    Bytes small(3);
    len = small.size();
    EXPECT_EQ(bed.dev.sendCommand(bed.handle, nullptr, raw.data(), raw.size(), small.data(), &len),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(bed.dev.sendCommand(bed.handle, nullptr, nullptr, 4, small.data(), &len),
              CosRet::BASEAPI_INVALID);
}

TEST(EWalletKey, RefusedCertificateLeavesTheChannelAsItWas)
{
    Bed bed;
    // The first fault flag makes the device's certificate fail verification. Setup stops after 80
    // 4A and 80 4E and returns CRYPTO_FAIL, with nothing switched.
    bed.sim.setFaults({true, false, false});
    EXPECT_EQ(bed.setKey(sessionKey()), CosRet::CRYPTO_FAIL);
    EXPECT_EQ(bed.sim.requests().size(), 2u); // no 80 7A
    EXPECT_EQ(bed.transport.m_curCryptParam, nullptr);
    EXPECT_FALSE(bed.sim.sessionKey().has_value());

    // On an encrypted channel the same refusal keeps the session running.
    bed.sim.setFaults({});
    ASSERT_EQ(bed.setKey(sessionKey()), CosRet::OK);
    bed.sim.setFaults({true, false, false});
    Bytes other = sessionKey();
    other[0] ^= 0xFF;
    // A second setup that fails keeps the current m_cryptParam and the simulator's old key, so the
    // pass-through below still works encrypted.
    EXPECT_EQ(bed.setKey(other), CosRet::CRYPTO_FAIL);
    EXPECT_EQ(bed.transport.m_curCryptParam, &bed.transport.m_cryptParam);
    Bytes out;
    ASSERT_EQ(bed.pass({1, 2, 3}, out), CosRet::OK);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    EXPECT_TRUE(bed.sim.requests().back().encrypted);

    // Another authority than the one that signed the device key.
    DevAPI_HIDEWallet_ResetAuthorityKey();
    bed.sim.setFaults({});
    // After the reset the default authority is in force, and it did not sign the test device key.
    // Verification fails, and the simulator still holds the first session key.
    EXPECT_EQ(bed.setKey(other), CosRet::CRYPTO_FAIL);
    EXPECT_EQ(*bed.sim.sessionKey(), sessionKey());
}

TEST(EWalletKey, KeyLengthsAndDeviceKeysTheOneByteFieldsCannotCarry)
{
    {
        Bed bed;
        // Every length here (1, 16, 31, 33 and 128) is refused with DATA_LEN_ERROR before any
        // command goes out.
        for (size_t n : {1u, 16u, 31u, 33u, 128u}) {
            SCOPED_TRACE(n);
            EXPECT_EQ(bed.setKey(Bytes(n, 0x42)), CosRet::DATA_LEN_ERROR);
        }
        EXPECT_TRUE(bed.sim.requests().empty());
    }
    {
        // A 2048-bit device key verifies, but its 256-byte RSA result does
        // not fit Lc: refused, no 80 7A.
        Bed bed(config2048());
        // 80 4A and 80 4E were sent, then the 256-byte result is refused before 80 7A, and the
        // channel stays plain.
        EXPECT_EQ(bed.setKey(sessionKey()), CosRet::RECEIVE_DATA_INVALID);
        EXPECT_EQ(bed.sim.requests().size(), 2u);
        EXPECT_EQ(bed.transport.m_curCryptParam, nullptr);
    }
}

// A device modulus answer longer than the 256 bytes a key block can be
// wrapped with is refused after 80 4A: nothing more is sent, the channel
// stays as it was, whatever the length (up to the exchange's own limit).
TEST(EWalletKey, ModulusRepliesAboveTwoHundredFiftySixBytesAreRefused)
{
    // Every length from 257 up is refused the same way right after 80 4A. Then clearing the fault
    // proves the device object kept no broken state and can still set up the channel.
    for (size_t length : {257u, 300u, 4000u, 65000u}) {
        SCOPED_TRACE(length);
        Bed bed;
        EWalletSim::Faults faults;
        faults.modulusReplyLength = length;
        bed.sim.setFaults(faults);
        EXPECT_EQ(bed.setKey(sessionKey()), CosRet::RECEIVE_DATA_INVALID);
        ASSERT_EQ(bed.sim.requests().size(), 1u) << "no 80 4E, no 80 7A";
        EXPECT_EQ(bed.sim.requests()[0].message, (Bytes{0x80, 0x4A, 0x00, 0x00, 0x00}));
        EXPECT_EQ(bed.transport.m_curCryptParam, nullptr);
        EXPECT_FALSE(bed.sim.sessionKey().has_value());
        // The same device with its modulus as it is sets the channel up.
        bed.sim.setFaults({});
        EXPECT_EQ(bed.setKey(sessionKey()), CosRet::OK);
    }
}

TEST(EWalletKey, EndingTheChannelSendsSevenBAndWipesTheKey)
{
    Bed bed;
    // With no key set: 80 7B all the same, channel plain.
    ASSERT_EQ(bed.dev.setCommCryptKey(bed.handle, nullptr, nullptr, 0), CosRet::OK);
    // Ending the channel sends 80 7B even when no key was ever set.
    ASSERT_EQ(bed.messages().size(), 1u);
    EXPECT_EQ(bed.messages()[0], (Bytes{0x80, 0x7B, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bed.transport.m_curCryptParam, nullptr);

    ASSERT_EQ(bed.setKey(sessionKey()), CosRet::OK);
    EXPECT_FALSE(bed.keyBufferZero());
    bed.sim.clearRecords();
    const Bytes key = sessionKey();
    // A non-null key with length 0 also ends the channel, so the length decides, not the pointer.
    // 80 7B goes out plain, the key buffer is wiped and m_keyLen drops to 0.
    ASSERT_EQ(bed.dev.setCommCryptKey(bed.handle, nullptr, key.data(), 0), CosRet::OK);
    ASSERT_EQ(bed.sim.requests().size(), 1u);
    EXPECT_FALSE(bed.sim.requests()[0].encrypted);
    EXPECT_EQ(bed.transport.m_curCryptParam, nullptr);
    EXPECT_TRUE(bed.keyBufferZero());
    EXPECT_EQ(bed.transport.m_cryptParam.m_keyLen, 0u);
    EXPECT_FALSE(bed.sim.sessionKey().has_value());
    // Plain again.
    Bytes out;
    ASSERT_EQ(bed.pass({9, 8, 7}, out), CosRet::OK);
    EXPECT_FALSE(bed.sim.requests().back().encrypted);
}

TEST(EWalletKey, UninitdeviceEndsTheChannelThenDisconnects)
{
    Bed bed;
    ASSERT_EQ(bed.setKey(sessionKey()), CosRet::OK);
    bed.sim.clearRecords();
    bed.row.clearCalls();
    // uninitdevice sends 80 7B first and then closes the handle, so the handle is nulled here and
    // the destructor does not disconnect it again.
    ASSERT_EQ(bed.dev.uninitdevice(bed.handle, nullptr), CosRet::OK);
    bed.handle = nullptr; // closed by the object
    ASSERT_EQ(bed.sim.requests().size(), 1u);
    EXPECT_EQ(bed.sim.requests()[0].message, (Bytes{0x80, 0x7B, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(bed.sim.requests()[0].encrypted);
    EXPECT_EQ(bed.transport.m_curCryptParam, nullptr);
    EXPECT_TRUE(bed.keyBufferZero());
    EXPECT_FALSE(bed.sim.sessionKey().has_value());
}

TEST(EWalletKey, RefusingSevenBKeepsTheDeviceConnected)
{
    Bed bed;
    ASSERT_EQ(bed.setKey(sessionKey()), CosRet::OK);
    // With the row made to fail the next exchange, uninitdevice returns an error. The encryption
    // settings and the connection both stay, and the next pass-through is still encrypted.
    bed.row.injectCode(0x80000003);
    EXPECT_NE(bed.dev.uninitdevice(bed.handle, nullptr), CosRet::OK);
    EXPECT_EQ(bed.transport.m_curCryptParam, &bed.transport.m_cryptParam);
    // Still connected and encrypted.
    Bytes out;
    ASSERT_EQ(bed.pass({5, 5}, out), CosRet::OK);
    EXPECT_TRUE(bed.sim.requests().back().encrypted);
}

TEST(EWalletChannel, RefusedChannelByteSwitchesToC0AndRepeatsOnce)
{
    Bed bed;
    // The plain channel starts at 0xD0.
    EXPECT_EQ(bed.transport.plainChannelID(), 0xD0);
    // After one refusal the transport moves to 0xC0 and repeats the command once. The refused
    // attempt is only counted in refusedChannels, not recorded as a request, and 0xC0 stays in use
    // afterwards.
    bed.sim.refuseChannelOnce();
    Bytes out;
    ASSERT_EQ(bed.pass({0x01, 0x02}, out), CosRet::OK);
    EXPECT_EQ(out, (Bytes{0x01, 0x02}));
    EXPECT_EQ(bed.sim.refusedChannels(), 1u);
    ASSERT_EQ(bed.sim.requests().size(), 1u);
    EXPECT_EQ(bed.sim.requests()[0].channel, 0xC0);
    EXPECT_EQ(bed.transport.plainChannelID(), 0xC0);
}

TEST(EWalletChannel, SpoiledEncryptedRepliesAreRefused)
{
    const struct {
        const char *name;
        EWalletSim::Faults faults;
    } rows[] = {{"wrong padding byte", {false, true, false}}, {"length past the body", {false, false, true}}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Bed bed;
        ASSERT_EQ(bed.setKey(sessionKey()), CosRet::OK);
        bed.sim.setFaults(row.faults);
        Bytes out;
        EXPECT_EQ(bed.pass({0x10, 0x20, 0x30}, out), CosRet::RECEIVE_DATA_INVALID);
        // The next exchange is sound again.
        ASSERT_EQ(bed.pass({0x10, 0x20, 0x30}, out), CosRet::OK);
        EXPECT_EQ(out, (Bytes{0x10, 0x20, 0x30}));
    }
}

TEST(EWalletObject, DefaultsAndChecks)
{
    BaseAPIEx_HIDEWallet transport;
    DevAPI_HIDEWallet dev(&transport);
    // Starting the mask at 7 shows that getSupportedDevInfo overwrites it with 0, meaning no info
    // bits are offered.
    uint32_t mask = 7;
    EXPECT_EQ(dev.getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(dev.getSupportedDevInfo(nullptr), CosRet::ARGUMENTBAD);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(dev.getDeviceInfo(nullptr, nullptr, 0, &info), CosRet::NOT_SUPPORTED);
    // Without a parser, setCommCryptKey fails with RECVPARSER_INVALID. Without a transport it
    // fails with BASEAPI_INVALID, and so does initdevice. Both fail before any handle is used.
    dev.dropParser();
    EXPECT_EQ(dev.setCommCryptKey(nullptr, nullptr, nullptr, 0), CosRet::RECVPARSER_INVALID);
    DevAPI_HIDEWallet detached(nullptr);
    EXPECT_EQ(detached.setCommCryptKey(nullptr, nullptr, nullptr, 0), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(detached.initdevice(nullptr, nullptr, nullptr, 0), CosRet::BASEAPI_INVALID);

    // The authority key setting.
    uint8_t modulus[1024];
    // A 10-byte buffer is too small. len comes back as the 128 bytes the default authority modulus
    // needs.
    uint64_t len = 10;
    EXPECT_EQ(DevAPI_HIDEWallet_GetAuthorityKey(modulus, &len), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    const Bytes longer(256, 0xC3);
    EXPECT_EQ(DevAPI_HIDEWallet_SetAuthorityKey(longer.data(), longer.size()), CosRet::OK);
    len = sizeof modulus;
    ASSERT_EQ(DevAPI_HIDEWallet_GetAuthorityKey(modulus, &len), CosRet::OK);
    EXPECT_EQ(Bytes(modulus, modulus + len), longer);
    // Lengths of 0, 100, 129 and 1152 are refused. The 256-byte modulus set just before stays,
    // until the reset brings back the 128-byte default.
    for (uint64_t bad : {0u, 100u, 129u, 1152u})
        EXPECT_EQ(DevAPI_HIDEWallet_SetAuthorityKey(modulus, bad), CosRet::ARGUMENTBAD);
    DevAPI_HIDEWallet_ResetAuthorityKey();
    len = sizeof modulus;
    ASSERT_EQ(DevAPI_HIDEWallet_GetAuthorityKey(modulus, &len), CosRet::OK);
    EXPECT_EQ(len, 128u);
}

TEST(EWalletObject, ThroughCosapi)
{
    EWalletSim sim(config1024());
    DeviceRow row(sim, {"sim-ewallet-1"});
    ASSERT_EQ(row.registerAs(kDevType), 0u);
    ASSERT_EQ(DevAPI_HIDEWallet_SetAuthorityKey(ewallet_fixture::kAuthorityModulus,
                                                sizeof ewallet_fixture::kAuthorityModulus),
              CosRet::OK);
    // The element is the same kind the public enumeration returns, so connecting goes through
    // COSAPI_Inner_Connect. The COSAPI_* calls return 0 for success.
    _COSAPI_ENUM_ELEMENT e{};
    e.cosType = kElementCos;
    std::strcpy(e.path, "sim-ewallet-1");
    _COSAPIContext *ctx = nullptr;
    ASSERT_EQ(COSAPI_Inner_Connect(
                  &e, nullptr,
                  [](void *handle, _COSAPI_COSTYPE, COSInstance **out) {
                      return COSFactory::getCOSInstance(handle, 0, out);
                  },
                  &ctx),
              CosRet::OK);
    const Bytes key = sessionKey();
    EXPECT_EQ(COSAPI_SetCommCryptKey(ctx, nullptr, key.data(), key.size()), 0u);
    const Bytes raw = {0xAB, 0xCD};
    Bytes out(8);
    uint64_t len = out.size();
    EXPECT_EQ(COSAPI_SendCommand(ctx, nullptr, raw.data(), raw.size(), out.data(), &len), 0u);
    EXPECT_EQ(len, 2u);
    EXPECT_TRUE(sim.requests().back().encrypted);
    // Disconnecting through the context ends the channel with a plain 80 7B, which clears the
    // simulator's session key.
    EXPECT_EQ(COSAPI_DisConnect(ctx, nullptr), 0u);
    EXPECT_FALSE(sim.sessionKey().has_value());
    EXPECT_EQ(sim.requests().back().message, (Bytes{0x80, 0x7B, 0x00, 0x00, 0x00}));
    // With no Bed here, the authority key has to be reset by hand.
    DevAPI_HIDEWallet_ResetAuthorityKey();
}
