// The device-type registry: the transport layer's one flat interface.
//
// A device type names one registry row. A row is one backend: a table of five
// functions of one transport (USB vendor-class bulk, HID, CCID, SCSI generic,
// USB bulk-only, serial line, Bluetooth) whose enumerator knows the
// identifiers of one device family. The registry never looks inside a
// transport's own handle; it only dispatches through the row.
//
// Every function returns a transport code (DevRet, DeviceIo_Ret.h).
#pragma once
#include <cstdint>

#include "CommUtil_Ret.h"
#include "DeviceContext.h"
#include "DeviceIo_Ret.h"

extern "C" {

// Device-type number: the registry key (0 marks a free slot).
typedef uint32_t _DEV_DEVTYPE;

// Longest path a transport reports, without its NUL.
#define DEVICEIO_MAX_PATH_LENGTH 511
// Largest enumeration buffer a transport's EnumDevice writes.
#define DEVICEIO_ENUM_BUFFER_SIZE 131072

// One enumerated device.
struct _deviceEnumElement {
    uint32_t type;  // device type of the row that found it
    char path[512]; // the transport's name for the device, NUL-terminated
};

// Shapes of the five entries of a transport. Each returns a transport code.

// Writes the paths of all matching devices back to back into `buffer`, each
// followed by its NUL (USB enumerators add one more NUL after the last path
// when room allows). `length` holds the capacity on entry and the bytes
// needed or written on return; `count` receives the number of paths. A null
// buffer asks only for the length and count; a too-small one gives
// BUFFER_TOO_SMALL with the length needed. `context` is the caller's and is
// not read by any enumerator.
typedef uint32_t (*DeviceIo_EnumDeviceFunc)(const _cosDeviceContext *context, char *buffer, uint64_t *length,
                                            uint64_t *count);
// Opens the device named by `path` (NUL-terminated) and hands out the
// transport's own handle, which the transport owns until DisConnect.
typedef uint32_t (*DeviceIo_ConnectFunc)(const char *path, const _cosDeviceContext *context, void **handle);
// Closes the device and frees the transport handle. On failure the handle
// stays valid and the close may be tried again.
typedef uint32_t (*DeviceIo_DisConnectFunc)(void *handle, const _cosDeviceContext *context);
// One exchange. `context` (may be null) carries direction, special operation,
// timeout and LUN; `replyLength` holds the capacity on entry and the bytes
// delivered (or needed, with BUFFER_TOO_SMALL) on return.
typedef uint32_t (*DeviceIo_SendCmdFunc)(void *handle, const _deviceContext *context, const uint8_t *request,
                                         uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);
// Transport-specific reset (a reader's answer-to-reset, a bus reset, or
// nothing); `replyLength` in/out as for SendCmd.
typedef uint32_t (*DeviceIo_ResetFunc)(void *handle, const _deviceContext *context, uint8_t *reply,
                                       uint64_t *replyLength);

// A registry row's backend table. A null entry makes the registry answer
// DEV_FUNC_INVALID for that operation.
struct _deviceFuncList {
    DeviceIo_EnumDeviceFunc EnumDevice; // lists the paths of the family's devices
    DeviceIo_ConnectFunc Connect;       // opens one path
    DeviceIo_DisConnectFunc DisConnect; // closes a transport handle
    DeviceIo_SendCmdFunc SendCmd;       // one exchange, or a special operation
    DeviceIo_ResetFunc Reset;           // transport-specific reset
};

// What DeviceIo_Connect_Ex hands out (callers keep it as an opaque pointer).
struct _deviceHandle {
    uint32_t type;                   // device type it was opened through
    void *devHandle;                 // the transport's own handle
    const _deviceFuncList *funcList; // the row it dispatches through
};

// Runs every row's enumerator in slot order. `elements` (may be null) holds
// room for `*count` entries; `*count` receives the number of devices found.
// A null `elements` only counts. Too small an array is filled and gives
// BUFFER_TOO_SMALL with the total in `*count`.
uint32_t DeviceIo_EnumDevice_Ex(const _cosDeviceContext *context, _deviceEnumElement *elements,
                                uint64_t *count);
// Opens element->path through the row of element->type; *handle receives a
// _deviceHandle, or null on failure.
uint32_t DeviceIo_Connect_Ex(const _deviceEnumElement *element, const _cosDeviceContext *context,
                             void **handle);
// Closes through the row; the handle is freed only when the close succeeds.
uint32_t DeviceIo_DisConnect_Ex(void *handle, const _cosDeviceContext *context);
// Closes through the row as DeviceIo_DisConnect_Ex does, then frees the
// handle whatever the close answered (for a caller that gives the connection
// up for good); returns the close's code.
uint32_t DeviceIo_Inner_DisConnectRelease(void *handle, const _cosDeviceContext *context);
uint32_t DeviceIo_SendCmd_Ex(void *handle, const _deviceContext *context, const uint8_t *request,
                             uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);
uint32_t DeviceIo_Reset_Ex(void *handle, const _deviceContext *context, uint8_t *reply,
                           uint64_t *replyLength);

// The user range is slots 32 to 127. A user type may take over the row of a
// built-in type of slots 32 to 105; deleting it brings the built-in row back.
// These three functions must not run while another thread enumerates,
// connects or holds a handle of the type concerned.

// Copies the five entries of a type registered in slots 32 to 127.
uint32_t DeviceIo_GetUserDevFuncList(uint32_t type, _deviceFuncList *list);
// Registers `type` with a copy of `list`, or replaces the list of that type.
uint32_t DeviceIo_AddUserDeviceType(uint32_t type, const _deviceFuncList *list);
// Removes a user type (restoring the built-in row it replaced, if any).
uint32_t DeviceIo_DeleteUserDeviceType(uint32_t type);

// Transport code for a platform-utility code (named locks, threads, ciphers).
uint32_t DEVComm_CommUtilRetConvert(uint32_t code);
}

inline DevRet DEVComm_ConvertRet(UtilRet r)
{
    return static_cast<DevRet>(DEVComm_CommUtilRetConvert(toU32(r)));
}
