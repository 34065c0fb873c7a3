// The factory of device families. It ties the three numbers of a connection
// together: the device type of a registry row (the transport and its
// identifier filters), the COS types a device of that type is offered as, and
// the core class that serves each COS type. It keeps no state; its tables are
// constant data (COSFactory.cpp).
#pragma once
#include <cstdint>

#include "COSAPI_Types.h"
#include "COSCommon.h"
#include "DeviceIo.h"

class CommonCore;
class COSInstance;

class COSFactory
{
public:
    // Highest COS type and device type the tables know.
    static constexpr _COSAPI_COSTYPE kMaxCOSType = 204;
    static constexpr _DEV_DEVTYPE kMaxDevType = 117;
    // Length of the longest COS-type list of a device type.
    static constexpr uint64_t kMaxCOSTypesPerDevType = 14;

    // A new core for the COS type, owned by the caller. NOT_SUPPORTED for a
    // COS type without a core (and any number above 204); *out is then left
    // alone.
    static CosRet getCommonCore(_COSAPI_COSTYPE costype, CommonCore **out);
    // The complete instance of a connection: the core's transport, then its
    // API objects in slot order, packed into a new COSInstance; the core is
    // deleted. The handle is not read. On failure *out is NULL, nothing built
    // is left behind and the failing step's code is returned.
    static CosRet getCOSInstance(void *deviceHandle, _COSAPI_COSTYPE costype, COSInstance **out);
    // Destroys an instance (NULL accepted); always OK.
    static CosRet releaseCOSInstance(COSInstance *instance);
    // The number of COS types of a device type in *count and, when list is
    // not NULL, the types themselves in offer order (room for
    // kMaxCOSTypesPerDevType entries). DEV_TYPE_UNSUPPORT for a device type
    // without a list; *count is then left alone.
    static CosRet cosTypesFromDevType(_DEV_DEVTYPE devtype, _COSAPI_COSTYPE *list, uint64_t *count);
    // The device type a COS type is opened through; DEV_TYPE_UNSUPPORT (and
    // *out left alone) for a COS type without one.
    static CosRet devTypeFromCOSType(_COSAPI_COSTYPE costype, _DEV_DEVTYPE *out);

    // Steps 2 and following of getCOSInstance on a core the caller owns: the
    // transport, the API getters in slot order, the instance. On a failure
    // everything obtained is deleted (the API objects in the order device,
    // e-wallet, fingerprint, PIN, key-store, disk, test, reader, NFRV, tax,
    // printer, extension, SPI, then the transport) and *out is NULL.
    static CosRet assembleInstance(CommonCore &core, COSInstance **out);
};
