// Smart-key interface of the key stores: device, PINs, applications, files,
// containers, certificates, the cryptographic operations and raw commands.
// Every operation belongs to the key-store families; the base fixes their
// order: the eight auxiliary operations that the device operations call
// through this interface, then the destructor, then the device operations.
//
// Application, container and key handles are u16, algorithm identifiers u32.
// A byte-string output takes a buffer (NULL asks for the length) and a u64
// length: the room on entry, the bytes produced on return.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"

// Records of the key-store operations, defined with the key-store families.
struct _COSAPI_SKF_DevInfo;
// These records are incomplete in this header, so it can only pass pointers to them; code that
// fills or reads one needs the key-store family definitions.
struct _COSAPI_SKF_PinInfo;
struct Struct_cosAPPLICATIONINFO;
struct _COSAPI_SKF_AppOpenInfo;
struct _COSAPI_SKF_FileAttr;
struct _COSAPI_SKF_FileInfo;
struct _COSAPI_SKF_ContainerInfo;
struct _COSAPI_SKF_RSAPRIVATEKEYBLOB;

// Abstract: every virtual member except the destructor is pure, so a family class must override
// all of them before it can be instantiated.
class SKFAPI
{
public:
    // Public and defaulted, but usable only through a derived class because the base is abstract.
    SKFAPI() = default;

    // Auxiliary operations.
    virtual CosRet checkSignType(uint8_t signType) = 0;
    // The PIN type travels as a single byte, the same width that verifyPin, changePin and
    // getPinInfo pass.
    virtual CosRet checkPinType(uint8_t pinType) = 0;
    virtual CosRet checkPaddingType(uint8_t paddingType) = 0;
    // Takes a u32 identifier, the width of the hashAlg parameters of digestInit, digest,
    // digestFinal, RSASignData and RSAVerify.
    virtual CosRet checkHashAlg(uint32_t hashAlg) = 0;
    // The length comes back through the pointer, and the CosRet reports separately whether alg was
    // recognised.
    virtual CosRet getAlgBlockLen(uint32_t alg, uint64_t *length) = 0;
    // Same shape as getAlgBlockLen: the value goes out through the u64 pointer and the status is
    // the return code.
    virtual CosRet getAlgKeyLen(uint32_t alg, uint64_t *length) = 0;
    // The only auxiliary that takes the device handle and context; key, iv and input each carry
    // their own length, the output follows the buffer-and-length rule, and noFraming is the only
    // bool parameter in the whole interface.
    virtual CosRet encryptCmd(void *handle, _cosDeviceContext *context, uint32_t alg, const uint8_t *key,
                              uint64_t keyLength, const uint8_t *iv, uint64_t ivLength, const uint8_t *in,
                              uint64_t inLength, uint8_t *out, uint64_t *outLength, bool noFraming) = 0;
    // The command and its length go in, and the MAC comes back under the buffer-and-length rule.
    virtual CosRet doCmdMAC(void *handle, _cosDeviceContext *context, uint32_t alg, const uint8_t *key,
                            uint64_t keyLength, const uint8_t *command, uint64_t commandLength, uint8_t *mac,
                            uint64_t *macLength) = 0;

    // Virtual, so deleting a family object through an SKFAPI pointer runs the family destructor.
    virtual ~SKFAPI();

    // Device.
    virtual CosRet setLabel(void *handle, _cosDeviceContext *context, const uint8_t *label,
                            uint64_t length) = 0;
    // The result is a whole record filled through the pointer, so no length parameter is needed.
    virtual CosRet getDevInfo(void *handle, _cosDeviceContext *context, _COSAPI_SKF_DevInfo *info) = 0;
    // The cryptogram comes with a u32 algorithm identifier and its own length; the outcome is only
    // the return code.
    virtual CosRet devAuth(void *handle, _cosDeviceContext *context, uint32_t alg, const uint8_t *cryptogram,
                           uint64_t length) = 0;
    // The current key and the new key each carry their own length, under one algorithm identifier.
    virtual CosRet changeDevAuthKey(void *handle, _cosDeviceContext *context, uint32_t alg,
                                    const uint8_t *currentKey, uint64_t currentLength, const uint8_t *newKey,
                                    uint64_t newLength) = 0;
    // Takes one buffer and no algorithm or current-key parameter, unlike changeDevAuthKey.
    virtual CosRet changeDevAuthKey_Plain(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                          uint64_t length) = 0;
    // There is no length pointer, so count is the only size given for out and no shorter result
    // can be reported.
    virtual CosRet genRandom(void *handle, _cosDeviceContext *context, uint8_t *out, uint64_t count) = 0;

