// Conversion of libusb-1.0 codes into transport codes. Every USB transport
// has its own table of 100 rows indexed by code + 99 (codes -99 to 0); the
// tables agree except in the rows for NO_DEVICE, NOT_FOUND and INTERRUPTED,
// which each transport chooses.
#pragma once
#include <cstdint>
#include <libusb.h>

#include "DeviceIo_Ret.h"

struct DeviceIo_LibusbRetTable {
    static constexpr int kLowest = -99;
    static constexpr int kRows = 100;
    DevRet rows[kRows];

    DevRet lookup(int code) const
    {
        if (code < kLowest || code > 0)
            return DevRet::UNKOWN;
        return rows[code - kLowest];
    }
};

constexpr DeviceIo_LibusbRetTable DeviceIo_MakeLibusbRetTable(DevRet noDevice, DevRet notFound,
                                                              DevRet interrupted)
{
    DeviceIo_LibusbRetTable t{};
    for (DevRet &row : t.rows)
        row = DevRet::UNKOWN; // OVERFLOW, PIPE, OTHER and every unnamed code
    auto at = [&t](int code) -> DevRet & { return t.rows[code - DeviceIo_LibusbRetTable::kLowest]; };
    at(LIBUSB_SUCCESS) = DevRet::OK;
    at(LIBUSB_ERROR_IO) = DevRet::COMMUNICATE_FAIL;
    at(LIBUSB_ERROR_INVALID_PARAM) = DevRet::ARGUMENTBAD;
    at(LIBUSB_ERROR_ACCESS) = DevRet::PERMISSION_INVALID;
    at(LIBUSB_ERROR_NO_DEVICE) = noDevice;
    at(LIBUSB_ERROR_NOT_FOUND) = notFound;
    at(LIBUSB_ERROR_BUSY) = DevRet::DEV_BUSY;
    at(LIBUSB_ERROR_TIMEOUT) = DevRet::TIMEOUT;
    at(LIBUSB_ERROR_INTERRUPTED) = interrupted;
    at(LIBUSB_ERROR_NO_MEM) = DevRet::HOST_MEMORY;
    at(LIBUSB_ERROR_NOT_SUPPORTED) = DevRet::CALL_NOT_SUPPORTED;
    return t;
}
