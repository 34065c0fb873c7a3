// Transport objects whose messages need no framing of their own beyond the
// protocol's: the USB-to-SPI bridge (BaseAPIEx_USBMockSPI, send-only and
// receive-only halves), the TF crypto card and the Bluetooth devices
// (BaseAPIEx_Prosk, BaseAPIEx_Bluetooth: one exchange per command) and the
// block disk (BaseAPIEx_ProskCryptStore, whose exchange is a special
// operation named by the context alone). Transport failures are converted
// once.
#pragma once
#include <cstdint>

#include "BaseAPIEx.h"
#include "CmdCryptParam.h"
#include "CmdProtocal_Apdu.h"
#include "CmdProtocal_Bluetooth.h"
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
                       CmdControlParam *control, ProtocalParam_USBMockSPI *param, CmdSet *command,
                       CmdSet *reply);
    // One write (direction 1).
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, ProtocalParam_USBMockSPI *param, CmdSet *command);
    // One read of up to 102,400 bytes (direction 2), unwrapped.
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_USBMockSPI *param, CmdSet *reply);
};

// A transport whose every command is one transport call: wrap, one
// DeviceIo_SendCmd_Ex with the caller's direction (reply capacity 102,400),
// unwrap. The halves answer NOT_SUPPORTED. `Protocol` is made by the
// constructor; `Param` is the family's record.
template <typename Protocol, typename Param> class BaseAPIEx_SingleExchange : public BaseAPIEx
{
public:
    BaseAPIEx_SingleExchange();
    ~BaseAPIEx_SingleExchange() override;

    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, Param *param, CmdSet *command, CmdSet *reply);
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, Param *param, CmdSet *command);
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, Param *param, CmdSet *reply);

    // NULL: no operation of these families keys the channel.
    CmdCryptParam *m_curCryptParam = nullptr;
    CmdCryptParam m_cryptParam;
};

// The TF crypto card.
class BaseAPIEx_Prosk : public BaseAPIEx_SingleExchange<CmdProtocal_Prosk, ProtocalParam_Prosk>
{
public:
    ~BaseAPIEx_Prosk() override;
};

// The Bluetooth keyboard and printer.
class BaseAPIEx_Bluetooth : public BaseAPIEx_SingleExchange<CmdProtocal_Bluetooth, ProtocalParam_Bluetooth>
{
public:
    ~BaseAPIEx_Bluetooth() override;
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