    // PINs.
    virtual CosRet verifyPin(void *handle, _cosDeviceContext *context, uint8_t pinType, uint16_t appId,
                             const uint8_t *pin, uint64_t pinLength) = 0;
    // Selects the PIN by the same pinType and appId pair as verifyPin; old and new PIN each carry
    // their own length.
    virtual CosRet changePin(void *handle, _cosDeviceContext *context, uint8_t pinType, uint16_t appId,
                             const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                             uint64_t newLength) = 0;
    // Has no pinType parameter, unlike verifyPin and changePin; the authorising PIN and the new
    // PIN each carry their own length.
    virtual CosRet unlockPin(void *handle, _cosDeviceContext *context, uint16_t appId, const uint8_t *authPin,
                             uint64_t authLength, const uint8_t *newPin, uint64_t newLength) = 0;
    // The PIN is chosen by pinType and appId, and the state comes back as a record through the
    // pointer.
    virtual CosRet getPinInfo(void *handle, _cosDeviceContext *context, uint8_t pinType, uint16_t appId,
                              _COSAPI_SKF_PinInfo *info) = 0;
    // Takes only the application handle, with no PIN type.
    virtual CosRet clearSecureState(void *handle, _cosDeviceContext *context, uint16_t appId) = 0;

    // Applications.
    virtual CosRet createApplication(void *handle, _cosDeviceContext *context,
                                     const Struct_cosAPPLICATIONINFO *info) = 0;
    // The application list comes back as one byte string with no separate entry count.
    virtual CosRet enumApplication(void *handle, _cosDeviceContext *context, uint8_t *out,
                                   uint64_t *length) = 0;
    // Deletes by name bytes and length, not by the u16 appId that closeApplication takes.
    virtual CosRet deleteApplication(void *handle, _cosDeviceContext *context, const uint8_t *name,
                                     uint64_t length) = 0;
    // Opens by name, and the result comes back through the open-info record rather than as a bare
    // handle.
    virtual CosRet openApplication(void *handle, _cosDeviceContext *context, const uint8_t *name,
                                   uint64_t length, _COSAPI_SKF_AppOpenInfo *info) = 0;
    // Closes by the u16 application handle alone.
    virtual CosRet closeApplication(void *handle, _cosDeviceContext *context, uint16_t appId) = 0;

    // Files.
    virtual CosRet createFile(void *handle, _cosDeviceContext *context, uint16_t appId,
                              const _COSAPI_SKF_FileAttr *attr) = 0;
    // Files are addressed inside an application by appId plus name bytes and length.
    virtual CosRet deleteFile(void *handle, _cosDeviceContext *context, uint16_t appId, const uint8_t *name,
                              uint64_t length) = 0;
    // Lists the files of one application as a single byte string.
    virtual CosRet enumFiles(void *handle, _cosDeviceContext *context, uint16_t appId, uint8_t *out,
                             uint64_t *length) = 0;
    // Looks the file up by name within appId and fills the info record.
    virtual CosRet getFileInfo(void *handle, _cosDeviceContext *context, uint16_t appId, const uint8_t *name,
                               uint64_t length, _COSAPI_SKF_FileInfo *info) = 0;
    // offset and readLength give the requested range; the bytes read come back through out and
    // outLength under the buffer-and-length rule.
    virtual CosRet readFile(void *handle, _cosDeviceContext *context, uint16_t appId, uint64_t offset,
                            uint64_t readLength, const uint8_t *name, uint64_t nameLength, uint8_t *out,
                            uint64_t *outLength) = 0;
    // Has no length output: offset and the data length are the only sizes, and the result is the
    // return code alone.
    virtual CosRet writeFile(void *handle, _cosDeviceContext *context, uint16_t appId, uint64_t offset,
                             const uint8_t *name, uint64_t nameLength, const uint8_t *data,
                             uint64_t dataLength) = 0;

