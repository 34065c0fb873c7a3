// The five key-store members. Each is one instance of SKFAPI_Member, which
// derives from SKFAPI directly, keeps the connection's transport (borrowed:
// the connection's instance deletes it) and owns a RecvParser_SKF as the mark
// that it was built completely. They differ only in their row of the
// link-policy table (SKFLink.h); every operation runs the one common
// sequence of skf::Operation over that row.
//
// The device operations of the later key-store layers answer, after the
// transport and parser checks, NOT_SUPPORTED until they are built. A
// cryptographic operation is filled as
//     { skf::CryptoFrame f = cryptoFrame(); return skf::genECCKeyPair(f, h, c, ...); }
// with the operation's descriptor built in its own source (SKFCrypto.h).
#pragma once
#include <cstdint>
#include <type_traits>

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "CmdProtocal_7315Tavrel.h"
#include "RecvParser_SKF.h"
#include "SKFAPI.h"
#include "SKFAgreement.h"
#include "SKFCrypto.h"
#include "SKFEcc.h"
#include "SKFDeviceOps.h"
#include "SKFLink.h"
#include "SKFObjects.h"
#include "SKFRsa.h"
#include "SKFSymmetric.h"

namespace skf
{

// Chooses at compile time the concrete transport class that SKFAPI_Member stores for each link.
// The primary template is declared but never defined. Naming SKFAPI_Member with a link that has no
// specialisation below therefore fails at the Transport alias instead of compiling with a wrong
// type. A new link needs an entry here as well as its row in the link-policy table.
template <Link L> struct LinkTransport;
template <> struct LinkTransport<Link::UKey> {
    using type = BaseAPIEx_WBFKey;
};
// UartUKey holds the same transport class as UKey. The two instantiations differ only through
// row(), which is looked up with L, and not through the type they store.
template <> struct LinkTransport<Link::UartUKey> {
    using type = BaseAPIEx_WBFKey;
};
template <> struct LinkTransport<Link::HIDKey> {
    using type = BaseAPIEx_HIDKey;
};
template <> struct LinkTransport<Link::Serial> {
    using type = BaseAPIEx_SerialFPModule;
};
// Tavrel7315 is also the only link for which m_sequence takes a real sequence type. Every other
// specialisation here pairs with NoSequence.
template <> struct LinkTransport<Link::Tavrel7315> {
    using type = BaseAPIEx_7315Tavrel;
};

// Links whose frames carry no sequence number take 0 for every operation.
struct NoSequence {
    // For UKey, UartUKey, HIDKey and Serial this is the whole sequence. beginOperation calls
    // m_sequence.next() for every operation, and each one gets 0 whatever ran before.
    uint16_t next() { return 0; }
};

} // namespace skf

