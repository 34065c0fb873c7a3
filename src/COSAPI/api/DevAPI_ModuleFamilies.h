// Device objects of the fingerprint module families that speak the USB
// match-on-chip module's command set (DevAPI_WBFMOCFPModule.h): the USB module
// itself and, on its vendor-class transport (BaseAPIEx_WBFKey), the families
// that match on the host (MOH160, MOH96, MOH, G3) and MOS; and the
// match-on-chip modules behind other links: HID reports (BaseAPIEx_HIDKey), a
// USB mass-storage bridge (BaseAPIEx_FelvoModule) and a serial line
// (BaseAPIEx_SerialFPModule).
//
// One engine, ModuleFamilyAPI<Transport>, runs every operation; what sets the
// families apart is a ModuleFamilyTable row: the device-information mask,
// for each operation how it is exchanged (plain, retrying, send only, absent),
// whether it travels on the channel and under which context (the caller's, or
// a copy with a timeout of its own), the fixed device-information answers,
// the connect steps, the boot-loader switch and the clear guard. The command
// bytes, reply layouts, the feature derivation, the IV storage and the SM2
// wrap of the session key are the USB module's (WBFModuleInfo.h,
// WBFModuleChannel.h).
//
// The Pure classes answer device information, clear, the boot-loader switch
// and caller-built frames as far as their family has them (some only pass
// frames through; the MOH80 and G3 serial modules run the whole device control
// without a COS type); the full classes derive from them and add the rest as
// their table says.
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Disk.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_Types.h"
#include "COSFeature.h"
#include "DefaultAPI.h"
#include "DevAPI.h"
#include "RecvParser_SModule.h"

// How an operation reaches the module.
enum class ModuleExchange : uint8_t {
    Absent,      // the family lacks the operation: NOT_SUPPORTED
    Plain,       // write, read the reply
    Retrying,    // the serial transport's retrying exchange (transfer errors, module CRC status)
    SendOnly,    // write only, no reply read; the send result is returned
    ReceiveOnly, // read only, nothing written (the connect-time drain)
};

// One operation of a family.
struct ModuleOpRow {
    ModuleExchange way = ModuleExchange::Absent;
    bool onChannel = false; // encrypted while the channel is on
    uint32_t timeoutMs = 0; // 0: the caller's context unchanged; else a copy with this timeout
};

// Line calibration at connect (0xA5, 200 bytes 55 AA ...).
enum class ModuleCalibration : uint8_t {
    None,
    Ignored, // sent; its outcome is not looked at
    Required // sent; a failed exchange ends initdevice
};

// What an operation checks before it sends: the transport (BASEAPI_INVALID),
// the reply parser (RECVPARSER_INVALID), or both in that order.
enum class ModuleReadyCheck : uint8_t { Transport, Parser, Both };

// A family's row, in groups. Every field left out keeps its default: the
// operation absent (NOT_SUPPORTED), nothing fixed, no connect steps.
// getDeviceInfo.
struct ModuleInfoRow {
    uint32_t supportedMask = 0;
    bool reports = false;    // false: getDeviceInfo answers NOT_SUPPORTED at once
    ModuleOpRow deviceInfo;  // 0xA1
    ModuleOpRow presses;     // 0xB7; Absent: the fixed (or constructor's) presses below, nothing sent
    ModuleOpRow infoText;    // 0xA7 and 0xA9
    ModuleOpRow moduleId;    // 0xFC (flag 0x200000)
    bool productIdAlways = false; // 0xA7 whatever the feature set says
    bool fixedCapacity = false;   // capacity 1000 and first index 0 instead of the 0xA1 bytes
    uint32_t fixedPresses = 0;    // presses per enrolment when presses is Absent; 0: the constructor's
    uint32_t fixedFirstPhase = 0; // first-phase presses likewise
};