    // Containers.
    virtual CosRet createContainer(void *handle, _cosDeviceContext *context, uint16_t appId,
                                   const uint8_t *name, uint64_t length, uint16_t *containerId) = 0;
    // Same shape as createContainer: the container is named by bytes and length, and its u16
    // handle comes back through containerId.
    virtual CosRet openContainer(void *handle, _cosDeviceContext *context, uint16_t appId,
                                 const uint8_t *name, uint64_t length, uint16_t *containerId) = 0;
    // Needs both the application and the container handle.
    virtual CosRet closeContainer(void *handle, _cosDeviceContext *context, uint16_t appId,
                                  uint16_t containerId) = 0;
    // Lists the containers of one application as a single byte string.
    virtual CosRet enumContainer(void *handle, _cosDeviceContext *context, uint16_t appId, uint8_t *out,
                                 uint64_t *length) = 0;
    // Deletes by name within appId, not by the u16 containerId.
    virtual CosRet deleteContainer(void *handle, _cosDeviceContext *context, uint16_t appId,
                                   const uint8_t *name, uint64_t length) = 0;
    // Looks the container up by name, not by handle, and fills the info record.
    virtual CosRet getContainerInfo(void *handle, _cosDeviceContext *context, uint16_t appId,
                                    const uint8_t *name, uint64_t length,
                                    _COSAPI_SKF_ContainerInfo *info) = 0;

    // Certificates.
    virtual CosRet importCertificate(void *handle, _cosDeviceContext *context, uint16_t appId,
                                     uint16_t containerId, uint8_t flag, const uint8_t *cert,
                                     uint64_t length) = 0;
    // flag is the same u8 selector importCertificate takes; the certificate comes back under the
    // buffer-and-length rule.
    virtual CosRet exportCertificate(void *handle, _cosDeviceContext *context, uint16_t appId,
                                     uint16_t containerId, uint8_t flag, uint8_t *out, uint64_t *length) = 0;

