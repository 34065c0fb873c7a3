// Transport objects whose messages need no framing of their own beyond the
// protocol's: the USB-to-SPI bridge (BaseAPIEx_USBMockSPI, send-only and
// receive-only halves), the TF crypto card (BaseAPIEx_Prosk, one exchange per
// command) and the block disk (BaseAPIEx_ProskCryptStore, whose exchange is a
// special operation named by the context alone). Transport failures are
// converted once.
#pragma once
#include <cstdint>

#include "BaseAPIEx.h"
#include "CmdCryptParam.h"
#include "CmdProtocal_Apdu.h"
#include "CmdProtocal_Simple.h"
#include "CmdSet.h"

class CmdControlParam;

class BaseAPIEx_USBMockSPI : public BaseAPIEx
{
public:
    BaseAPIEx_USBMockSPI();
    ~BaseAPIEx_USBMockSPI() override;

    // NOT_SUPPORTED: the bridge's commands are written and read separately.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, ProtocalParam_USBMockSPI *param, CmdSet *command, CmdSet *reply);
    // One write (direction 1).
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, ProtocalParam_USBMockSPI *param, CmdSet *command);
    // One read of up to 102,400 bytes (direction 2), unwrapped.
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_USBMockSPI *param, CmdSet *reply);
};

class BaseAPIEx_Prosk : public BaseAPIEx
{
public:
    BaseAPIEx_Prosk();
    ~BaseAPIEx_Prosk() override;

    // Wrap, one transport call with the caller's direction (reply capacity
    // 102,400), unwrap.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, ProtocalParam_Prosk *param, CmdSet *command, CmdSet *reply);
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, ProtocalParam_Prosk *param, CmdSet *command);
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_Prosk *param, CmdSet *reply);

    CmdCryptParam *m_curCryptParam = nullptr;
    CmdCryptParam m_cryptParam;
};

class BaseAPIEx_ProskCryptStore : public BaseAPIEx
{
public:
    BaseAPIEx_ProskCryptStore();
    ~BaseAPIEx_ProskCryptStore() override;

    // One transport call without request or reply bytes: the context's
    // special operation and its record say what the transport does. Only
    // the handle and the context are read.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, ProtocalParam *param, CmdSet *command, CmdSet *reply);
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, ProtocalParam *param, CmdSet *command);
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam *param, CmdSet *reply);
};
