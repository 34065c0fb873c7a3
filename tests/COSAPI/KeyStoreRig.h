// The key-store simulator SKS as the cryptographic tests use it: the rows of
// the five links, byte helpers for building commands, a host-side SM4-ECB,
// and a rig holding SKS with application 1 (containers 1 and 2) and the user
// PIN, reached over a real connection with the PIN verified.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "KeyStoreAPIs.h"
#include "KeyStoreConnection.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreSecurity.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace keystore_test
{

using RigBytes = std::vector<uint8_t>;

struct LinkCase {
    const char *name;
    fpsim::keystore::KeyStoreLink link;
    uint32_t devType;
    uint32_t cosType;
    bool viaConnect;
    uint64_t maxData = 0; // largest case-3 data field on a plain channel, where a test needs it
};

inline const LinkCase kUKey = {"usb", fpsim::keystore::KeyStoreLink::UsbEnvelope, 105, 169, true};
inline const LinkCase kUartUKey = {"cascade", fpsim::keystore::KeyStoreLink::UsbCascade, 115, 193, true};
inline const LinkCase kLinks[] = {
    kUKey,
    kUartUKey,
    {"hid", fpsim::keystore::KeyStoreLink::Hid, 113, 140, false},
    {"serial", fpsim::keystore::KeyStoreLink::Serial, 116, 195, false},
    {"tavrel", fpsim::keystore::KeyStoreLink::Tavrel, 114, 188, true},
};

inline const RigBytes kPin = {'1', '2', '3', '4', '5', '6'};
constexpr uint16_t kApp = 1;

inline RigBytes hex(const char *s)
{
    RigBytes out;
    for (; s[0] != 0 && s[1] != 0; s += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    return out;
}

inline RigBytes cat(std::initializer_list<RigBytes> parts)
{
    RigBytes out;
    for (const RigBytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline RigBytes text(const char *s)
{
    return RigBytes(s, s + std::strlen(s));
}

inline RigBytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// A CLA 80 command with P1 = P2 = 0 and an extended Lc.
inline RigBytes apduBytes(uint8_t ins, const RigBytes &data)
{
    RigBytes m = {
        0x80, ins, 0, 0, 0, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// SM4-ECB without padding on the host; empty when OpenSSL refuses (the data
// not a multiple of 16 bytes).
inline RigBytes sm4EcbRaw(const RigBytes &key, const RigBytes &data, bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    RigBytes out(data.size() + 16);
    int n = 0, tail = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return {};
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

inline uint64_t noSleepNow()
{
    return 0;
}
inline void noSleep(uint64_t) {}

// SKS on one link holding application 1 with containers "C1" and "C2" and
// the user PIN kPin, the cryptographic core installed, a connection made and
// the user PIN verified through it; the engine's records are cleared after.
class KeyStoreRig
{
public:
    void start(const LinkCase &link)
    {
        using fpsim::keystore::KeyStoreSecurity;
        sim = std::make_unique<fpsim::keystore::KeyStoreSim>(link.link);
        security.install(sim->engine());
        crypto = std::make_unique<fpsim::keystore::KeyStoreCrypto>(sim->engine(), sim->objects(), &security);
        RigBytes description(80, 0);
        std::memcpy(description.data(), "APP1", 4);
        ASSERT_EQ(sim->engine().answer(apduBytes(0x20, description)), (RigBytes{0x90, 0x00}));
        for (const char *name : {"C1", "C2"}) {
            RigBytes data = {0, kApp};
            data.insert(data.end(), name, name + 2);
            sim->engine().answer(apduBytes(0x40, data));
        }
        security.setPin(kApp, KeyStoreSecurity::kUserPin, kPin);
        connection = std::make_unique<Connection>(*sim, link.devType, link.cosType, link.viaConnect);
        ASSERT_NE(connection->skf(), nullptr);
        if (auto *tavrel = dynamic_cast<BaseAPIEx_7315Tavrel *>(connection->transport()))
            tavrel->setClock(BaseAPIEx_Clock{noSleepNow, noSleep});
        ASSERT_EQ(connection->skf()->verifyPin(connection->handle(), nullptr, KeyStoreSecurity::kUserPin,
                                               kApp, kPin.data(), kPin.size()),
                  CosRet::OK);
        sim->engine().clearRecords();
    }
    // The connection first, then the core, then the simulator.
    void stop()
    {
        connection.reset();
        crypto.reset();
        sim.reset();
    }

    SKFAPI *skf() const { return connection->skf(); }
    void *h() const { return connection->handle(); }
    size_t apduCount() const { return sim->engine().apdus().size(); }

    std::unique_ptr<fpsim::keystore::KeyStoreSim> sim;
    fpsim::keystore::KeyStoreSecurity security;
    std::unique_ptr<fpsim::keystore::KeyStoreCrypto> crypto;
    std::unique_ptr<Connection> connection;
};

} // namespace keystore_test