    // ECC key pairs, signatures, encryption and key agreement.
    virtual CosRet genECCKeyPair(void *handle, _cosDeviceContext *context, uint16_t appId,
                                 uint16_t containerId, uint32_t bits, uint8_t *publicKey,
                                 uint64_t *publicKeyLength) = 0;
    // Carries two separate bit counts, bits for the cipher blob and publicKeyBits for the public
    // key, besides the envelope version and the symmetric algorithm.
    virtual CosRet importECCKeyPair(void *handle, _cosDeviceContext *context, uint16_t appId,
                                    uint16_t containerId, uint32_t envelopeVersion, uint32_t symmAlg,
                                    uint32_t bits, const uint8_t *cipherBlob, uint64_t cipherBlobLength,
                                    uint32_t publicKeyBits, const uint8_t *publicKey,
                                    uint64_t publicKeyLength, const uint8_t *encryptedPrivateKey,
                                    uint64_t encryptedPrivateKeyLength) = 0;
    // bits is an output here, unlike eccVerify where it is an input; the signer ID and the data
    // each carry their own length.
    virtual CosRet eccSignData(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                               uint8_t signType, const uint8_t *signerId, uint64_t signerIdLength,
                               const uint8_t *data, uint64_t dataLength, uint32_t *bits, uint8_t *signature,
                               uint64_t *signatureLength) = 0;
    // Takes no application or container, only public-key bytes with their bit count, and the
    // verdict is only the return code.
    virtual CosRet eccVerify(void *handle, _cosDeviceContext *context, uint32_t bits,
                             const uint8_t *publicKey, uint64_t publicKeyLength, const uint8_t *data,
                             uint64_t dataLength, const uint8_t *signature, uint64_t signatureLength) = 0;
    // Returns the blob under the buffer-and-length rule plus its bit count through blobBits and a
    // new u16 key handle through keyHandle.
    virtual CosRet eccExportSessionKey(void *handle, _cosDeviceContext *context, uint16_t appId,
                                       uint16_t containerId, uint32_t alg, const uint8_t *publicKey,
                                       uint64_t publicKeyLength, uint32_t publicKeyBits, uint32_t *blobBits,
                                       uint8_t *out, uint64_t *outLength, uint16_t *keyHandle) = 0;
    // Takes an existing keyHandle as input instead of returning one, and puts the public key's bit
    // count before the key bytes.
    virtual CosRet eccExportSessionKeyEx(void *handle, _cosDeviceContext *context, uint16_t appId,
                                         uint16_t containerId, uint16_t keyHandle, uint32_t publicKeyBits,
                                         const uint8_t *publicKey, uint64_t publicKeyLength,
                                         uint32_t *blobBits, uint8_t *out, uint64_t *outLength) = 0;
    // Works with a public key passed in the call rather than one held in a container.
    virtual CosRet extECCEncrypt(void *handle, _cosDeviceContext *context, uint32_t bits,
                                 const uint8_t *publicKey, uint64_t publicKeyLength, const uint8_t *plain,
                                 uint64_t plainLength, uint32_t *blobBits, uint8_t *out,
                                 uint64_t *outLength) = 0;
    // The private key bytes come with the call; the plaintext comes back under the
    // buffer-and-length rule.
    virtual CosRet extECCDecrypt(void *handle, _cosDeviceContext *context, uint32_t bits,
                                 const uint8_t *privateKey, uint64_t privateKeyLength,
                                 const uint8_t *cipherBlob, uint64_t cipherBlobLength, uint8_t *out,
                                 uint64_t *outLength) = 0;
    // Signs with private key bytes passed in the call, with no application or container.
    virtual CosRet extECCSign(void *handle, _cosDeviceContext *context, uint32_t bits,
                              const uint8_t *privateKey, uint64_t privateKeyLength, const uint8_t *data,
                              uint64_t dataLength, uint8_t *signature, uint64_t *signatureLength) = 0;
    // The agreement handle comes back as a u32, wider than the u16 key handles used elsewhere in
    // this interface.
    virtual CosRet generateAgreementDataWithECC(void *handle, _cosDeviceContext *context, uint16_t appId,
                                                uint16_t containerId, uint32_t alg, const uint8_t *id,
                                                uint64_t idLength, uint32_t *bits, uint8_t *key,
                                                uint64_t *keyLength, uint32_t *agreementHandle) = 0;
    // Answers both an ephemeral key, with its bit count, and a u16 handle for the derived key.
    virtual CosRet generateAgreementDataAndKeyWithECC(
        void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId, uint32_t alg,
        uint32_t initiatorBits, const uint8_t *initiatorKey, uint64_t initiatorKeyLength,
        uint32_t initiatorEphemeralBits, const uint8_t *initiatorEphemeralKey,
        uint64_t initiatorEphemeralKeyLength, const uint8_t *ownId, uint64_t ownIdLength,
        const uint8_t *initiatorId, uint64_t initiatorIdLength, uint32_t *bits, uint8_t *key,
        uint64_t *keyLength, uint16_t *keyHandle) = 0;
    // Takes the agreement handle as the same u32 width that generateAgreementDataWithECC hands
    // back.
    virtual CosRet generateKeyWithECC(void *handle, _cosDeviceContext *context, uint16_t appId,
                                      uint16_t containerId, uint32_t agreementHandle, uint32_t responderBits,
                                      const uint8_t *responderKey, uint64_t responderKeyLength,
                                      uint32_t responderEphemeralBits, const uint8_t *responderEphemeralKey,
                                      uint64_t responderEphemeralKeyLength, const uint8_t *responderId,
                                      uint64_t responderIdLength, uint16_t *keyHandle) = 0;
    // keyPairSelector picks the pair; eccFlag and bits are outputs beside the key bytes.
    virtual CosRet exportPublicKey(void *handle, _cosDeviceContext *context, uint16_t appId,
                                   uint16_t containerId, uint8_t keyPairSelector, uint8_t *eccFlag,
                                   uint32_t *bits, uint8_t *publicKey, uint64_t *publicKeyLength) = 0;

    // Session and symmetric keys.
    virtual CosRet importSessionKey(void *handle, _cosDeviceContext *context, uint16_t appId,
                                    uint16_t containerId, uint32_t alg, uint8_t eccFlag, uint32_t bits,
                                    const uint8_t *encryptedKey, uint64_t encryptedKeyLength,
                                    uint16_t *keyHandle) = 0;
    // Takes plain key bytes with an algorithm and returns a u16 handle.
    virtual CosRet importSymmKey(void *handle, _cosDeviceContext *context, uint16_t appId,
                                 uint16_t containerId, uint32_t alg, const uint8_t *key, uint64_t keyLength,
                                 uint16_t *keyHandle) = 0;
    // Has the same parameter list as importSymmKey.
    virtual CosRet setSymmKey(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                              uint32_t alg, const uint8_t *key, uint64_t keyLength, uint16_t *keyHandle) = 0;

