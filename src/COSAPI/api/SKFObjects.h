// Applications, files, containers and certificates of the key stores: the
// records they exchange and the logic every member runs for them over one
// skf::Operation (the member's transport, parser, record and sequence number
// for the whole call; every chunk of a file read or write carries it).
//
// The records keep their integers in host order; the operations write and
// read them big-endian on the wire. The device gives the fields their
// meaning, the host only passes them through.
#pragma once
#include <cstddef>
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"
#include "SKFLink.h"

#pragma pack(push, 1)
struct Struct_cosAPPLICATIONINFO {
    uint8_t bytes0[48];
    uint32_t u48;
    uint8_t bytes52[16];
    uint32_t u68;
    uint32_t u72;
    uint8_t b76;
    uint8_t b77;
    uint16_t u78;
};

struct _COSAPI_SKF_AppOpenInfo {
    uint32_t first;
    uint8_t second;
    uint8_t third;
    uint16_t fourth;
    uint16_t fifth;
};

struct _COSAPI_SKF_FileAttr {
    uint8_t bytes0[32];
    uint32_t u32;
    uint32_t u36;
    uint32_t u40;
};

struct _COSAPI_SKF_FileInfo {
    uint32_t first;
    uint32_t second;
    uint32_t third;
};

struct _COSAPI_SKF_ContainerInfo {
    uint8_t first;
    uint32_t second;
    uint32_t third;
    uint8_t fourth;
    uint8_t fifth;
};
#pragma pack(pop)

static_assert(sizeof(Struct_cosAPPLICATIONINFO) == 80, "application description is 80 bytes");
static_assert(offsetof(Struct_cosAPPLICATIONINFO, u48) == 48 &&
                  offsetof(Struct_cosAPPLICATIONINFO, bytes52) == 52 &&
                  offsetof(Struct_cosAPPLICATIONINFO, u68) == 68 &&
                  offsetof(Struct_cosAPPLICATIONINFO, u72) == 72 &&
                  offsetof(Struct_cosAPPLICATIONINFO, b76) == 76 &&
                  offsetof(Struct_cosAPPLICATIONINFO, b77) == 77 &&
                  offsetof(Struct_cosAPPLICATIONINFO, u78) == 78,
              "application description layout");
static_assert(sizeof(_COSAPI_SKF_AppOpenInfo) == 10 && offsetof(_COSAPI_SKF_AppOpenInfo, second) == 4 &&
                  offsetof(_COSAPI_SKF_AppOpenInfo, third) == 5 &&
                  offsetof(_COSAPI_SKF_AppOpenInfo, fourth) == 6 &&
                  offsetof(_COSAPI_SKF_AppOpenInfo, fifth) == 8,
              "application open record layout");
static_assert(sizeof(_COSAPI_SKF_FileAttr) == 44 && offsetof(_COSAPI_SKF_FileAttr, u32) == 32 &&
                  offsetof(_COSAPI_SKF_FileAttr, u36) == 36 && offsetof(_COSAPI_SKF_FileAttr, u40) == 40,
              "file attribute layout");
static_assert(sizeof(_COSAPI_SKF_FileInfo) == 12 && offsetof(_COSAPI_SKF_FileInfo, second) == 4 &&
                  offsetof(_COSAPI_SKF_FileInfo, third) == 8,
              "file information layout");
static_assert(sizeof(_COSAPI_SKF_ContainerInfo) == 11 && offsetof(_COSAPI_SKF_ContainerInfo, second) == 1 &&
                  offsetof(_COSAPI_SKF_ContainerInfo, third) == 5 &&
                  offsetof(_COSAPI_SKF_ContainerInfo, fourth) == 9 &&
                  offsetof(_COSAPI_SKF_ContainerInfo, fifth) == 10,
              "container information layout");

namespace skf
{

// Read chunks carry at most this many bytes; a write chunk's data field is
// at most this many bytes less six (id, offset, name length, count).
constexpr uint64_t kFileReadChunk = 4096;
constexpr uint64_t kFileWriteRoom = 4086;
// Offsets travel as 16 bits: no chunk may start past this.
constexpr uint64_t kFileMaxOffset = 0xFFFF;
// Container names.
constexpr uint64_t kMaxContainerName = 64;

// Each runs the whole operation over `op` (whose ready() comes first, before
// any argument check) and returns the library code.
CosRet createApplication(Operation &op, void *handle, _cosDeviceContext *context,
                         const Struct_cosAPPLICATIONINFO *info);
CosRet enumApplication(Operation &op, void *handle, _cosDeviceContext *context, uint8_t *out,
                       uint64_t *length);
CosRet deleteApplication(Operation &op, void *handle, _cosDeviceContext *context, const uint8_t *name,
                         uint64_t length);
CosRet openApplication(Operation &op, void *handle, _cosDeviceContext *context, const uint8_t *name,
                       uint64_t length, _COSAPI_SKF_AppOpenInfo *info);
CosRet closeApplication(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId);

CosRet createFile(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                  const _COSAPI_SKF_FileAttr *attr);
CosRet deleteFile(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                  const uint8_t *name, uint64_t length);
CosRet enumFiles(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId, uint8_t *out,
                 uint64_t *length);
CosRet getFileInfo(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                   const uint8_t *name, uint64_t length, _COSAPI_SKF_FileInfo *info);
CosRet readFile(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId, uint64_t offset,
                uint64_t readLength, const uint8_t *name, uint64_t nameLength, uint8_t *out,
                uint64_t *outLength);
CosRet writeFile(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId, uint64_t offset,
                 const uint8_t *name, uint64_t nameLength, const uint8_t *data, uint64_t dataLength);

// INS 40 (create) or 42 (open).
CosRet createOrOpenContainer(Operation &op, void *handle, _cosDeviceContext *context, uint8_t ins,
                             uint16_t appId, const uint8_t *name, uint64_t length, uint16_t *containerId);
CosRet closeContainer(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                      uint16_t containerId);
CosRet enumContainer(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId, uint8_t *out,
                     uint64_t *length);
CosRet deleteContainer(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                       const uint8_t *name, uint64_t length);
CosRet getContainerInfo(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                        const uint8_t *name, uint64_t length, _COSAPI_SKF_ContainerInfo *info);

CosRet importCertificate(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                         uint16_t containerId, uint8_t flag, const uint8_t *cert, uint64_t length);
CosRet exportCertificate(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                         uint16_t containerId, uint8_t flag, uint8_t *out, uint64_t *length);

} // namespace skf