// initdevice.
struct ModuleConnectRow {
    bool steps = false;     // false: the Pure behaviour (see mutexOnly)
    bool mutexOnly = false; // HID Pure: only the transport's named lock
    uint32_t drainMs = 0;   // after the lock, reads of what the module still had queued, each with
                            // this timeout, until one finds nothing; again after the first command
                            // of the connection, which is asked once more when a reply came late
                            // (see initdevice); 0: none
    ModuleCalibration calibration = ModuleCalibration::None;
    uint32_t calibrationTimeoutMs = 0;
    uint32_t sleepMs = 0;     // pause between publishing the feature set and 0xB1
    ModuleOpRow channelIv;    // 0xB1
    bool moduleCheck = false; // ends with the module's signature check
};

// The channel's keys.
struct ModuleKeyRow {
    ModuleOpRow sessionKey;           // 0xB5
    uint32_t sessionKeyContextMs = 0; // copy with this timeout for the whole setCommCryptKey; 0 caller
    bool sessionKeyAlwaysSent = false; // no feature check (the mass-storage bridge)
    ModuleOpRow keyImport;            // 0xB0
    bool keyImportChecksTransport = false;
};

// The switch to the boot loader (0xFD).
struct ModuleLoaderRow {
    ModuleOpRow toLoader;
    ModuleReadyCheck checks = ModuleReadyCheck::Transport;
    bool statusMapped = true;         // false: the reply status is not read
    bool unansweredIsSuccess = false; // a COMMUNICATE_FAIL (the module left the bus first) counts as 0
};

// Caller-built frames.
struct ModuleRawRow {
    bool frames = false;   // sendCommand
    bool framesEx = false; // sendCommandEx
    bool argCheck = false; // sendCommand: NULL frame or reply length is ARGUMENTBAD
};

struct ModuleFamilyTable {
    ModuleInfoRow info;
    ModuleConnectRow connect;
    ModuleKeyRow keys;
    ModuleOpRow format;                 // 0xB2
    ModuleOpRow sign;                   // 0xB4
    ModuleOpRow clear;                  // 0xFE
    const uint8_t *clearGuard = nullptr; // 128 bytes
    ModuleLoaderRow loader;
    ModuleOpRow writeSN;  // 0xA2
    ModuleOpRow baudRate; // 0xA0
    bool selectiveSuspend = false; // setUSBSelectiveSuspend: the transport's idle closer
    ModuleRawRow raw;
};

// The families' rows.
extern const ModuleFamilyTable kModuleFamily_HIDPure, kModuleFamily_HID, kModuleFamily_FelvoPure,
    kModuleFamily_Felvo, kModuleFamily_SerialMOCPure, kModuleFamily_SerialMOC, kModuleFamily_SerialMOHPure,
    kModuleFamily_SerialMOH, kModuleFamily_SerialMOH80Pure, kModuleFamily_SerialMOH80,
    kModuleFamily_SerialMOHG3Pure, kModuleFamily_SerialMOHG3, kModuleFamily_WBFMOH160Pure, kModuleFamily_WBFMOH160,
    kModuleFamily_WBFMOH96Pure, kModuleFamily_WBFMOH96, kModuleFamily_WBFMOHPure, kModuleFamily_WBFMOH,
    kModuleFamily_WBFMOHG3Pure, kModuleFamily_WBFMOHG3, kModuleFamily_WBFMOSPure, kModuleFamily_WBFMOS,
    kModuleFamily_WBFMOCPure, kModuleFamily_WBFMOC;

// The pause of the HID connect; tests put a recorder here. NULL restores
// CommUtil_Sleep.
void ModuleFamily_SetSleep(void (*sleep)(int milliseconds));