// One class serves all five links: L picks the row (row()), the transport type (Transport) and the
// sequence type (m_sequence), and all other code is shared. Each override does one of two things.
// Either it forwards its arguments alone to an skf helper, or it reaches the device through
// Operations opened by beginOperation, whether directly, through cryptoFrame, or through the
// callback inside member().
template <skf::Link L> class SKFAPI_Member : public SKFAPI
{
public:
    using Transport = typename skf::LinkTransport<L>::type;
    using Ctx = _cosDeviceContext;

    // `transport` may be null: the member then answers BASEAPI_INVALID.
    explicit SKFAPI_Member(Transport *transport);
    // Releases only the parser and never deletes m_transport. The connection that supplied the
    // transport has to outlive every use of this member and delete it itself.
    ~SKFAPI_Member() override;

    // Static and keyed only by L, so all objects of one instantiation share one row, and it can be
    // called without an object. beginOperation hands it to every Operation it opens.
    static const skf::LinkRow &row() { return skf::linkRow(L); }
    // Returns the stored pointer as it is, which is null when the member was built without a
    // transport. Ownership stays with the connection.
    Transport *transport() const { return m_transport; }
    // Const view of the owned parser, null after dropParser. Callers must not delete it, since the
    // destructor does.
    const RecvParser_SKF *parser() const { return m_recvParser; }
    // For tests: a member whose parser was never made.
    void dropParser();

    // The record and sequence number of one operation; every exchange of
    // the operation goes through it.
    skf::Operation beginOperation();
    // One cryptographic operation (SKFCrypto.h): the object and a fresh
    // operation; the operation fills a descriptor and calls run on it.
    skf::CryptoFrame cryptoFrame() { return {*this, beginOperation()}; }
    // One operation of one APDU: the reply's data under the output
    // convention (skf::deliver) once the status word mapped to 0; *sw (when
    // given) receives the status word whenever a reply came.
    CosRet exchangeApdu(void *handle, Ctx *context, const skf::Apdu &apdu, uint8_t *out, uint64_t *outLength,
                        uint16_t *sw);
    // One operation of one raw stream; the reply's bytes as above.
    CosRet exchangeRaw(void *handle, Ctx *context, const uint8_t *request, uint64_t length, uint8_t *out,
                       uint64_t *outLength);

    // Checks and lengths.
    CosRet checkSignType(uint8_t signType) override { return skf::checkSignType(signType); }
    // Pin types and padding types share checkZeroOrOne, so both accept exactly the same set of
    // values. Changing the rule for one of them means giving it its own helper here.
    CosRet checkPinType(uint8_t pinType) override { return skf::checkZeroOrOne(pinType); }
    CosRet checkPaddingType(uint8_t paddingType) override { return skf::checkZeroOrOne(paddingType); }
    // The check and length overrides pass only their own arguments to skf helpers and never read
    // m_transport or m_recvParser. They therefore answer the same on a member whose transport is
    // null or whose parser was dropped.
    CosRet checkHashAlg(uint32_t hashAlg) override { return skf::checkHashAlg(hashAlg); }
    // length is the helper's output pointer. This wrapper neither checks it for null nor writes
    // it, leaving both to skf::getAlgBlockLen.
    CosRet getAlgBlockLen(uint32_t alg, uint64_t *length) override
    {
        return skf::getAlgBlockLen(alg, length);
    }
    CosRet getAlgKeyLen(uint32_t alg, uint64_t *length) override { return skf::getAlgKeyLen(alg, length); }
    // The handle and context arguments are unnamed and dropped. encryptCmd receives member() and
    // the key material but not the caller's h and c, whereas doCmdMAC below forwards both.
    // noFraming is passed through untouched.
    CosRet encryptCmd(void *, Ctx *, uint32_t alg, const uint8_t *key, uint64_t keyLength, const uint8_t *iv,
                      uint64_t ivLength, const uint8_t *in, uint64_t inLength, uint8_t *out, uint64_t *outLength,
                      bool noFraming) override
    {
        return skf::encryptCmd(member(), alg, key, keyLength, iv, ivLength, in, inLength, out, outLength,
                               noFraming);
    }
    CosRet doCmdMAC(void *h, Ctx *c, uint32_t alg, const uint8_t *key, uint64_t keyLength, const uint8_t *command,
                    uint64_t commandLength, uint8_t *mac, uint64_t *macLength) override
    {
        // Forwards h and c alongside member(), so the skf helper gets both the callback that opens
        // operations and the caller's device handle.
        return skf::doCmdMAC(member(), h, c, alg, key, keyLength, command, commandLength, mac, macLength);
    }

    // Device operations.
    CosRet setLabel(void *h, Ctx *c, const uint8_t *label, uint64_t length) override
    {
        // Device operations hand over member() instead of a ready Operation, so the skf function
        // itself decides when to call the callback and open an operation. Each operation opened
        // that way calls beginOperation and so draws its own value from m_sequence.
        return skf::setLabel(member(), h, c, label, length);
    }
    CosRet getDevInfo(void *h, Ctx *c, _COSAPI_SKF_DevInfo *info) override
    {
        // The info pointer goes on to skf::getDevInfo without a null check here.
        return skf::getDevInfo(member(), h, c, info);
    }
    CosRet devAuth(void *h, Ctx *c, uint32_t alg, const uint8_t *cryptogram, uint64_t length) override
    {
        return skf::devAuth(member(), h, c, alg, cryptogram, length);
    }
    CosRet changeDevAuthKey(void *h, Ctx *c, uint32_t alg, const uint8_t *currentKey, uint64_t currentLength,
                            const uint8_t *newKey, uint64_t newLength) override
    {
        // The current and new keys each carry their own length, and alg is passed as well, which
        // changeDevAuthKey_Plain does not take.
        return skf::changeDevAuthKey(member(), h, c, alg, currentKey, currentLength, newKey, newLength);
    }
    // Provisioning only: sends the new device key in clear.
    CosRet changeDevAuthKey_Plain(void *h, Ctx *c, const uint8_t *data, uint64_t length) override
    {
        return skf::changeDevAuthKey_Plain(member(), h, c, data, length);
    }
    // out has no capacity argument of its own, so the caller's buffer has to be sized from count.
    // Nothing in this wrapper checks it.
    CosRet genRandom(void *h, Ctx *c, uint8_t *out, uint64_t count) override
    {
        return skf::genRandom(member(), h, c, out, count);
    }
    CosRet verifyPin(void *h, Ctx *c, uint8_t pinType, uint16_t appId, const uint8_t *pin,
                     uint64_t pinLength) override
    {
        // This wrapper does not call checkPinType. pinType and appId reach skf::verifyPin
        // unchanged, and any range check is that function's.
        return skf::verifyPin(member(), h, c, pinType, appId, pin, pinLength);
    }
    CosRet changePin(void *h, Ctx *c, uint8_t pinType, uint16_t appId, const uint8_t *oldPin, uint64_t oldLength,
                     const uint8_t *newPin, uint64_t newLength) override
    {
        return skf::changePin(member(), h, c, pinType, appId, oldPin, oldLength, newPin, newLength);
    }
    CosRet unlockPin(void *h, Ctx *c, uint16_t appId, const uint8_t *authPin, uint64_t authLength,
                     const uint8_t *newPin, uint64_t newLength) override
    {
        // unlockPin takes no pinType, unlike verifyPin, changePin and getPinInfo. authPin and
        // newPin each carry their own length.
        return skf::unlockPin(member(), h, c, appId, authPin, authLength, newPin, newLength);
    }
    CosRet getPinInfo(void *h, Ctx *c, uint8_t pinType, uint16_t appId, _COSAPI_SKF_PinInfo *info) override
    {
        return skf::getPinInfo(member(), h, c, pinType, appId, info);
    }
    CosRet clearSecureState(void *h, Ctx *c, uint16_t appId) override
    {
        // The application is identified by appId alone.
        return skf::clearSecureState(member(), h, c, appId);
    }
    // Applications, files, containers and certificates (SKFObjects.h).
    CosRet createApplication(void *h, Ctx *c, const Struct_cosAPPLICATIONINFO *info) override
    {
        // Object operations begin their Operation here and pass it by reference, so every exchange
        // skf::createApplication makes shares this one record and sequence number. The Operation
        // is a local and ends when the call returns, whatever the result.
        skf::Operation op = beginOperation();
        return skf::createApplication(op, h, c, info);
    }
    CosRet enumApplication(void *h, Ctx *c, uint8_t *out, uint64_t *length) override
    {
        skf::Operation op = beginOperation();
        // length is passed on as the pointer itself, so a null length reaches skf::enumApplication
        // without a check here.
        return skf::enumApplication(op, h, c, out, length);
    }
    CosRet deleteApplication(void *h, Ctx *c, const uint8_t *name, uint64_t length) override
    {
        skf::Operation op = beginOperation();
        return skf::deleteApplication(op, h, c, name, length);
    }
    CosRet openApplication(void *h, Ctx *c, const uint8_t *name, uint64_t length,
                           _COSAPI_SKF_AppOpenInfo *info) override
    {
        skf::Operation op = beginOperation();
        return skf::openApplication(op, h, c, name, length, info);
    }
    CosRet closeApplication(void *h, Ctx *c, uint16_t appId) override
    {
        skf::Operation op = beginOperation();
        // closeApplication names the application by appId, where openApplication and
        // deleteApplication name it by bytes and a length.
        return skf::closeApplication(op, h, c, appId);
    }
    CosRet createFile(void *h, Ctx *c, uint16_t appId, const _COSAPI_SKF_FileAttr *attr) override
    {
        skf::Operation op = beginOperation();
        return skf::createFile(op, h, c, appId, attr);
    }
    CosRet deleteFile(void *h, Ctx *c, uint16_t appId, const uint8_t *name, uint64_t length) override
    {
        skf::Operation op = beginOperation();
        return skf::deleteFile(op, h, c, appId, name, length);
    }
    CosRet enumFiles(void *h, Ctx *c, uint16_t appId, uint8_t *out, uint64_t *length) override
    {
        skf::Operation op = beginOperation();
        return skf::enumFiles(op, h, c, appId, out, length);
    }
    CosRet getFileInfo(void *h, Ctx *c, uint16_t appId, const uint8_t *name, uint64_t length,
                       _COSAPI_SKF_FileInfo *info) override
    {
        skf::Operation op = beginOperation();
        return skf::getFileInfo(op, h, c, appId, name, length, info);
    }
    CosRet readFile(void *h, Ctx *c, uint16_t appId, uint64_t offset, uint64_t readLength,
                    const uint8_t *name, uint64_t nameLength, uint8_t *out, uint64_t *outLength) override
    {
        skf::Operation op = beginOperation();
        // offset, readLength and outLength are all passed on unchanged. No sum or bound of offset
        // and readLength is computed here.
        return skf::readFile(op, h, c, appId, offset, readLength, name, nameLength, out, outLength);
    }
    CosRet writeFile(void *h, Ctx *c, uint16_t appId, uint64_t offset, const uint8_t *name,
                     uint64_t nameLength, const uint8_t *data, uint64_t dataLength) override
    {
        skf::Operation op = beginOperation();
        // Unlike readFile there is no output buffer. The data written is described by dataLength
        // alone.
        return skf::writeFile(op, h, c, appId, offset, name, nameLength, data, dataLength);
    }
    CosRet createContainer(void *h, Ctx *c, uint16_t appId, const uint8_t *name, uint64_t length,
                           uint16_t *containerId) override
    {
        skf::Operation op = beginOperation();
        // createContainer and openContainer run the same skf::createOrOpenContainer and differ
        // only in the byte passed here, 0x40 against 0x42 in openContainer. The two values must
        // stay distinct for the two calls to behave differently.
        return skf::createOrOpenContainer(op, h, c, 0x40, appId, name, length, containerId);
    }
    CosRet openContainer(void *h, Ctx *c, uint16_t appId, const uint8_t *name, uint64_t length,
                         uint16_t *containerId) override
    {
        skf::Operation op = beginOperation();
        return skf::createOrOpenContainer(op, h, c, 0x42, appId, name, length, containerId);
    }
    CosRet closeContainer(void *h, Ctx *c, uint16_t appId, uint16_t containerId) override
    {
        skf::Operation op = beginOperation();
        // closeContainer names the container by a 16-bit containerId, the same type
        // createContainer and openContainer take as an output pointer. deleteContainer and
        // getContainerInfo use the name instead.
        return skf::closeContainer(op, h, c, appId, containerId);
    }
    CosRet enumContainer(void *h, Ctx *c, uint16_t appId, uint8_t *out, uint64_t *length) override
    {
        skf::Operation op = beginOperation();
        return skf::enumContainer(op, h, c, appId, out, length);
    }
    CosRet deleteContainer(void *h, Ctx *c, uint16_t appId, const uint8_t *name, uint64_t length) override
    {
        skf::Operation op = beginOperation();
        return skf::deleteContainer(op, h, c, appId, name, length);
    }
    CosRet getContainerInfo(void *h, Ctx *c, uint16_t appId, const uint8_t *name, uint64_t length,
                            _COSAPI_SKF_ContainerInfo *info) override
    {
        skf::Operation op = beginOperation();
        return skf::getContainerInfo(op, h, c, appId, name, length, info);
    }
    CosRet importCertificate(void *h, Ctx *c, uint16_t appId, uint16_t containerId, uint8_t flag,
                             const uint8_t *cert, uint64_t length) override
    {
        skf::Operation op = beginOperation();
        // flag goes on unchecked here, as it does in exportCertificate.
        return skf::importCertificate(op, h, c, appId, containerId, flag, cert, length);
    }
    CosRet exportCertificate(void *h, Ctx *c, uint16_t appId, uint16_t containerId, uint8_t flag,
                             uint8_t *out, uint64_t *length) override
    {
        skf::Operation op = beginOperation();
        return skf::exportCertificate(op, h, c, appId, containerId, flag, out, length);
    }
    CosRet genECCKeyPair(void *h, Ctx *c, uint16_t appId, uint16_t containerId, uint32_t bits,
                         uint8_t *publicKey, uint64_t *publicKeyLength) override
    {
        // Cryptographic operations create the frame as a local, so its Operation opens here and
        // ends when the call returns. Each call gets a new Operation and a new sequence number.
        skf::CryptoFrame f = cryptoFrame();
        return skf::genECCKeyPair(f, h, c, appId, containerId, bits, publicKey, publicKeyLength);
    }
    CosRet importECCKeyPair(void *h, Ctx *c, uint16_t appId, uint16_t containerId, uint32_t version,
                            uint32_t symmAlg, uint32_t bits, const uint8_t *blob, uint64_t blobLength,
                            uint32_t publicKeyBits, const uint8_t *publicKey, uint64_t publicKeyLength,
                            const uint8_t *privateKey, uint64_t privateKeyLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::importECCKeyPair(f, h, c, appId, containerId, version, symmAlg, bits, blob, blobLength,
                                     publicKeyBits, publicKey, publicKeyLength, privateKey, privateKeyLength);
    }
    CosRet eccSignData(void *h, Ctx *c, uint16_t appId, uint16_t containerId, uint8_t signType,
                       const uint8_t *signerId, uint64_t signerIdLength, const uint8_t *data,
                       uint64_t dataLength, uint32_t *bits, uint8_t *signature,
                       uint64_t *signatureLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // signType is forwarded unchecked here, because checkSignType is a separate override this
        // wrapper does not call. bits is an output pointer here, unlike the input bits of
        // eccVerify.
        return skf::eccSignData(f, h, c, appId, containerId, signType, signerId, signerIdLength, data,
                                dataLength, bits, signature, signatureLength);
    }
    CosRet eccVerify(void *h, Ctx *c, uint32_t bits, const uint8_t *publicKey, uint64_t publicKeyLength,
                     const uint8_t *data, uint64_t dataLength, const uint8_t *signature,
                     uint64_t signatureLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::eccVerify(f, h, c, bits, publicKey, publicKeyLength, data, dataLength, signature,
                              signatureLength);
    }
    CosRet eccExportSessionKey(void *h, Ctx *c, uint16_t appId, uint16_t containerId, uint32_t alg,
                               const uint8_t *publicKey, uint64_t publicKeyLength, uint32_t publicKeyBits,
                               uint32_t *blobBits, uint8_t *out, uint64_t *outLength,
                               uint16_t *keyHandle) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // keyHandle is written through a pointer here but passed in by value to
        // eccExportSessionKeyEx.
        return skf::eccExportSessionKey(f, h, c, appId, containerId, alg, publicKey, publicKeyLength,
                                        publicKeyBits, blobBits, out, outLength, keyHandle);
    }
    CosRet eccExportSessionKeyEx(void *h, Ctx *c, uint16_t appId, uint16_t containerId, uint16_t keyHandle,
                                 uint32_t publicKeyBits, const uint8_t *publicKey, uint64_t publicKeyLength,
                                 uint32_t *blobBits, uint8_t *out, uint64_t *outLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::eccExportSessionKeyEx(f, h, c, appId, containerId, keyHandle, publicKeyBits, publicKey,
                                          publicKeyLength, blobBits, out, outLength);
    }
    CosRet extECCEncrypt(void *h, Ctx *c, uint32_t bits, const uint8_t *publicKey, uint64_t publicKeyLength,
                         const uint8_t *plain, uint64_t plainLength, uint32_t *blobBits, uint8_t *out,
                         uint64_t *outLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // The ext ECC calls carry no appId or containerId. The key bytes come in the arguments.
        return skf::extECCEncrypt(f, h, c, bits, publicKey, publicKeyLength, plain, plainLength, blobBits,
                                  out, outLength);
    }
    CosRet extECCDecrypt(void *h, Ctx *c, uint32_t bits, const uint8_t *privateKey, uint64_t privateKeyLength,
                         const uint8_t *cipherBlob, uint64_t cipherBlobLength, uint8_t *out,
                         uint64_t *outLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::extECCDecrypt(f, h, c, bits, privateKey, privateKeyLength, cipherBlob, cipherBlobLength,
                                  out, outLength);
    }
    CosRet extECCSign(void *h, Ctx *c, uint32_t bits, const uint8_t *privateKey, uint64_t privateKeyLength,
                      const uint8_t *data, uint64_t dataLength, uint8_t *signature,
                      uint64_t *signatureLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::extECCSign(f, h, c, bits, privateKey, privateKeyLength, data, dataLength, signature,
                               signatureLength);
    }
    CosRet generateAgreementDataWithECC(void *h, Ctx *c, uint16_t appId, uint16_t containerId, uint32_t alg,
                                        const uint8_t *id, uint64_t idLength, uint32_t *bits, uint8_t *key,
                                        uint64_t *keyLength, uint32_t *agreementHandle) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // agreementHandle is 32-bit and comes out through a pointer here. generateKeyWithECC takes
        // it back by value, so the caller keeps it between the two calls.
        return skf::generateAgreementDataWithECC(f, h, c, appId, containerId, alg, id, idLength, bits, key,
                                                 keyLength, agreementHandle);
    }
    CosRet generateAgreementDataAndKeyWithECC(void *h, Ctx *c, uint16_t appId, uint16_t containerId,
                                              uint32_t alg, uint32_t peerBits, const uint8_t *peerKey,
                                              uint64_t peerKeyLength, uint32_t peerTempBits,
                                              const uint8_t *peerTempKey, uint64_t peerTempKeyLength,
                                              const uint8_t *ownId, uint64_t ownIdLength, const uint8_t *peerId,
                                              uint64_t peerIdLength, uint32_t *bits, uint8_t *key,
                                              uint64_t *keyLength, uint16_t *keyHandle) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // This is the longest forward in the class. Argument order must match
        // skf::generateAgreementDataAndKeyWithECC exactly, because several neighbouring parameters
        // share types (peerBits and peerTempBits, the key and id pointers) and a swap would still
        // compile.
        return skf::generateAgreementDataAndKeyWithECC(f, h, c, appId, containerId, alg, peerBits, peerKey,
                                                       peerKeyLength, peerTempBits, peerTempKey,
                                                       peerTempKeyLength, ownId, ownIdLength, peerId,
                                                       peerIdLength, bits, key, keyLength, keyHandle);
    }
    CosRet generateKeyWithECC(void *h, Ctx *c, uint16_t appId, uint16_t containerId, uint32_t agreementHandle,
                              uint32_t peerBits, const uint8_t *peerKey, uint64_t peerKeyLength,
                              uint32_t peerTempBits, const uint8_t *peerTempKey, uint64_t peerTempKeyLength,
                              const uint8_t *peerId, uint64_t peerIdLength, uint16_t *keyHandle) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::generateKeyWithECC(f, h, c, appId, containerId, agreementHandle, peerBits, peerKey,
                                       peerKeyLength, peerTempBits, peerTempKey, peerTempKeyLength, peerId,
                                       peerIdLength, keyHandle);
    }
    CosRet exportPublicKey(void *h, Ctx *c, uint16_t appId, uint16_t containerId, uint8_t keyPairSelector,
                           uint8_t *eccFlag, uint32_t *bits, uint8_t *publicKey,
                           uint64_t *publicKeyLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // keyPairSelector is passed by value, while eccFlag, bits and publicKey are non-const
        // pointers handed on unchanged.
        return skf::exportPublicKey(f, h, c, appId, containerId, keyPairSelector, eccFlag, bits, publicKey,
                                    publicKeyLength);
    }
    // Session keys, symmetric ciphers, MACs and digests (SKFSymmetric.h).
    CosRet importSessionKey(void *h, Ctx *c, uint16_t app, uint16_t cont, uint32_t alg, uint8_t eccFlag,
                            uint32_t bits, const uint8_t *key, uint64_t keyLength,
                            uint16_t *keyHandle) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::importSessionKey(f, h, c, app, cont, alg, eccFlag, bits, key, keyLength, keyHandle);
    }
    CosRet importSymmKey(void *h, Ctx *c, uint16_t app, uint16_t cont, uint32_t alg, const uint8_t *key,
                         uint64_t keyLength, uint16_t *keyHandle) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::importSymmKey(f, h, c, app, cont, alg, key, keyLength, keyHandle);
    }
    CosRet setSymmKey(void *h, Ctx *c, uint16_t app, uint16_t cont, uint32_t alg, const uint8_t *key,
                      uint64_t keyLength, uint16_t *keyHandle) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // importSymmKey and setSymmKey forward identical argument lists to different skf
        // functions, so keep the call targets distinct when editing either.
        return skf::setSymmKey(f, h, c, app, cont, alg, key, keyLength, keyHandle);
    }
    CosRet encryptInit(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, uint32_t alg,
                       const uint8_t *iv, uint64_t ivLength, uint32_t padding, uint32_t feedbackBits) override
    {
        // Encrypt, decrypt and MAC share initStep and dataStep and differ only by the CryptoOp
        // tag. Init, single-shot, Update and Final are separate calls, each in a new Operation.
        // This class keeps no state between them, so app, cont and key are all that ties an Update
        // to its Init.
        return initStep(skf::CryptoOp::encryptInit, h, c, app, cont, key, alg, iv, ivLength, padding, feedbackBits);
    }
    CosRet encrypt(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, const uint8_t *in,
                   uint64_t inLength, uint8_t *out, uint64_t *outLength) override
    {
        return dataStep(skf::CryptoOp::encrypt, h, c, app, cont, key, in, inLength, out, outLength);
    }
    CosRet encryptUpdate(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, const uint8_t *in,
                         uint64_t inLength, uint8_t *out, uint64_t *outLength) override
    {
        return dataStep(skf::CryptoOp::encryptUpdate, h, c, app, cont, key, in, inLength, out, outLength);
    }
    CosRet encryptFinal(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, const uint8_t *in,
                        uint64_t inLength, uint8_t *out, uint64_t *outLength) override
    {
        // Final takes input and returns output, the same shape as encrypt and encryptUpdate, so
        // all four go through dataStep.
        return dataStep(skf::CryptoOp::encryptFinal, h, c, app, cont, key, in, inLength, out, outLength);
    }
    CosRet decryptInit(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, uint32_t alg,
                       const uint8_t *iv, uint64_t ivLength, uint32_t padding, uint32_t feedbackBits) override
    {
        return initStep(skf::CryptoOp::decryptInit, h, c, app, cont, key, alg, iv, ivLength, padding, feedbackBits);
    }
    CosRet decrypt(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, const uint8_t *in,
                   uint64_t inLength, uint8_t *out, uint64_t *outLength) override
    {
        return dataStep(skf::CryptoOp::decrypt, h, c, app, cont, key, in, inLength, out, outLength);
    }
    CosRet decryptUpdate(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, const uint8_t *in,
                         uint64_t inLength, uint8_t *out, uint64_t *outLength) override
    {
        return dataStep(skf::CryptoOp::decryptUpdate, h, c, app, cont, key, in, inLength, out, outLength);
    }
    CosRet decryptFinal(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, const uint8_t *in,
                        uint64_t inLength, uint8_t *out, uint64_t *outLength) override
    {
        return dataStep(skf::CryptoOp::decryptFinal, h, c, app, cont, key, in, inLength, out, outLength);
    }
    CosRet digestInit(void *h, Ctx *c, uint32_t hashAlg, uint32_t bits, const uint8_t *publicKey,
                      uint64_t publicKeyLength, const uint8_t *userId, uint64_t userIdLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // The digest calls carry no app, container or key handle, and digestUpdate carries no
        // hashAlg either. They use cryptoFrame directly rather than initStep or dataStep.
        return skf::digestInit(f, h, c, hashAlg, bits, publicKey, publicKeyLength, userId, userIdLength);
    }
    CosRet digest(void *h, Ctx *c, uint32_t hashAlg, const uint8_t *data, uint64_t dataLength, uint8_t *out,
                  uint64_t *outLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::digest(f, h, c, hashAlg, data, dataLength, out, outLength);
    }
    CosRet digestUpdate(void *h, Ctx *c, const uint8_t *data, uint64_t dataLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::digestUpdate(f, h, c, data, dataLength);
    }
    CosRet digestFinal(void *h, Ctx *c, uint32_t hashAlg, const uint8_t *data, uint64_t dataLength,
                       uint8_t *out, uint64_t *outLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::digestFinal(f, h, c, hashAlg, data, dataLength, out, outLength);
    }
    CosRet macInit(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, uint32_t alg,
                   const uint8_t *iv, uint64_t ivLength, uint32_t padding, uint32_t feedbackBits) override
    {
        return initStep(skf::CryptoOp::macInit, h, c, app, cont, key, alg, iv, ivLength, padding, feedbackBits);
    }
    CosRet mac(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, const uint8_t *in,
               uint64_t inLength, uint8_t *out, uint64_t *outLength) override
    {
        return dataStep(skf::CryptoOp::mac, h, c, app, cont, key, in, inLength, out, outLength);
    }
    CosRet macUpdate(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, const uint8_t *in,
                     uint64_t inLength) override
    {
        // macUpdate has no output parameters, so nullptr goes to symmetricData for out and
        // outLength. encryptUpdate and decryptUpdate pass real buffers instead.
        return dataStep(skf::CryptoOp::macUpdate, h, c, app, cont, key, in, inLength, nullptr, nullptr);
    }
    CosRet macFinal(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key, const uint8_t *in,
                    uint64_t inLength, uint8_t *out, uint64_t *outLength) override
    {
        return dataStep(skf::CryptoOp::macFinal, h, c, app, cont, key, in, inLength, out, outLength);
    }
    CosRet destroySessionKey(void *h, Ctx *c, uint16_t app, uint16_t cont, uint16_t key) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // Takes the same app, cont and key triple as the symmetric calls.
        return skf::destroySessionKey(f, h, c, app, cont, key);
    }
    CosRet genExtRSAKey(void *h, Ctx *c, uint16_t bits, _COSAPI_SKF_RSAPRIVATEKEYBLOB *key) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // RSA bits here are uint16_t against uint32_t for ECC, so an RSA size above 65535 cannot
        // be passed. key is a non-const blob pointer handed on unchanged.
        return skf::genExtRSAKey(f, h, c, bits, key);
    }
    CosRet genRSAKeyPair(void *h, Ctx *c, uint16_t app, uint16_t container, uint16_t bits, uint8_t *out,
                         uint64_t *outLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::genRSAKeyPair(f, h, c, app, container, bits, out, outLength);
    }
    CosRet importRSAKeyPair(void *h, Ctx *c, uint16_t app, uint16_t container, uint32_t symmAlg,
                            const uint8_t *wrappedKey, uint32_t wrappedLength, uint32_t bits,
                            const uint8_t *pair, uint32_t pairLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // wrappedLength and pairLength are 32-bit, while most lengths in this class are 64-bit.
        return skf::importRSAKeyPair(f, h, c, app, container, symmAlg, wrappedKey, wrappedLength, bits, pair,
                                     pairLength);
    }
    CosRet RSASignData(void *h, Ctx *c, uint16_t app, uint16_t container, uint8_t mode, uint32_t hashAlg,
                       const uint8_t *data, uint64_t dataLength, uint8_t *signature,
                       uint64_t *signatureLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // mode and hashAlg pass through unchecked here, because checkHashAlg is a separate
        // override this wrapper does not call.
        return skf::RSASignData(f, h, c, app, container, mode, hashAlg, data, dataLength, signature,
                                signatureLength);
    }
    CosRet RSAVerify(void *h, Ctx *c, uint8_t mode, uint32_t hashAlg, uint32_t bits, const uint8_t *publicKey,
                     uint64_t publicKeyLength, const uint8_t *data, uint64_t dataLength,
                     const uint8_t *signature, uint64_t signatureLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::RSAVerify(f, h, c, mode, hashAlg, bits, publicKey, publicKeyLength, data, dataLength,
                              signature, signatureLength);
    }
    CosRet RSAExportSessionKey(void *h, Ctx *c, uint16_t app, uint16_t container, uint32_t sessionAlg,
                               uint32_t bits, const uint8_t *publicKey, uint64_t publicKeyLength,
                               uint8_t *out, uint64_t *outLength, uint16_t *keyHandle) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::RSAExportSessionKey(f, h, c, app, container, sessionAlg, bits, publicKey, publicKeyLength,
                                        out, outLength, keyHandle);
    }
    CosRet RSAExportSessionKeyEx(void *h, Ctx *c, uint16_t app, uint16_t container, uint16_t keyHandle,
                                 uint32_t bits, const uint8_t *publicKey, uint64_t publicKeyLength,
                                 uint8_t *out, uint64_t *outLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::RSAExportSessionKeyEx(f, h, c, app, container, keyHandle, bits, publicKey,
                                          publicKeyLength, out, outLength);
    }
    CosRet extRSAPubKeyOperation(void *h, Ctx *c, uint32_t bits, const uint8_t *publicKey,
                                 uint64_t publicKeyLength, const uint8_t *in, uint64_t inLength, uint8_t *out,
                                 uint64_t *outLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::extRSAPubKeyOperation(f, h, c, bits, publicKey, publicKeyLength, in, inLength, out,
                                          outLength);
    }
    CosRet extRSAPriKeyOperation(void *h, Ctx *c, const _COSAPI_SKF_RSAPRIVATEKEYBLOB *key, const uint8_t *in,
                                 uint64_t inLength, uint8_t *out, uint64_t *outLength) override
    {
        skf::CryptoFrame f = cryptoFrame();
        // The private key arrives as a whole blob by const pointer, unlike the bytes-and-length
        // form of extRSAPubKeyOperation.
        return skf::extRSAPriKeyOperation(f, h, c, key, in, inLength, out, outLength);
    }
    CosRet sendCommand(void *h, Ctx *c, const uint8_t *request, uint64_t length, uint8_t *out,
                       uint64_t *outLength) override
    {
        // The raw request bytes go to skf::sendCommand with member(), on the same callback path as
        // the device operations, with no check here.
        return skf::sendCommand(member(), h, c, request, length, out, outLength);
    }

