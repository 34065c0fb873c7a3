// The e-wallet simulator EW: the HID e-wallet as its transport reaches it
// through DeviceRow, written without the library's headers. Reports come from
// the simulators' one HID report framer with "VRQL" tags; the byte after the
// tag is the channel byte: D0 or C0 on the plain channel, the session's
// channel byte while a session key is set.
//
// Short APDUs (CLA INS P1 P2 [Lc data] [Le]):
//   80 4A  its RSA modulus (the device key of the configuration)
//   80 4E  the certificate: the authority's PKCS #1 v1.5 SHA-256 signature
//          over that modulus, made with the openssl CLI at fixture time
//   80 7A  Lc wrapped key: raw RSA decryption with its private key; the block
//          must read 00, 32, the 32-byte key, then BB to the end (else 6A 80);
//          the key becomes the session key; answers `channelReply` (the
//          host's channel byte is that less 0x40)
//   80 7B  drops the session key
// Anything else is echoed (pass-through). Answers end in SW1 SW2.
//
// A request on the session's channel byte is a body (2-byte length, data,
// padding bytes equal to their count) under AES-256-CBC with the session
// key and a zero IV, and is answered in the same form. A body that does not
// check is counted and answered plain with 69 88.
//
// On demand (`refuseChannelOnce`) the next request is answered with one
// report whose channel byte is BF, which makes the host switch its plain
// channel byte and send the request again. Faults: a certificate with one
// byte flipped, the next encrypted answer with a wrong padding byte or with
// a length past its body, a modulus answer longer than the modulus.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fpsim/DeviceSimulator.h"
#include "fpsim/keystore/LinkFramers.h"

namespace fpsim::ewallet
{

using Bytes = std::vector<uint8_t>;

struct EWalletConfig {
    std::string devicePrivateKeyPem; // its RSA key pair
    Bytes certificate;               // answer to 80 4E
    uint8_t channelReply = 0xE1;     // first byte of the 80 7A answer
};

struct EWalletRequest {
    uint8_t channel = 0;
    bool encrypted = false;
    Bytes message; // as the wallet read it (decrypted)
};

class EWalletSim : public DeviceSimulator
{
public:
    struct Faults {
        bool badCertificate = false; // until cleared
        bool wrongPadding = false;   // next encrypted answer
        bool lengthPastBody = false; // next encrypted answer
        // 80 4A answers this many bytes, the modulus behind leading zero
        // bytes (0, or a length not above the modulus': the modulus as it is).
        size_t modulusReplyLength = 0; // until cleared
    };

    explicit EWalletSim(EWalletConfig config);
    ~EWalletSim() override;
    EWalletSim(const EWalletSim &) = delete;
    EWalletSim &operator=(const EWalletSim &) = delete;

    // False when the configured key could not be read.
    bool ready() const { return m_key != nullptr; }

    DeviceAnswer exchange(const DeviceCall &call) override;

    void refuseChannelOnce();
    void setFaults(const Faults &faults);

    Bytes modulus() const { return m_modulus; }
    std::optional<Bytes> sessionKey() const;
    std::vector<EWalletRequest> requests() const;
    unsigned refusedChannels() const;
    unsigned badBodies() const;
    void clearRecords();

    // Session-channel bodies as this wallet builds and reads them.
    static Bytes encryptBody(const Bytes &key, const Bytes &plain);
    static std::optional<Bytes> decryptBody(const Bytes &key, const Bytes &body);

private:
    Bytes answer(const Bytes &message);
    Bytes apdu(const Bytes &message);
    std::optional<Bytes> unwrapKey(const Bytes &wrapped) const;

    mutable std::mutex m_mutex;
    EWalletConfig m_config;
    void *m_key = nullptr; // EVP_PKEY
    Bytes m_modulus;
    keystore::HidReportFramer m_framer;
    std::optional<Bytes> m_session;
    uint8_t m_channel = 0;
    bool m_refuseNext = false;
    Faults m_faults;
    std::vector<EWalletRequest> m_requests;
    unsigned m_refused = 0;
    unsigned m_badBodies = 0;
};

} // namespace fpsim::ewallet