template <class Transport> class ModuleFamilyAPI : public TransportAPI<DevAPI, Transport>
{
public:
    using TransportType = Transport;

    ModuleFamilyAPI(Transport *transport, const ModuleFamilyTable &table, bool ownsState,
                    _COSAPI_COSTYPE cosType, uint64_t firstPhasePresses, uint64_t pressesPerEnrol);
    ~ModuleFamilyAPI() override;

    const ModuleFamilyTable &table() const { return *m_table; }
    const COSFeature_FPModule *feature() const { return m_feature.get(); }
    _COSAPI_COSTYPE cosType() const { return m_cosType; }

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask, _COSAPI_DevInfo *info) override;
    CosRet formatDevice(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *data,
                        uint64_t length) override;
    CosRet signWithSM2(void *handle, _cosDeviceContext *context, const uint8_t *data, uint64_t length,
                       uint8_t *signature, uint64_t *signatureLength) override;
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *name,
                      uint64_t nameLength) override;
    // ...: ignored.
    CosRet clearCOS(void *handle, _cosDeviceContext *context, ...) override;
    // ...: uint64_t, uint64_t (unused), int form; the form must be 1.
    CosRet toLoader(void *handle, _cosDeviceContext *context, ...) override;
    // ...: const uint8_t *serial, uint64_t length
    CosRet writeSN(void *handle, _cosDeviceContext *context, ...) override;
    // Tells the module to use another rate (9600, 19200, 38400, 57600 or
    // 115200). Only the module changes: the host port keeps the rate it was
    // opened with, so the caller reconnects with the new rate in the context.
    CosRet switchSerialParameter(void *handle, _cosDeviceContext *context, uint32_t baudRate, uint8_t, uint8_t,
                                 uint8_t, uint8_t) override;
    // A NULL or empty key turns the channel plain (nothing sent). Without a
    // published feature set or the channel-key flag, nothing happens and the
    // result is 0 (except where the family sends the key unchecked). The key
    // and the stored IV must be 16 bytes; the channel goes on only after the
    // module took the key and the host stored it.
    CosRet setCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                           uint64_t keyLength) override;
    CosRet importCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                              uint64_t keyLength) override;
    // ...: const uint8_t *frame, uint64_t length, uint8_t *reply, uint64_t *replyLength
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    // ...: as sendCommand; type 1 a module frame, 2 a byte stream.
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;
    // The frame is wrapped (0xFE, no data) but the transport, seeing the
    // special operation, sends nothing: it starts the handle's idle closer.
    CosRet setUSBSelectiveSuspend(void *handle, _cosDeviceContext *context, uint64_t idleMs) override;

    // The typed operations behind the variadic slots.
    CosRet clearUserCOS(void *handle, _cosDeviceContext *context);
    CosRet fpModuleToLoader(void *handle, _cosDeviceContext *context);
    CosRet writeSN(void *handle, _cosDeviceContext *context, const uint8_t *serial, uint64_t length);
    // The line-calibration pattern; 0 or the exchange's result as the table says.
    CosRet calibrate_communication(void *handle, _cosDeviceContext *context);
    CosRet sendRaw(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, const uint8_t *data,
                   uint64_t length, uint8_t *reply, uint64_t *replyLength);

    // Length of the channel's SM4 key and IV.
    static constexpr uint64_t kChannelKeyLength = 16;
    // Rate codes of the baud-rate command.
    static constexpr uint32_t kBaudRates[] = {9600, 19200, 38400, 57600, 115200};

protected:
    CosRet ready() const;
    // NOT_SUPPORTED for an absent operation; else ready().
    CosRet opens(const ModuleOpRow &row) const;
    // One exchange of command `code` as `row` says; the status is mapped
    // unless `mapStatus` is false.
    CosRet run(void *handle, const _cosDeviceContext *context, const ModuleOpRow &row, uint8_t code,
               const uint8_t *data, uint64_t length, CmdSet_SModule &reply, bool mapStatus = true);

    const ModuleFamilyTable *m_table;
    std::unique_ptr<RecvParser_SModule> m_parser; // the readiness mark
    std::unique_ptr<COSFeature_FPModule> m_feature;
    _COSAPI_COSTYPE m_cosType;
    uint64_t m_firstPhasePresses;
    uint64_t m_pressesPerEnrol;