private:
    // The member as the shared device operations see it.
    skf::Member member()
    {
        // Builds the Member from the object as SKFAPI, a void pointer to it, and a captureless
        // lambda. The lambda casts that pointer back to this exact SKFAPI_Member<L> and calls
        // beginOperation. The cast is valid only while the pointer is this object, so the Member
        // must not outlive it or be given another object's pointer.
        return {*this, this, [](void *self) { return static_cast<SKFAPI_Member *>(self)->beginOperation(); }};
    }

    // A symmetric Init or data step of `op` (SKFSymmetric.h), each in a
    // fresh operation.
    template <class... Args> CosRet initStep(skf::CryptoOp op, Args... args)
    {
        // Args are deduced from the call and passed by value. A nullptr from macUpdate arrives as
        // std::nullptr_t and converts to the pointer parameters only at the call into
        // symmetricData. The frame is local, so each step gets its own Operation.
        skf::CryptoFrame f = cryptoFrame();
        return skf::symmetricInit(f, op, args...);
    }
    template <class... Args> CosRet dataStep(skf::CryptoOp op, Args... args)
    {
        skf::CryptoFrame f = cryptoFrame();
        return skf::symmetricData(f, op, args...);
    }

    // Steps 2 and 3 of the common sequence, then NOT_SUPPORTED.
    CosRet pending() const;

    // Set once in the constructor, never reassigned or deleted by this class, and possibly null.
    // pending checks it first.
    Transport *m_transport;
    // Created in the constructor and deleted in the destructor or dropParser, after which it is
    // set to null. It is therefore either a live object or null.
    RecvParser_SKF *m_recvParser;
    // Chosen from L: Tavrel7315 gets Tavrel7315_Sequence, every other link gets NoSequence. For L
    // == Serial the condition is false, so m_sequence is a NoSequence and each Operation receives
    // 0. NoSequence::next is non-const, so beginOperation could not be const.
    std::conditional_t<L == skf::Link::Tavrel7315, Tavrel7315_Sequence, skf::NoSequence> m_sequence;
};

// Tells every including source that these five instantiations are provided by KeyStoreAPIs.cpp, so
// they are not instantiated again. A new link needs a line here, a matching explicit instantiation
// there, and a LinkTransport specialisation.
extern template class SKFAPI_Member<skf::Link::UKey>;
extern template class SKFAPI_Member<skf::Link::UartUKey>;
extern template class SKFAPI_Member<skf::Link::HIDKey>;
extern template class SKFAPI_Member<skf::Link::Serial>;
extern template class SKFAPI_Member<skf::Link::Tavrel7315>;

using SKFAPI_SKFUKey = SKFAPI_Member<skf::Link::UKey>;
using SKFAPI_SKFUartUKey = SKFAPI_Member<skf::Link::UartUKey>;
using SKFAPI_SKFKey = SKFAPI_Member<skf::Link::HIDKey>;
using SKFAPI_SKFSerial = SKFAPI_Member<skf::Link::Serial>;
using SKFAPI_7315Tavrel = SKFAPI_Member<skf::Link::Tavrel7315>;
