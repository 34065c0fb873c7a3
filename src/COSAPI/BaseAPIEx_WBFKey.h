// Transport object of every device family behind the USB vendor-class bulk
// transport: the fingerprint modules, their boot loaders and the keys of the
// same interface. Each exchange wraps a command set in the USB envelope
// (CmdProtocal_WBFKey), moves it through DeviceIo_SendCmd_Ex, converts a
// transport failure once, unwraps the reply into the reply set and, after a
// successful exchange only, waits the family's post-command time.
//
// In cascade mode (one family of keys) the envelope body travels in chunks of
// at most 53 bytes, each behind its own header: "VRQL" C1 on every chunk that
// is followed by more, "VRQL" C0 on the last, then the chunk's length.
//
// Each exchange takes its 102,400-byte buffers from the calling thread's store
// of reused blocks (wiped before reuse); nothing but the configuration is kept
// between exchanges. The class takes no lock: the USB
// transport serialises each transport call, and callers that use cascade mode
// (several transport calls per exchange) serialise their exchanges themselves.
#pragma once
#include <cstdint>

#include "BaseAPIEx.h"
#include "COSCommon.h"
#include "CascadeConfig.h"
#include "CmdCryptParam.h"
#include "CmdProtocal_WBFKey.h"
#include "CmdSet.h"
#include "DeviceContext.h"

class CmdControlParam;
class COSFeature_FPModule;

class BaseAPIEx_WBFKey : public BaseAPIEx
{
public:
    // Largest envelope sent or received in one transport call.
    static constexpr uint64_t kExchangeBufferSize = 102400;

    // No post-command pause.
    BaseAPIEx_WBFKey();
    // Waits `sleepMs` milliseconds after each successful exchange.
    explicit BaseAPIEx_WBFKey(uint64_t sleepMs);
    ~BaseAPIEx_WBFKey() override;

    // Arguments of the three exchanges: the registry's device handle, the
    // caller's device context (may be NULL; never modified), the channel
    // cipher (NULL on a plain channel), a control record this transport does
    // not read, the envelope parameters, and the command set to send and/or
    // the one that receives the reply (reset by the caller).

    // One complete exchange: send, then receive.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, ProtocalParam_WBFKey *param, CmdSet *command, CmdSet *reply);
    // Send only.
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, ProtocalParam_WBFKey *param, CmdSet *command);
    // Receive only.
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_WBFKey *param, CmdSet *reply);

    // Cascade mode for every later exchange.
    void set_cascade_communicate(bool on) { m_cascade = on; }
    bool isCascade() const { return m_cascade; }
    uint64_t postCommandSleep() const { return m_sleepMs; }
    const CascadeConfig &cascadeConfig() const { return m_cascadeConfig; }

    // The channel as the device API keeps it: NULL while plain; pointed at
    // m_cryptParam when the device API switches encryption on.
    CmdCryptParam *m_curCryptParam = nullptr;
    // The channel cipher record (SM4 key and the IV received from the module).
    CmdCryptParam m_cryptParam;
    // The module's feature set, stored by its device API; not owned.
    COSFeature_FPModule *m_feature = nullptr;

private:
    CmdProtocal_WBFKey *protocol() const { return static_cast<CmdProtocal_WBFKey *>(m_cmdProtocal); }
    CosRet sendChunks(void *handle, _deviceContext &context, const uint8_t *envelope, uint64_t length);
    CosRet receiveChunks(void *handle, _deviceContext &context, CmdCryptParam *crypt,
                         ProtocalParam_WBFKey *param, CmdSet *reply);
    void pause() const;

    CascadeConfig m_cascadeConfig;
    bool m_cascade = false;
    uint64_t m_sleepMs = 0;
};