    // Symmetric encryption, decryption, digest and MAC.
    virtual CosRet encryptInit(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                               uint16_t keyHandle, uint32_t alg, const uint8_t *iv, uint64_t ivLength,
                               uint32_t paddingType, uint32_t feedbackBits) = 0;
    // Single-call form; the key is named by the appId, containerId and keyHandle triple.
    virtual CosRet encrypt(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                           uint16_t keyHandle, const uint8_t *in, uint64_t inLength, uint8_t *out,
                           uint64_t *outLength) = 0;
    // Same parameters as encrypt, for one step of a multi-part operation begun by encryptInit.
    virtual CosRet encryptUpdate(void *handle, _cosDeviceContext *context, uint16_t appId,
                                 uint16_t containerId, uint16_t keyHandle, const uint8_t *in,
                                 uint64_t inLength, uint8_t *out, uint64_t *outLength) = 0;
    // Also takes input, so the last data can arrive with the final call.
    virtual CosRet encryptFinal(void *handle, _cosDeviceContext *context, uint16_t appId,
                                uint16_t containerId, uint16_t keyHandle, const uint8_t *in,
                                uint64_t inLength, uint8_t *out, uint64_t *outLength) = 0;
    // Mirrors encryptInit parameter for parameter: iv with length, padding type and feedback bits.
    virtual CosRet decryptInit(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                               uint16_t keyHandle, uint32_t alg, const uint8_t *iv, uint64_t ivLength,
                               uint32_t paddingType, uint32_t feedbackBits) = 0;
    // Same shape as encrypt, on the decryption side.
    virtual CosRet decrypt(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                           uint16_t keyHandle, const uint8_t *in, uint64_t inLength, uint8_t *out,
                           uint64_t *outLength) = 0;
    // Same shape as encryptUpdate.
    virtual CosRet decryptUpdate(void *handle, _cosDeviceContext *context, uint16_t appId,
                                 uint16_t containerId, uint16_t keyHandle, const uint8_t *in,
                                 uint64_t inLength, uint8_t *out, uint64_t *outLength) = 0;
    // Same shape as encryptFinal, taking input as well.
    virtual CosRet decryptFinal(void *handle, _cosDeviceContext *context, uint16_t appId,
                                uint16_t containerId, uint16_t keyHandle, const uint8_t *in,
                                uint64_t inLength, uint8_t *out, uint64_t *outLength) = 0;
    // Takes no application, container or key handle; the public key and user ID each carry their
    // own length.
    virtual CosRet digestInit(void *handle, _cosDeviceContext *context, uint32_t hashAlg,
                              uint32_t publicKeyBits, const uint8_t *publicKey, uint64_t publicKeyLength,
                              const uint8_t *userId, uint64_t userIdLength) = 0;
    // Names hashAlg again rather than relying on digestInit.
    virtual CosRet digest(void *handle, _cosDeviceContext *context, uint32_t hashAlg, const uint8_t *data,
                          uint64_t dataLength, uint8_t *out, uint64_t *outLength) = 0;
    // Has no output and no algorithm parameter; only data goes in.
    virtual CosRet digestUpdate(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                uint64_t dataLength) = 0;
    // Takes hashAlg and a last piece of data along with the output buffer.
    virtual CosRet digestFinal(void *handle, _cosDeviceContext *context, uint32_t hashAlg,
                               const uint8_t *data, uint64_t dataLength, uint8_t *out,
                               uint64_t *outLength) = 0;
    // Same parameters as encryptInit, keyed by the same triple.
    virtual CosRet macInit(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                           uint16_t keyHandle, uint32_t alg, const uint8_t *iv, uint64_t ivLength,
                           uint32_t paddingType, uint32_t feedbackBits) = 0;
    // Single-call form with the MAC under the buffer-and-length rule.
    virtual CosRet mac(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                       uint16_t keyHandle, const uint8_t *in, uint64_t inLength, uint8_t *out,
                       uint64_t *outLength) = 0;
    // Has no output parameters; data only goes in.
    virtual CosRet macUpdate(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                             uint16_t keyHandle, const uint8_t *in, uint64_t inLength) = 0;
    // Takes final input as well as returning the MAC.
    virtual CosRet macFinal(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                            uint16_t keyHandle, const uint8_t *in, uint64_t inLength, uint8_t *out,
                            uint64_t *outLength) = 0;
    // The key is named by the full appId, containerId and keyHandle triple.
    virtual CosRet destroySessionKey(void *handle, _cosDeviceContext *context, uint16_t appId,
                                     uint16_t containerId, uint16_t keyHandle) = 0;

