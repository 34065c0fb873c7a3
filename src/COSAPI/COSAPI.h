// The device library's function interface: set-up, enumeration, connection,
// device information, the type translations, and the calls that forward to a
// connection's device, PIN and fingerprint objects.
//
// A caller enumerates devices (one element per COS type a physical device can
// be driven as), connects one element and gets a context; every later call
// names that context and an optional device context (NULL reads as a context
// of zeros). Every function returns a library code (COSCommon.h), 0 for
// success. A forwarding call checks only the context: NULL gives 0x80000002,
// a connection without the object the call needs gives 0x8000000C; the
// object's own code is returned unchanged.
#pragma once
#include <cstddef>
#include <cstdint>

#include "COSAPI_FPRecord.h"
#include "COSAPI_Types.h"
#include "DeviceContext.h"
#include "DeviceIo.h"

class COSInstance;

extern "C" {

// One enumerated device: the COS type it is driven as and the transport's
// path of the physical device.
struct _COSAPI_ENUM_ELEMENT {
    uint32_t cosType;
    char path[512]; // NUL-terminated, as the transport reported it
};

// One connection, made by COSAPI_Connect and released by COSAPI_DisConnect.
// Callers treat it as opaque.
struct _COSAPIContext {
    void *handle;          // the transport handle (DeviceIo_Connect_Ex)
    COSInstance *instance; // the connection's objects, owned by the context
    uint32_t cosType;
};

static_assert(sizeof(_COSAPI_ENUM_ELEMENT) == 516, "enumeration element layout");
static_assert(offsetof(_COSAPIContext, instance) == 8 && offsetof(_COSAPIContext, cosType) == 16,
              "context layout");

// Progress of a firmware download: argument as given, progress so far.
typedef void (*COSAPI_ProgressCallback)(void *argument, uint64_t progress);

// Stores the low byte of value as the process-wide library configuration
// (read by nothing else).
uint32_t COSAPI_SetLibraryConfigure(uint32_t value);

// Lists the devices present, one element per COS type of each device's type,
// in the transport's order and the factory's order. count holds the room of
// elements on entry and the number of elements on return; a NULL elements
// asks for the number only; too little room gives 0x80000008 with the number
// needed in count. A device whose type has no COS family is skipped.
uint32_t COSAPI_EnumDevice(const _cosDeviceContext *deviceContext, _COSAPI_ENUM_ELEMENT *elements,
                           uint64_t *count);
// Opens the element's device, builds its objects and prepares the device
// (its device object's initdevice). On failure nothing stays open and
// *context is not written.
uint32_t COSAPI_Connect(const _COSAPI_ENUM_ELEMENT *element, const _cosDeviceContext *deviceContext,
                        _COSAPIContext **context);
// Closes the device through its device object and releases the context in
// every case; a failed close still closes and frees the transport handle.
uint32_t COSAPI_DisConnect(_COSAPIContext *context, const _cosDeviceContext *deviceContext);
// Zeroes the record, stores the COS type's low byte when mask has 0x2, and has
// the device object fill the other groups asked for.
uint32_t COSAPI_GetDeviceInfo(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t mask,
                              _COSAPI_DevInfo *info);

// The factory's translations (COSFactory).
uint32_t COSAPI_DevTypeFromCOSType(uint32_t cosType, _DEV_DEVTYPE *devType);
// The number of COS types of a device type in *count and, when cosTypes is
// not NULL, the types themselves in offer order. *count is output only (its
// value on entry is not read): a list must have room for
// COSAPI_MAX_COSTYPES_PER_DEVTYPE entries, the longest list there is. A
// device type without a list gives 0x80000037 and writes nothing.
constexpr uint64_t COSAPI_MAX_COSTYPES_PER_DEVTYPE = 14;
uint32_t COSAPI_COSTypesFromDevType(_DEV_DEVTYPE devType, uint32_t *cosTypes, uint64_t *count);

// Device object.
uint32_t COSAPI_ImportCommCryptKey(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                   const uint8_t *key, uint64_t length);
uint32_t COSAPI_SetCommCryptKey(_COSAPIContext *context, _cosDeviceContext *deviceContext, const uint8_t *key,
                                uint64_t length);
uint32_t COSAPI_FormatDevice(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint8_t kind,
                             const uint8_t *data, uint64_t length);
uint32_t COSAPI_SignWithSM2(_COSAPIContext *context, _cosDeviceContext *deviceContext, const uint8_t *data,
                            uint64_t length, uint8_t *signature, uint64_t *signatureLength);
uint32_t COSAPI_SwitchSerialParameter(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                      uint32_t baudRate, uint8_t flowControl, uint8_t dataBits,
                                      uint8_t parity, uint8_t stopBits);
uint32_t COSAPI_SendCommand(_COSAPIContext *context, _cosDeviceContext *deviceContext, const uint8_t *command,
                            uint64_t length, uint8_t *reply, uint64_t *replyLength);
uint32_t COSAPI_SendCommandEx(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                              const uint8_t *command, uint64_t length, uint8_t *reply, uint64_t *replyLength);
uint32_t COSAPI_Shuffle(_COSAPIContext *context, _cosDeviceContext *deviceContext);
uint32_t COSAPI_SetUSBSelectiveSuspend(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                       uint64_t idleMs);
// Fingerprint-module form (selector 1) of the firmware update.
uint32_t COSAPI_FPModule_UpdateCOS(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                   const uint8_t *image, uint64_t length, COSAPI_ProgressCallback callback,
                                   void *argument);
// Fingerprint-module form (selector 1) of the switch to the loader; the two
// values are passed through unread by that form.
uint32_t COSAPI_FPModule_ToLoader(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint64_t value1,
                                  uint64_t value2);
uint32_t COSAPI_FPModule_DownloadCOS(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                     const uint8_t *image, uint64_t length, COSAPI_ProgressCallback callback,
                                     void *argument);
uint32_t COSAPI_FPModule_ClearCOS(_COSAPIContext *context, _cosDeviceContext *deviceContext);
uint32_t COSAPI_FPModule_WriteSN(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                 const uint8_t *serial, uint64_t length);

// PIN object; kinds are passed as their low byte.
uint32_t COSAPI_InitPIN(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                        const uint8_t *pin, uint64_t length);
uint32_t COSAPI_VerifyPIN(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                          const uint8_t *pin, uint64_t length);
uint32_t COSAPI_ChangePIN(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                          const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                          uint64_t newLength);
uint32_t COSAPI_GetRetryCount(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                              uint64_t *remaining);
uint32_t COSAPI_GetPINInitState(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                                uint8_t *state);
uint32_t COSAPI_ClearPINState(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind);
uint32_t COSAPI_GetPINVerifyState(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                                  uint8_t *state);

// Fingerprint object.
uint32_t COSAPI_EnrollFP(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                         const _COSAPI_EnrollFPMessage *message);
uint32_t COSAPI_GetEnrollFPStateEx(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                   const _COSAPI_GetFPStatusParam *param, _COSAPI_FPRecord *record);
uint32_t COSAPI_GetEnrollFPState(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                 _COSAPI_FPRecord *record);
uint32_t COSAPI_VerifyFP(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                         const _COSAPI_VerifyFPMessage *message);
uint32_t COSAPI_GetVerifyFPStateEx(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                   const _COSAPI_GetFPStatusParam *param, _COSAPI_VerifyFPResult *results,
                                   uint64_t *count);
uint32_t COSAPI_GetVerifyFPState(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                 _COSAPI_VerifyFPResult *results, uint64_t *count);
uint32_t COSAPI_AbortFP(_COSAPIContext *context, _cosDeviceContext *deviceContext);
uint32_t COSAPI_CalibrateFP(_COSAPIContext *context, _cosDeviceContext *deviceContext);
uint32_t COSAPI_GetFPList(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                          _COSAPI_FPRecord *records, uint64_t *count);
uint32_t COSAPI_GetFPList_BIOS(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                               _COSAPI_FPRecord *records, uint64_t *count);
uint32_t COSAPI_DeleteFP(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                         const _COSAPI_FPRecord *records, uint64_t count);
uint32_t COSAPI_GetEnrollFPData(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint8_t *buffer,
                                uint64_t *length);
uint32_t COSAPI_GetEnrollFPModule(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint8_t *buffer,
                                  uint64_t *length);
uint32_t COSAPI_ImportFPData(_COSAPIContext *context, _cosDeviceContext *deviceContext, const uint8_t *data,
                             uint64_t length);
uint32_t COSAPI_ImportFPModule(_COSAPIContext *context, _cosDeviceContext *deviceContext, const uint8_t *data,
                               uint64_t length);
uint32_t COSAPI_EnrollImage(_COSAPIContext *context, _cosDeviceContext *deviceContext);
uint32_t COSAPI_GetSensorImage(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                               uint8_t *buffer, uint64_t *length);
uint32_t COSAPI_WriteFPName(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                            const _COSAPI_FPRecord *record, const char *name);
uint32_t COSAPI_ReadFPName(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                           const _COSAPI_FPRecord *record, char *name, uint64_t *length);
uint32_t COSAPI_IsFPRecordsEqual(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                 const _COSAPI_FPRecord *first, const _COSAPI_FPRecord *second);
uint32_t COSAPI_GetFPVerifyState(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                 const _COSAPI_FPRecord *record, uint8_t *state);
uint32_t COSAPI_SetFPSensorParam(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                 const _COSAPI_FPSensorParam *param);
uint32_t COSAPI_GetFPSensorParam(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                 _COSAPI_FPSensorParam *param);

// Disk names (no operation of the library uses them).

// True for the disk device types 17, 18, 19, 23, 24, 27, 31, 32, 33, 43, 50.
bool COSAPI_Inner_IsDiskDevice(uint32_t devType);
// Splits a disk name "x&first&y&second&number#third": first lies between the
// first and second '&', second between the third and fourth, number is the
// decimal integer that starts right after the fourth '&', third is all after
// the first '#' behind it. Each text is stored NUL-terminated. NULL arguments
// or a number that cannot be read give 0x80000002, a missing '&' or '#'
// 0x80000013, a text too long for its room (NUL included) 0x80000008; a
// failure writes nothing.
uint32_t COSAPI_Inner_GetDiskSeperateNames(const char *name, char *first, uint64_t firstRoom, char *second,
                                           uint64_t secondRoom, char *third, uint64_t thirdRoom,
                                           int64_t *number);
// Whether two disk names name the same disk (same first, second and third
// texts) and, if so, whether the new one's number is larger. Texts longer
// than 511 characters give 0x80000013; other split failures as they are.
uint32_t VQ_COSAPI_Inner_IsDiskNameNeedUpdate(const char *oldName, const char *newName, int *same,
                                              int *newer);
}