private:
    // The module check of the MOS family: the module-check key (CRYPTO_FAIL,
    // logged once, when it is not configured), a session key and a 32-byte
    // challenge from the system's generator, the key set through
    // setCommCryptKey, the challenge signed through signWithSM2 (on the new
    // channel when the module takes channel keys), and the signature r || s
    // verified with the challenge as the digest: CRYPTO_FAIL when it does not
    // verify, RECEIVE_DATA_INVALID when it is not 64 bytes. The channel stays
    // as set whatever the outcome.
    CosRet checkModule(void *handle, _cosDeviceContext *context);
    // Reads, each bounded by the row's drain time, until one finds nothing;
    // the number of replies taken (at most kDrainReads).
    unsigned drainQueued(void *handle, _cosDeviceContext *context);
    // The feature set published from the module's information, asked again
    // while replies arrive after it (an earlier host's late answer was read
    // in its place).
    CosRet publishInStep(void *handle, _cosDeviceContext *context);
    CosRet infoGroup(void *handle, const _cosDeviceContext *context, const ModuleOpRow &row, uint8_t code,
                     uint32_t flags, _COSAPI_DevInfo *info);
};

// A family's full class: its Pure class over the same transport with the full
// row and the connection's COS type.
template <class Pure, const ModuleFamilyTable &FullRow> class FullModule : public Pure
{
public:
    FullModule(typename Pure::TransportType *transport, _COSAPI_COSTYPE cosType) : Pure(transport, FullRow, cosType)
    {
    }
};

extern template class ModuleFamilyAPI<BaseAPIEx_HIDKey>;
extern template class ModuleFamilyAPI<BaseAPIEx_FelvoModule>;
extern template class ModuleFamilyAPI<BaseAPIEx_SerialFPModule>;
extern template class ModuleFamilyAPI<BaseAPIEx_WBFKey>;

// HID modules.
class DevAPI_HIDMOCFPModulePure : public ModuleFamilyAPI<BaseAPIEx_HIDKey>
{
public:
    explicit DevAPI_HIDMOCFPModulePure(BaseAPIEx_HIDKey *transport)
        : ModuleFamilyAPI(transport, kModuleFamily_HIDPure, false, 0, 0, 0)
    {
    }

protected:
    DevAPI_HIDMOCFPModulePure(BaseAPIEx_HIDKey *transport, const ModuleFamilyTable &table, _COSAPI_COSTYPE cosType)
        : ModuleFamilyAPI(transport, table, true, cosType, 0, 0)
    {
    }
};
class DevAPI_HIDMOCFPModule : public FullModule<DevAPI_HIDMOCFPModulePure, kModuleFamily_HID>
{
public:
    using FullModule::FullModule;
};

// Modules behind a USB mass-storage bridge.
class DevAPI_FelvoModulePure : public ModuleFamilyAPI<BaseAPIEx_FelvoModule>
{
public:
    explicit DevAPI_FelvoModulePure(BaseAPIEx_FelvoModule *transport)
        : ModuleFamilyAPI(transport, kModuleFamily_FelvoPure, false, 0, 0, 0)
    {
    }

protected:
    DevAPI_FelvoModulePure(BaseAPIEx_FelvoModule *transport, const ModuleFamilyTable &table,
                           _COSAPI_COSTYPE cosType)
        : ModuleFamilyAPI(transport, table, true, cosType, 0, 0)
    {
    }
};
class DevAPI_FelvoModule : public FullModule<DevAPI_FelvoModulePure, kModuleFamily_Felvo>
{
public:
    using FullModule::FullModule;
};

// Serial modules. The four families share one shape: a Pure class over the
// transport and a full class that adds the COS type.
template <const ModuleFamilyTable &PureRow, bool PureOwnsState>
class SerialModulePure : public ModuleFamilyAPI<BaseAPIEx_SerialFPModule>
{
public:
    explicit SerialModulePure(BaseAPIEx_SerialFPModule *transport)
        : ModuleFamilyAPI(transport, PureRow, PureOwnsState, 0, 0, 0)
    {
    }

protected:
    SerialModulePure(BaseAPIEx_SerialFPModule *transport, const ModuleFamilyTable &table, _COSAPI_COSTYPE cosType,
                     uint64_t firstPhase = 0, uint64_t perEnrol = 0)
        : ModuleFamilyAPI(transport, table, true, cosType, firstPhase, perEnrol)
    {
    }
};