    // RSA.
    virtual CosRet genExtRSAKey(void *handle, _cosDeviceContext *context, uint16_t bits,
                                _COSAPI_SKF_RSAPRIVATEKEYBLOB *key) = 0;
    // bits is u16 here, narrower than the u32 bit counts of the ECC calls.
    virtual CosRet genRSAKeyPair(void *handle, _cosDeviceContext *context, uint16_t appId,
                                 uint16_t containerId, uint16_t bits, uint8_t *out, uint64_t *outLength) = 0;
    // The lengths here are u32, not the u64 used by every other length in this interface.
    virtual CosRet importRSAKeyPair(void *handle, _cosDeviceContext *context, uint16_t appId,
                                    uint16_t containerId, uint32_t symmAlg, const uint8_t *wrappedKey,
                                    uint32_t wrappedKeyLength, uint32_t bits, const uint8_t *encryptedKeyPair,
                                    uint32_t encryptedKeyPairLength) = 0;
    // Takes a u8 mode and a u32 hash algorithm before the data.
    virtual CosRet RSASignData(void *handle, _cosDeviceContext *context, uint16_t appId, uint16_t containerId,
                               uint8_t mode, uint32_t hashAlg, const uint8_t *data, uint64_t dataLength,
                               uint8_t *signature, uint64_t *signatureLength) = 0;
    // Verifies with a public key passed in the call; the result is only the return code.
    virtual CosRet RSAVerify(void *handle, _cosDeviceContext *context, uint8_t mode, uint32_t hashAlg,
                             uint32_t bits, const uint8_t *publicKey, uint64_t publicKeyLength,
                             const uint8_t *data, uint64_t dataLength, const uint8_t *signature,
                             uint64_t signatureLength) = 0;
    // Unlike eccExportSessionKey, there is no blob bit-count output; a new u16 key handle comes
    // back.
    virtual CosRet RSAExportSessionKey(void *handle, _cosDeviceContext *context, uint16_t appId,
                                       uint16_t containerId, uint32_t alg, uint32_t bits,
                                       const uint8_t *publicKey, uint64_t publicKeyLength, uint8_t *out,
                                       uint64_t *outLength, uint16_t *keyHandle) = 0;
    // Takes an existing keyHandle as input and returns only the wrapped bytes.
    virtual CosRet RSAExportSessionKeyEx(void *handle, _cosDeviceContext *context, uint16_t appId,
                                         uint16_t containerId, uint16_t keyHandle, uint32_t bits,
                                         const uint8_t *publicKey, uint64_t publicKeyLength, uint8_t *out,
                                         uint64_t *outLength) = 0;
    // The public key comes with the call as bytes and a bit count; the result follows the
    // buffer-and-length rule.
    virtual CosRet extRSAPubKeyOperation(void *handle, _cosDeviceContext *context, uint32_t bits,
                                         const uint8_t *publicKey, uint64_t publicKeyLength,
                                         const uint8_t *in, uint64_t inLength, uint8_t *out,
                                         uint64_t *outLength) = 0;
    // Takes the whole private-key record through a pointer instead of key bytes and a length.
    virtual CosRet extRSAPriKeyOperation(void *handle, _cosDeviceContext *context,
                                         const _COSAPI_SKF_RSAPRIVATEKEYBLOB *key, const uint8_t *in,
                                         uint64_t inLength, uint8_t *out, uint64_t *outLength) = 0;

    // Raw command bytes, reply bytes back.
    virtual CosRet sendCommand(void *handle, _cosDeviceContext *context, const uint8_t *request,
                               uint64_t length, uint8_t *out, uint64_t *outLength) = 0;

    // Because a copy constructor is declared, no implicit move exists either, so family objects
    // are passed by pointer or reference.
    SKFAPI(const SKFAPI &) = delete;
    SKFAPI &operator=(const SKFAPI &) = delete;
};
