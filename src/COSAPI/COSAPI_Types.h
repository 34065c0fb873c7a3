// Plain types of the function interface shared by the API objects: the COS
// type number, the command-set kind of raw commands and the device
// information record.
#pragma once
#include <cstddef>
#include <cstdint>

// Device-family number, 0 to 204. COS types have no names; the number is the
// whole identity.
typedef uint32_t _COSAPI_COSTYPE;

// What the bytes of a raw command are (DevAPI::sendCommandEx).
enum _COSAPI_CMDSET_TYPE : uint32_t {
    COSAPI_CMDSET_MODULE_FRAME = 1, // a caller-built module frame
    COSAPI_CMDSET_BYTE_STREAM = 2,  // raw bytes in the transport's envelope
    COSAPI_CMDSET_APDU = 3,         // raw APDU bytes
};

// Request flags of _COSAPI_DevInfo; a request mask is their bitwise OR.
enum : uint32_t {
    COSAPI_DEVINFO_COSTYPE = 0x2,
    COSAPI_DEVINFO_SERIALNUMBER = 0x8,
    COSAPI_DEVINFO_VERSION = 0x10,
    COSAPI_DEVINFO_CAPACITY = 0x800,
    COSAPI_DEVINFO_FIRSTINDEX = 0x1000,
    COSAPI_DEVINFO_FIRMWARETEXT = 0x8000,
    COSAPI_DEVINFO_EXTENSION = 0x10000,
    COSAPI_DEVINFO_PRESSES = 0x20000,
    COSAPI_DEVINFO_PRODUCTID = 0x40000,
    COSAPI_DEVINFO_DESCRIPTOR = 0x80000,
    COSAPI_DEVINFO_PRESSES2 = 0x100000, // fills the same two press fields
    COSAPI_DEVINFO_MODULEID = 0x200000,
};

// Device information, filled group by group; a group not asked for stays zero.
// The layout is fixed (352 bytes); the reserved bytes are never written.
struct _COSAPI_DevInfo {
    uint8_t reserved0[2];
    uint8_t cosType; // low byte of the connection's COS type
    uint8_t reserved1;
    uint8_t pbSerialNumber[32]; // a shorter text ends with NUL
    uint32_t version;           // firmware or COS version word
    uint8_t reserved2[28];
    uint32_t capacity;          // template slots
    uint32_t firstEnrollIndex;  // lowest slot enrolment may use
    uint32_t enrollPresses;     // presses that make one enrolment
    uint32_t firstPhasePresses; // presses of the first enrolment phase
    uint8_t reserved3[2];
    char firmwareVersion[128]; // NUL-terminated, at most 127 characters
    uint8_t extension[64];     // disk families: up to 32 bytes of device data
    uint8_t reserved4[2];
    uint32_t productId;     // or the module's customer code
    uint8_t descriptor[32]; // disk families: 24 one-byte characters
    uint8_t moduleId[32];   // a shorter answer is padded with 0xFF
    uint8_t reserved5[4];
};

static_assert(offsetof(_COSAPI_DevInfo, cosType) == 2 && offsetof(_COSAPI_DevInfo, pbSerialNumber) == 4 &&
                  offsetof(_COSAPI_DevInfo, version) == 36 && offsetof(_COSAPI_DevInfo, capacity) == 68 &&
                  offsetof(_COSAPI_DevInfo, firstEnrollIndex) == 72 &&
                  offsetof(_COSAPI_DevInfo, enrollPresses) == 76 &&
                  offsetof(_COSAPI_DevInfo, firstPhasePresses) == 80 &&
                  offsetof(_COSAPI_DevInfo, firmwareVersion) == 86 &&
                  offsetof(_COSAPI_DevInfo, extension) == 214 &&
                  offsetof(_COSAPI_DevInfo, productId) == 280 &&
                  offsetof(_COSAPI_DevInfo, descriptor) == 284 &&
                  offsetof(_COSAPI_DevInfo, moduleId) == 316 && sizeof(_COSAPI_DevInfo) == 352,
              "device information layout");