class DevAPI_SerialMOCFPModulePure : public SerialModulePure<kModuleFamily_SerialMOCPure, false>
{
public:
    using SerialModulePure::SerialModulePure;
};
class DevAPI_SerialMOCFPModule : public FullModule<DevAPI_SerialMOCFPModulePure, kModuleFamily_SerialMOC>
{
public:
    using FullModule::FullModule;
};
class DevAPI_SerialMOHFPModulePure : public SerialModulePure<kModuleFamily_SerialMOHPure, false>
{
public:
    using SerialModulePure::SerialModulePure;
};
class DevAPI_SerialMOHFPModule : public FullModule<DevAPI_SerialMOHFPModulePure, kModuleFamily_SerialMOH>
{
public:
    using FullModule::FullModule;
};
class DevAPI_SerialMOH80FPModulePure : public SerialModulePure<kModuleFamily_SerialMOH80Pure, true>
{
public:
    using SerialModulePure::SerialModulePure;
};
class DevAPI_SerialMOH80FPModule : public FullModule<DevAPI_SerialMOH80FPModulePure, kModuleFamily_SerialMOH80>
{
public:
    using FullModule::FullModule;
};
// G3: the presses come from the constructor.
class DevAPI_SerialMOHG3FPModulePure : public SerialModulePure<kModuleFamily_SerialMOHG3Pure, true>
{
public:
    DevAPI_SerialMOHG3FPModulePure(BaseAPIEx_SerialFPModule *transport, uint64_t firstPhasePresses,
                                   uint64_t pressesPerEnrol)
        : SerialModulePure(transport, kModuleFamily_SerialMOHG3Pure, 0, firstPhasePresses, pressesPerEnrol)
    {
    }
    uint64_t firstPhasePresses() const { return m_firstPhasePresses; }
    uint64_t pressesPerEnrol() const { return m_pressesPerEnrol; }

protected:
    DevAPI_SerialMOHG3FPModulePure(BaseAPIEx_SerialFPModule *transport, _COSAPI_COSTYPE cosType,
                                   uint64_t firstPhasePresses, uint64_t pressesPerEnrol)
        : SerialModulePure(transport, kModuleFamily_SerialMOHG3, cosType, firstPhasePresses, pressesPerEnrol)
    {
    }
};
class DevAPI_SerialMOHG3FPModule : public DevAPI_SerialMOHG3FPModulePure
{
public:
    DevAPI_SerialMOHG3FPModule(BaseAPIEx_SerialFPModule *transport, _COSAPI_COSTYPE cosType,
                               uint64_t firstPhasePresses, uint64_t pressesPerEnrol)
        : DevAPI_SerialMOHG3FPModulePure(transport, cosType, firstPhasePresses, pressesPerEnrol)
    {
    }
};

// USB vendor-class modules: the match-on-chip module (DevAPI_WBFMOCFPModule.h),
// those that match on the host (MOH160, MOH96, MOH, G3) and the MOS modules:
// a Pure class over the transport and a full class that adds the COS type.
// The match-on-host and MOS families report fixed template figures (capacity
// 1000, first index 0, the family's press counts); of them only G3 reads the
// module identifier.
// The MOS full class checks the module's SM2 signature at initdevice against
// the module-check key (the library setting COSKeyId::ModuleCheckKey, which
// has no default: without it the connection is refused).
template <const ModuleFamilyTable &PureRow> class WBFModulePure : public ModuleFamilyAPI<BaseAPIEx_WBFKey>
{
public:
    explicit WBFModulePure(BaseAPIEx_WBFKey *transport) : ModuleFamilyAPI(transport, PureRow, true, 0, 0, 0) {}

protected:
    WBFModulePure(BaseAPIEx_WBFKey *transport, const ModuleFamilyTable &table, _COSAPI_COSTYPE cosType,
                  uint64_t firstPhase = 0, uint64_t perEnrol = 0)
        : ModuleFamilyAPI(transport, table, true, cosType, firstPhase, perEnrol)
    {
    }
};

