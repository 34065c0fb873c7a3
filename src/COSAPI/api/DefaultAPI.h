// Building blocks of API objects that answer every operation with their base
// class's default. DefaultAnswers<Base> is Base with each operation the base
// leaves pure answering NOT_SUPPORTED without touching its arguments; the
// holders below keep what the object is constructed with (the connection's
// transport object, never owned, and the family's arguments) and send nothing.
#pragma once
#include <cstdint>

#include "AuthAPI.h"
#include "COSAPI_Types.h"
#include "DevAPI.h"
#include "DiskAPI.h"
#include "FPAPI.h"
#include "G3SensorParams.h"
#include "HSWQAPI.h"
#include "NFRVAPI.h"
#include "PrinterAPI.h"
#include "ReaderAPI.h"
#include "SKFAPI.h"
#include "SPIAPI.h"
#include "TaxAPI.h"
#include "TestAPI.h"

// Bases without pure operations need nothing further.
template <class Base> class DefaultAnswers : public Base
{
};

// Overrides the two operations DevAPI declares pure, so DefaultAnswers<DevAPI> can be
// instantiated. Every other DevAPI operation keeps its base body: initdevice answers OK and
// uninitdevice still closes the transport handle.
template <> class DefaultAnswers<DevAPI> : public DevAPI
{
public:
    // The caller's mask keeps its earlier value on this answer, so test the return before reading
    // it.
    CosRet getSupportedDevInfo(uint32_t *) override { return CosRet::NOT_SUPPORTED; }
    // Because of `override`, the compiler rejects this line if DevAPI's signature changes, which
    // keeps each stub in step with the interface.
    CosRet getDeviceInfo(void *, _cosDeviceContext *, uint32_t, _COSAPI_DevInfo *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
};

// The Ctx alias only shortens the signatures. It must name the type the base uses, or every
// override below stops compiling.
template <> class DefaultAnswers<DiskAPI> : public DiskAPI
{
public:
    using Ctx = _cosDeviceContext;
    // The block index and lengths are ignored, so out-of-range values get the same NOT_SUPPORTED
    // as valid ones; no bounds check happens here.
    CosRet readBlockData(void *, Ctx *, uint64_t, uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // The data pointer is never read, so a null pointer with a non-zero length gets the same
    // answer as real data.
    CosRet writeBlockData(void *, Ctx *, uint64_t, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // The sector-size output stays as the caller left it, so test the return before using it as a
    // divisor or count.
    CosRet getSectorSize(void *, Ctx *, uint64_t *) override { return CosRet::NOT_SUPPORTED; }
    // Lock and unlock both ignore their uint64_t argument and answer alike, so a lock followed by
    // an unlock changes no state.
    CosRet lockDisk(void *, Ctx *, uint64_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet unlockDisk(void *, Ctx *, uint64_t) override { return CosRet::NOT_SUPPORTED; }
};

// Answers each card operation of ReaderAPI listed here with NOT_SUPPORTED, so a reader object
// built on this fails before any power or exchange step.
template <> class DefaultAnswers<ReaderAPI> : public ReaderAPI
{
public:
    using Ctx = _cosDeviceContext;
    // The ATR buffer and its length pointer are left untouched, so *length keeps the caller's
    // capacity rather than a returned size.
    CosRet powerOn(void *, Ctx *, uint64_t, uint8_t *, uint64_t *) override { return CosRet::NOT_SUPPORTED; }
    // Power-off fails too, so a close sequence that checks this return sees a failure even though
    // no card was powered.
    CosRet powerOff(void *, Ctx *, uint64_t) override { return CosRet::NOT_SUPPORTED; }
    // The APDU is neither parsed nor forwarded, and reply and replyLength stay as passed.
    CosRet sendAPDU(void *, Ctx *, uint64_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // Warm and cold reset have powerOn's shape (slot value, ATR buffer, length) and answer the
    // same way, with the buffer unwritten.
    CosRet warmReset(void *, Ctx *, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet coldReset(void *, Ctx *, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
};

// Rec is a pointer to a const fingerprint record, so the record could not be changed through these
// signatures even by an override.
template <> class DefaultAnswers<HSWQAPI> : public HSWQAPI
{
public:
    using Ctx = _cosDeviceContext;
    using Rec = const _COSAPI_FPRecord *;
    // Self data is not stored, so a later template or hash call cannot depend on it.
    CosRet setSelfData(void *, Ctx *, const uint8_t *, uint64_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet setTemplate(void *, Ctx *, Rec, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // Getters leave their buffer and length untouched, so *length does not tell the caller whether
    // any data exists.
    CosRet getTemplate(void *, Ctx *, Rec, uint8_t *, uint64_t *) override { return CosRet::NOT_SUPPORTED; }
    CosRet setHash(void *, Ctx *, Rec, const uint8_t *, uint64_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet getHash(void *, Ctx *, Rec, uint8_t *, uint64_t *) override { return CosRet::NOT_SUPPORTED; }
    // The finger name is never read, so here the string need not even be NUL-terminated.
    CosRet setFingerName(void *, Ctx *, Rec, const char *) override { return CosRet::NOT_SUPPORTED; }
    CosRet getFingerName(void *, Ctx *, Rec, char *, uint64_t *) override { return CosRet::NOT_SUPPORTED; }
    // The FIDO command is neither inspected nor sent, so no exchange happens on the transport.
    CosRet sendFidoCommand(void *, Ctx *, const uint8_t *, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // The flag is neither stored nor returned, so a get after a set does not echo the value back.
    CosRet setMultiFingerFlag(void *, Ctx *, uint8_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet getMultiFingerFlag(void *, Ctx *, uint8_t *) override { return CosRet::NOT_SUPPORTED; }
};

// No chip-select change, reset-line change or SPI transfer happens through an object built on
// this.
template <> class DefaultAnswers<SPIAPI> : public SPIAPI
{
public:
    using Ctx = _cosDeviceContext;
    CosRet sensorSetReset(void *, Ctx *, uint8_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet setCS(void *, Ctx *, uint8_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet spiWrite(void *, Ctx *, const uint8_t *, uint64_t) override { return CosRet::NOT_SUPPORTED; }
    // spiRead leaves *length at the caller's value instead of setting a count read.
    CosRet spiRead(void *, Ctx *, uint8_t *, uint64_t *) override { return CosRet::NOT_SUPPORTED; }
    // The interrupt-level output is not written, so it cannot be polled through this object.
    CosRet getIntLevel(void *, Ctx *, uint8_t *) override { return CosRet::NOT_SUPPORTED; }
};

// Covers the SKFAPI operations listed below, including the check helpers that take no handle, so
// every type, PIN, padding and hash check on such an object fails.
template <> class DefaultAnswers<SKFAPI> : public SKFAPI
{
public:
    using Ctx = _cosDeviceContext;
    // Each check answers NOT_SUPPORTED for every value, so a caller that treats any non-OK as an
    // invalid type rejects all input.
    CosRet checkSignType(uint8_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet checkPinType(uint8_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet checkPaddingType(uint8_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet checkHashAlg(uint32_t) override { return CosRet::NOT_SUPPORTED; }
    // The block and key length lookups leave their uint64_t output unwritten, so a caller sizing a
    // buffer from it must test the return first.
    CosRet getAlgBlockLen(uint32_t, uint64_t *) override { return CosRet::NOT_SUPPORTED; }
    CosRet getAlgKeyLen(uint32_t, uint64_t *) override { return CosRet::NOT_SUPPORTED; }
    // The trailing bool and every key, IV and data buffer go unread. Nothing is encrypted, and the
    // output length keeps the caller's value.
    CosRet encryptCmd(void *, Ctx *, uint32_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t,
                      const uint8_t *, uint64_t, uint8_t *, uint64_t *, bool) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet doCmdMAC(void *, Ctx *, uint32_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t, uint8_t *,
                    uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet setLabel(void *, Ctx *, const uint8_t *, uint64_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet getDevInfo(void *, Ctx *, _COSAPI_SKF_DevInfo *) override { return CosRet::NOT_SUPPORTED; }
    // Authentication is refused without sending anything to the device.
    CosRet devAuth(void *, Ctx *, uint32_t, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet changeDevAuthKey(void *, Ctx *, uint32_t, const uint8_t *, uint64_t, const uint8_t *,
                            uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet changeDevAuthKey_Plain(void *, Ctx *, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // The output buffer is not filled, so it keeps its earlier contents.
    CosRet genRandom(void *, Ctx *, uint8_t *, uint64_t) override { return CosRet::NOT_SUPPORTED; }
    // The PIN verify, change, unlock and info calls never read the PIN bytes and send nothing.
    CosRet verifyPin(void *, Ctx *, uint8_t, uint16_t, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet changePin(void *, Ctx *, uint8_t, uint16_t, const uint8_t *, uint64_t, const uint8_t *,
                     uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet unlockPin(void *, Ctx *, uint16_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet getPinInfo(void *, Ctx *, uint8_t, uint16_t, _COSAPI_SKF_PinInfo *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet clearSecureState(void *, Ctx *, uint16_t) override { return CosRet::NOT_SUPPORTED; }
    // The application, file and container calls keep no table of names or handles, so a create
    // followed by an open still answers NOT_SUPPORTED.
    CosRet createApplication(void *, Ctx *, const Struct_cosAPPLICATIONINFO *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet enumApplication(void *, Ctx *, uint8_t *, uint64_t *) override { return CosRet::NOT_SUPPORTED; }
    CosRet deleteApplication(void *, Ctx *, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet openApplication(void *, Ctx *, const uint8_t *, uint64_t, _COSAPI_SKF_AppOpenInfo *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet closeApplication(void *, Ctx *, uint16_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet createFile(void *, Ctx *, uint16_t, const _COSAPI_SKF_FileAttr *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet deleteFile(void *, Ctx *, uint16_t, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet enumFiles(void *, Ctx *, uint16_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet getFileInfo(void *, Ctx *, uint16_t, const uint8_t *, uint64_t, _COSAPI_SKF_FileInfo *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // The offset, length and name are ignored, and the read buffer and its length stay as passed.
    CosRet readFile(void *, Ctx *, uint16_t, uint64_t, uint64_t, const uint8_t *, uint64_t, uint8_t *,
                    uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet writeFile(void *, Ctx *, uint16_t, uint64_t, const uint8_t *, uint64_t, const uint8_t *,
                     uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet createContainer(void *, Ctx *, uint16_t, const uint8_t *, uint64_t, uint16_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet openContainer(void *, Ctx *, uint16_t, const uint8_t *, uint64_t, uint16_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet closeContainer(void *, Ctx *, uint16_t, uint16_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet enumContainer(void *, Ctx *, uint16_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet deleteContainer(void *, Ctx *, uint16_t, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet getContainerInfo(void *, Ctx *, uint16_t, const uint8_t *, uint64_t,
                            _COSAPI_SKF_ContainerInfo *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet importCertificate(void *, Ctx *, uint16_t, uint16_t, uint8_t, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet exportCertificate(void *, Ctx *, uint16_t, uint16_t, uint8_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // The ECC key generation, import, sign, verify and session-key calls write none of their many
    // outputs, including the uint16_t key handles.
    CosRet genECCKeyPair(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet importECCKeyPair(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint32_t, uint32_t, const uint8_t *,
                            uint64_t, uint32_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet eccSignData(void *, Ctx *, uint16_t, uint16_t, uint8_t, const uint8_t *, uint64_t, const uint8_t *,
                       uint64_t, uint32_t *, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet eccVerify(void *, Ctx *, uint32_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t,
                     const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet eccExportSessionKey(void *, Ctx *, uint16_t, uint16_t, uint32_t, const uint8_t *, uint64_t,
                               uint32_t, uint32_t *, uint8_t *, uint64_t *, uint16_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet eccExportSessionKeyEx(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint32_t, const uint8_t *,
                                 uint64_t, uint32_t *, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet extECCEncrypt(void *, Ctx *, uint32_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t,
                         uint32_t *, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet extECCDecrypt(void *, Ctx *, uint32_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t,
                         uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet extECCSign(void *, Ctx *, uint32_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t,
                      uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet generateAgreementDataWithECC(void *, Ctx *, uint16_t, uint16_t, uint32_t, const uint8_t *,
                                        uint64_t, uint32_t *, uint8_t *, uint64_t *, uint32_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet generateAgreementDataAndKeyWithECC(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint32_t,
                                              const uint8_t *, uint64_t, uint32_t, const uint8_t *, uint64_t,
                                              const uint8_t *, uint64_t, const uint8_t *, uint64_t,
                                              uint32_t *, uint8_t *, uint64_t *, uint16_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet generateKeyWithECC(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint32_t, const uint8_t *,
                              uint64_t, uint32_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t,
                              uint16_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet exportPublicKey(void *, Ctx *, uint16_t, uint16_t, uint8_t, uint8_t *, uint32_t *, uint8_t *,
                           uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet importSessionKey(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint8_t, uint32_t, const uint8_t *,
                            uint64_t, uint16_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet importSymmKey(void *, Ctx *, uint16_t, uint16_t, uint32_t, const uint8_t *, uint64_t,
                         uint16_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet setSymmKey(void *, Ctx *, uint16_t, uint16_t, uint32_t, const uint8_t *, uint64_t,
                      uint16_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // The Init, Update and Final stages keep no session state here, so calling them in any order
    // gives the same answer.
    CosRet encryptInit(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint32_t, const uint8_t *, uint64_t,
                       uint32_t, uint32_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet encrypt(void *, Ctx *, uint16_t, uint16_t, uint16_t, const uint8_t *, uint64_t, uint8_t *,
                   uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet encryptUpdate(void *, Ctx *, uint16_t, uint16_t, uint16_t, const uint8_t *, uint64_t, uint8_t *,
                         uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet encryptFinal(void *, Ctx *, uint16_t, uint16_t, uint16_t, const uint8_t *, uint64_t, uint8_t *,
                        uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet decryptInit(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint32_t, const uint8_t *, uint64_t,
                       uint32_t, uint32_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet decrypt(void *, Ctx *, uint16_t, uint16_t, uint16_t, const uint8_t *, uint64_t, uint8_t *,
                   uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet decryptUpdate(void *, Ctx *, uint16_t, uint16_t, uint16_t, const uint8_t *, uint64_t, uint8_t *,
                         uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet decryptFinal(void *, Ctx *, uint16_t, uint16_t, uint16_t, const uint8_t *, uint64_t, uint8_t *,
                        uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // The digest stages also keep no context, so digestUpdate without digestInit is not reported
    // as an ordering error.
    CosRet digestInit(void *, Ctx *, uint32_t, uint32_t, const uint8_t *, uint64_t, const uint8_t *,
                      uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet digest(void *, Ctx *, uint32_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet digestUpdate(void *, Ctx *, const uint8_t *, uint64_t) override { return CosRet::NOT_SUPPORTED; }
    CosRet digestFinal(void *, Ctx *, uint32_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // The MAC stages share the cipher stages' handle shape and answer NOT_SUPPORTED in any order.
    CosRet macInit(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint32_t, const uint8_t *, uint64_t, uint32_t,
                   uint32_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet mac(void *, Ctx *, uint16_t, uint16_t, uint16_t, const uint8_t *, uint64_t, uint8_t *,
               uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet macUpdate(void *, Ctx *, uint16_t, uint16_t, uint16_t, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet macFinal(void *, Ctx *, uint16_t, uint16_t, uint16_t, const uint8_t *, uint64_t, uint8_t *,
                    uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // No session key exists to destroy, so this answers like every other call here.
    CosRet destroySessionKey(void *, Ctx *, uint16_t, uint16_t, uint16_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // The RSA generation, import, sign, verify and key-exchange calls leave every blob and length
    // output unwritten.
    CosRet genExtRSAKey(void *, Ctx *, uint16_t, _COSAPI_SKF_RSAPRIVATEKEYBLOB *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet genRSAKeyPair(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet importRSAKeyPair(void *, Ctx *, uint16_t, uint16_t, uint32_t, const uint8_t *, uint32_t, uint32_t,
                            const uint8_t *, uint32_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet RSASignData(void *, Ctx *, uint16_t, uint16_t, uint8_t, uint32_t, const uint8_t *, uint64_t,
                       uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet RSAVerify(void *, Ctx *, uint8_t, uint32_t, uint32_t, const uint8_t *, uint64_t, const uint8_t *,
                     uint64_t, const uint8_t *, uint64_t) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet RSAExportSessionKey(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint32_t, const uint8_t *,
                               uint64_t, uint8_t *, uint64_t *, uint16_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet RSAExportSessionKeyEx(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint32_t, const uint8_t *,
                                 uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet extRSAPubKeyOperation(void *, Ctx *, uint32_t, const uint8_t *, uint64_t, const uint8_t *,
                                 uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet extRSAPriKeyOperation(void *, Ctx *, const _COSAPI_SKF_RSAPRIVATEKEYBLOB *, const uint8_t *,
                                 uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    // This is SKFAPI's own typed sendCommand, not DevAPI's variadic one, and it also sends
    // nothing.
    CosRet sendCommand(void *, Ctx *, const uint8_t *, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
};

// What an object checks before any exchange: a transport to send on
// (0x80000036 without one) and a reply parser to read with (0x8000005A when
// it could not be made).
template <class T, class P> CosRet linkReady(const T &transport, const P &parser)
{
    // The transport is tested first, so when both are missing the answer is BASEAPI_INVALID. T can
    // be any type comparable with nullptr, such as a raw or smart pointer.
    if (transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // The parser is tested through its bool conversion, so P can be a pointer, a smart pointer or
    // a callable wrapper that is empty when it could not be made.
    if (!parser)
        return CosRet::RECVPARSER_INVALID;
    // OK only means both exist. Whether the transport is still open is left to the exchange
    // itself.
    return CosRet::OK;
}

// Keeps the connection's transport object.
template <class Base, class Transport> class TransportAPI : public DefaultAnswers<Base>
{
public:
    // explicit stops a bare Transport pointer from converting into an API object. The pointer is
    // stored as given, null included, and linkReady reports a null one.
    explicit TransportAPI(Transport *transport) : m_transport(transport) {}
    // Returns the stored pointer without handing over ownership, so the transport must outlive
    // this object.
    Transport *transport() const { return m_transport; }

protected:
    // Protected, so derived families reach the transport directly. This code sets it once in the
    // constructor and never reassigns it.
    Transport *m_transport;
};

// Keeps the transport and the connection's COS type.
template <class Base, class Transport> class CosTypeAPI : public TransportAPI<Base, Transport>
{
public:
    // The COS type is copied in once and has no setter here, so it stays fixed for the object's
    // life unless a derived class writes m_cosType.
    CosTypeAPI(Transport *transport, _COSAPI_COSTYPE cosType)
        : TransportAPI<Base, Transport>(transport), m_cosType(cosType)
    {
    }
    // Lets a family choose its command form per COS type without keeping its own copy.
    _COSAPI_COSTYPE cosType() const { return m_cosType; }

protected:
    _COSAPI_COSTYPE m_cosType;
};

// Keeps the transport and the channel-cipher flag.
template <class Base, class Transport> class CipherFlagAPI : public TransportAPI<Base, Transport>
{
public:
    // The flag is stored as given, and nothing here reads it to change how commands are built.
    CipherFlagAPI(Transport *transport, bool channelCipher)
        : TransportAPI<Base, Transport>(transport), m_channelCipher(channelCipher)
    {
    }
    // Derived families read this flag to decide whether exchanges go through the channel cipher.
    bool channelCipher() const { return m_channelCipher; }

protected:
    bool m_channelCipher;
};

// Device API of a G3 module: keeps the transport and the two press counts of
// the device information.
template <class Transport> class G3DevAPI : public TransportAPI<DevAPI, Transport>
{
public:
    // Derives straight from TransportAPI<DevAPI, ...>, so getSupportedDevInfo and getDeviceInfo
    // stay NOT_SUPPORTED unless a derived class overrides them. Both counts are stored unchecked,
    // zero included.
    G3DevAPI(Transport *transport, uint64_t firstPhasePresses, uint64_t pressesPerEnrol)
        : TransportAPI<DevAPI, Transport>(transport), m_firstPhasePresses(firstPhasePresses),
          m_pressesPerEnrol(pressesPerEnrol)
    {
    }
    // Returned as stored, for the device information a derived getDeviceInfo fills.
    uint64_t firstPhasePresses() const { return m_firstPhasePresses; }
    uint64_t pressesPerEnrol() const { return m_pressesPerEnrol; }

protected:
    // Both counts are fixed at construction and have no setters.
    uint64_t m_firstPhasePresses;
    uint64_t m_pressesPerEnrol;
};

// As G3DevAPI, also keeping the connection's COS type.
template <class Transport> class G3CosTypeDevAPI : public G3DevAPI<Transport>
{
public:
    // Takes the COS type before the counts. It keeps its own m_cosType instead of also deriving
    // from CosTypeAPI, since that would give it two TransportAPI bases holding two transport
    // pointers.
    G3CosTypeDevAPI(Transport *transport, _COSAPI_COSTYPE cosType, uint64_t firstPhasePresses,
                    uint64_t pressesPerEnrol)
        : G3DevAPI<Transport>(transport, firstPhasePresses, pressesPerEnrol), m_cosType(cosType)
    {
    }
    // Mirrors CosTypeAPI::cosType for the G3 device chain.
    _COSAPI_COSTYPE cosType() const { return m_cosType; }

protected:
    _COSAPI_COSTYPE m_cosType;
};
