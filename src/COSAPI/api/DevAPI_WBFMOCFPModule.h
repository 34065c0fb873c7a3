// Device object of the USB fingerprint modules that match on the chip, reached
// through the vendor-class transport (BaseAPIEx_WBFKey): device information,
// the module's secure channel, signatures with the module's SM2 key, format,
// switch to the boot loader, erasure of the user firmware, selective suspend
// and caller-built frames.
//
// DevAPI_WBFMOCFPModulePure is the same object without a COS type: it has no
// initialisation, format, sign or channel-key commands, so its channel stays
// plain and its feature set keeps its defaults.
//
// Module commands (a command byte and its data; the reply is a status byte and
// data). "channel" commands are encrypted exactly while the transport's channel
// is on; "plain" ones never are. The status goes through RecvParser_SModule
// unless noted.
//
//   byte  command               channel  reply data
//   0xA1  device information    channel  see WBFModuleInfo.h
//   0xB7  presses               channel  see WBFModuleInfo.h
//   0xA7  product identifier    channel  see WBFModuleInfo.h
//   0xA9  version text          channel  see WBFModuleInfo.h
//   0xFC  module identifier     channel  see WBFModuleInfo.h
//   0xB1  channel IV            plain    any length, all of it the IV
//   0xB5  session key           plain    not read (data: the SM2-wrapped key)
//   0xB0  key import            plain    not read (data: the caller's bytes)
//   0xB2  format                channel  not read
//   0xB4  sign                  channel  the signature
//   0xFD  to loader             plain    not read, status not mapped (data: the 4-byte guard)
//   0xFE  clear                 channel  not read (data: the 128-byte guard)
//
// The channel: initdevice stores the IV the module gives (0xB1) in the
// transport's channel record; setCommCryptKey wraps a 16-byte SM4 key to the
// module public key (the library setting COSKeyId::ModulePublicKey), sends it
// with 0xB5 and, once the module accepted it and the host stored it, points
// the transport's channel at the record: every later channel command is then
// SM4-CBC under that key and IV, and a plain reply to it is refused.
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_Types.h"
#include "COSFeature.h"
#include "DefaultAPI.h"
#include "DevAPI.h"
#include "RecvParser_SModule.h"

class CmdSet;

// The transport holder of the answering objects keeps the transport here too.
class DevAPI_WBFMOCFPModulePure : public TransportAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    // Device-information groups the family fills.
    static constexpr uint32_t kSupportedDevInfo = 0x369818;

    // Keeps the transport (not owned) and makes the reply parser and a
    // feature set with its defaults.
    explicit DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey *transport);
    ~DevAPI_WBFMOCFPModulePure() override;

    const COSFeature_FPModule *feature() const { return m_feature.get(); }

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    // Serves the asked groups in the order information (0xA1), presses,
    // product identifier, version text, module identifier; the first failure
    // ends the call, leaving what earlier groups wrote.
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    // ...: ignored.
    CosRet clearCOS(void *handle, _cosDeviceContext *context, ...) override;
    // ...: uint64_t, uint64_t (unused), int form; the form must be 1.
    CosRet toLoader(void *handle, _cosDeviceContext *context, ...) override;
    // ...: const uint8_t *frame, uint64_t length, uint8_t *reply, uint64_t *replyLength
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    // ...: as sendCommand; type 1 a module frame, 2 a byte stream.
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;
    CosRet setUSBSelectiveSuspend(void *handle, _cosDeviceContext *context, uint64_t idleMs) override;

    // The typed operations behind the variadic slots.
    CosRet clearUserCOS(void *handle, _cosDeviceContext *context);
    // A transport result of COMMUNICATE_FAIL (the module left the bus before
    // its reply) counts as success.
    CosRet fpModuleToLoader(void *handle, _cosDeviceContext *context);
    CosRet sendRaw(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, const uint8_t *data,
                   uint64_t length, uint8_t *reply, uint64_t *replyLength);

protected:
    // One row of the command table.
    struct ModuleCommand {
        uint8_t code;
        bool onChannel; // encrypted while the channel is on
        bool mapStatus; // the status byte decides the result
    };
    static const ModuleCommand kDeviceInfo, kPresses, kProductId, kVersionText, kModuleId, kChannelIv,
        kSessionKey, kKeyImport, kFormat, kSign, kToLoader, kClear;

    // The transport and reply-parser checks that open most operations.
    CosRet ready() const;
    // One exchange: compose, prepare the reply set, exchange, status.
    CosRet run(void *handle, const _cosDeviceContext *context, const ModuleCommand &command,
               const uint8_t *data, uint64_t length, CmdSet_SModule &reply);
    // Hands a reply back: NULL `out` answers the length; too little room is
    // BUFFER_TOO_SMALL with nothing copied and *outLength unchanged.
    static CosRet handBack(const CmdSet &reply, uint8_t *out, uint64_t *outLength);

    std::unique_ptr<RecvParser_SModule> m_parser; // the readiness mark
    std::unique_ptr<COSFeature_FPModule> m_feature;

private:
    CosRet infoGroup(void *handle, _cosDeviceContext *context, const ModuleCommand &command, uint32_t flags,
                     _COSAPI_DevInfo *info);
};

class DevAPI_WBFMOCFPModule : public DevAPI_WBFMOCFPModulePure
{
public:
    DevAPI_WBFMOCFPModule(BaseAPIEx_WBFKey *transport, _COSAPI_COSTYPE cosType);
    ~DevAPI_WBFMOCFPModule() override;

    _COSAPI_COSTYPE cosType() const { return m_cosType; }

    // Sends 0xB2; kind and data are not used.
    CosRet formatDevice(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *data,
                        uint64_t length) override;
    CosRet signWithSM2(void *handle, _cosDeviceContext *context, const uint8_t *data, uint64_t length,
                       uint8_t *signature, uint64_t *signatureLength) override;
    // Drains what the module still had queued (32 ms), reads the serial number
    // and version word, derives the feature set and publishes it to the
    // transport, and stores the channel IV. The channel stays as it was.
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *name,
                      uint64_t nameLength) override;
    // A NULL or empty key turns the channel plain (nothing sent). Before
    // initdevice, or when the module does not take channel keys, nothing
    // happens and the result is 0. Otherwise the key and the stored IV must be
    // 16 bytes (ARGUMENTBAD, RECEIVE_DATA_INVALID): the key is wrapped, sent,
    // stored, and only then is the channel switched on. A failure leaves the
    // channel as it was; a key the module took but the host could not store
    // turns the channel plain.
    CosRet setCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                           uint64_t keyLength) override;
    CosRet importCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                              uint64_t keyLength) override;

    // Time the connect-time drain waits for stale replies.
    static constexpr uint64_t kDrainTimeoutMs = 32;
    // Length of the channel's SM4 key and IV.
    static constexpr uint64_t kChannelKeyLength = 16;

protected:
    _COSAPI_COSTYPE m_cosType;
};
