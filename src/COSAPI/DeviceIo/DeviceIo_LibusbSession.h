// What the USB transports share: a library context with its device list,
// released together unless handed on; the delivery of collected paths into an
// enumeration buffer; a scope guard for a transport's named lock.
#pragma once
#include "CommMutexGuard.h"
#include <cstdint>
#include <cstring>
#include <libusb.h>
#include <string>

#include "CommMutex.h"
#include "DeviceIo.h"
#include "DeviceIo_LibusbRet.h"

struct DeviceIo_LibusbSession {
    libusb_context *context = nullptr;
    libusb_device **list = nullptr;
    ssize_t count = 0;

    // Creates the context and reads the device list; a failing init is
    // converted with the transport's table, an unreadable list is ENUM_FAIL.
    DevRet open(const DeviceIo_LibusbRetTable &table)
    {
        const int rc = libusb_init(&context);
        if (rc != LIBUSB_SUCCESS) {
            context = nullptr;
            return table.lookup(rc);
        }
        count = libusb_get_device_list(context, &list);
        if (count < 0) {
            list = nullptr;
            return DevRet::ENUM_FAIL;
        }
        return DevRet::OK;
    }
    ~DeviceIo_LibusbSession()
    {
        if (list != nullptr)
            libusb_free_device_list(list, 1);
        if (context != nullptr)
            libusb_exit(context);
    }
};

// Hands the `found` NUL-terminated paths collected in `paths` to an
// enumerator's caller, with the extra NUL the USB enumerators add when at
// least one path was written and room allows. A null buffer asks only for the
// length; a too-small one gives BUFFER_TOO_SMALL with the length needed.
inline DevRet DeviceIo_PutEnumPaths(std::string &paths, uint64_t found, char *buffer, uint64_t *length,
                                    uint64_t *pathCount)
{
    if (found > 0 && paths.size() <= DEVICEIO_ENUM_BUFFER_SIZE - 2)
        paths.push_back('\0');
    const uint64_t used = paths.size();
    *pathCount = found;
    if (buffer != nullptr && *length < used) {
        *length = used;
        return DevRet::BUFFER_TOO_SMALL;
    }
    if (buffer != nullptr)
        std::memcpy(buffer, paths.data(), used);
    *length = used;
    return DevRet::OK;
}