class DevAPI_WBFMOH160FPModulePure : public WBFModulePure<kModuleFamily_WBFMOH160Pure>
{
public:
    using WBFModulePure::WBFModulePure;
};
class DevAPI_WBFMOH160FPModule : public FullModule<DevAPI_WBFMOH160FPModulePure, kModuleFamily_WBFMOH160>
{
public:
    using FullModule::FullModule;
};
class DevAPI_WBFMOH96FPModulePure : public WBFModulePure<kModuleFamily_WBFMOH96Pure>
{
public:
    using WBFModulePure::WBFModulePure;
};
class DevAPI_WBFMOH96FPModule : public FullModule<DevAPI_WBFMOH96FPModulePure, kModuleFamily_WBFMOH96>
{
public:
    using FullModule::FullModule;
};
class DevAPI_WBFMOHFPModulePure : public WBFModulePure<kModuleFamily_WBFMOHPure>
{
public:
    using WBFModulePure::WBFModulePure;
};
class DevAPI_WBFMOHFPModule : public FullModule<DevAPI_WBFMOHFPModulePure, kModuleFamily_WBFMOH>
{
public:
    using FullModule::FullModule;
};
// G3: the press counts come from the constructor (first-phase, per enrolment).
class DevAPI_WBFMOHG3FPModulePure : public WBFModulePure<kModuleFamily_WBFMOHG3Pure>
{
public:
    DevAPI_WBFMOHG3FPModulePure(BaseAPIEx_WBFKey *transport, uint64_t firstPhasePresses, uint64_t pressesPerEnrol)
        : WBFModulePure(transport, kModuleFamily_WBFMOHG3Pure, 0, firstPhasePresses, pressesPerEnrol)
    {
    }
    uint64_t firstPhasePresses() const { return m_firstPhasePresses; }
    uint64_t pressesPerEnrol() const { return m_pressesPerEnrol; }

protected:
    DevAPI_WBFMOHG3FPModulePure(BaseAPIEx_WBFKey *transport, _COSAPI_COSTYPE cosType, uint64_t firstPhasePresses,
                                uint64_t pressesPerEnrol)
        : WBFModulePure(transport, kModuleFamily_WBFMOHG3, cosType, firstPhasePresses, pressesPerEnrol)
    {
    }
};
class DevAPI_WBFMOHG3FPModule : public DevAPI_WBFMOHG3FPModulePure
{
public:
    DevAPI_WBFMOHG3FPModule(BaseAPIEx_WBFKey *transport, _COSAPI_COSTYPE cosType, uint64_t firstPhasePresses,
                            uint64_t pressesPerEnrol)
        : DevAPI_WBFMOHG3FPModulePure(transport, cosType, firstPhasePresses, pressesPerEnrol)
    {
    }
};
// MOS: the Pure class already keeps the COS type.
class DevAPI_WBFMOSFPModulePure : public WBFModulePure<kModuleFamily_WBFMOSPure>
{
public:
    DevAPI_WBFMOSFPModulePure(BaseAPIEx_WBFKey *transport, _COSAPI_COSTYPE cosType)
        : WBFModulePure(transport, kModuleFamily_WBFMOSPure, cosType)
    {
    }

protected:
    DevAPI_WBFMOSFPModulePure(BaseAPIEx_WBFKey *transport, const ModuleFamilyTable &table, _COSAPI_COSTYPE cosType)
        : WBFModulePure(transport, table, cosType)
    {
    }
};
class DevAPI_WBFMOSFPModule : public FullModule<DevAPI_WBFMOSFPModulePure, kModuleFamily_WBFMOS>
{
public:
    using FullModule::FullModule;
};
