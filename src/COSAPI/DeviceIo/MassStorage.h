// SCSI generic disk transport: USB disks, fingerprint disks, tax disks, TF
// cards and module bridges that the kernel already drives as SCSI disks. A
// device is found in sysfs by its SCSI vendor string and named by its node
// under "/dev"; every exchange is one SCSI command block sent with SG_IO.
//
// Request bytes of an exchange:
//
//   offset  size  content
//   0       1     n, the length of the command block (1 to 16)
//   1       n     the command block
//   1 + n   rest  data for the device (send direction only; may be empty)
//
// The exchange's _deviceContext is required: direction 1 sends the data that
// follows the block, direction 2 reads up to the reply capacity and reports
// the bytes the device actually transferred. Each connection holds its own
// named lock "MassStorage_Lock_" + path for every exchange.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "DeviceIo.h"

extern "C" {

// Registry entries shared by every SCSI row.
uint32_t MassStorage_Connect_Ex(const char *path, const _cosDeviceContext *context, void **handle);
uint32_t MassStorage_DisConnect_Ex(void *handle, const _cosDeviceContext *context);
uint32_t MassStorage_SendCmd_Ex(void *handle, const _deviceContext *context, const uint8_t *request,
                                uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);
// Nothing to reset on a SCSI disk: returns 0.
uint32_t MassStorage_Reset_Ex(void *handle, const _deviceContext *context, uint8_t *reply,
                              uint64_t *replyLength);

// One enumerator per row; each only names its vendor filter.
uint32_t MassStorage_EnumDevice_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_3639_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_3861_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_261_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_KEZUDisk_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_BlockDisk_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_FeLumDisk1_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_FeLumDisk2_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_FeLumDisk3_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_FPDisk_TestCOS_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_FelvoN546_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_TFCard_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_ToskarDisk_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_TaxDisk_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_Block2Disk_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_VQDisk_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
// Disk boot loaders seen as SCSI disks; no registry row lists it.
uint32_t MassStorage_EnumDevice_FPDiskLoader_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);

// The rows' function lists: the family's enumerator and the four entries above.
extern const _deviceFuncList g_MassStorage_FuncList;
extern const _deviceFuncList g_MassMevu3639_FuncList;
extern const _deviceFuncList g_MassMevu3861_FuncList;
extern const _deviceFuncList g_MassMevu261_FuncList;
extern const _deviceFuncList g_MassKEZUDisk_FuncList;
extern const _deviceFuncList g_MassBlockDisk_FuncList;
extern const _deviceFuncList g_MassFeLumDisk1_FuncList;
extern const _deviceFuncList g_MassFeLumDisk2_FuncList;
extern const _deviceFuncList g_MassFeLumDisk3_FuncList;
extern const _deviceFuncList g_MassFPDisk_TestCOS_FuncList;
extern const _deviceFuncList g_MassFelvoN546_FuncList;
extern const _deviceFuncList g_MassTFCard_FuncList;
extern const _deviceFuncList g_MassToskarDisk_FuncList;
extern const _deviceFuncList g_MassTaxDisk_FuncList;
extern const _deviceFuncList g_MassBlock2Disk_FuncList;
extern const _deviceFuncList g_MassVQDisk_FuncList;

// A validator checks the SCSI device directory named by `name` (its entry
// under the sysfs SCSI device directory, `size` bytes of room) and, when the
// device is a disk of the family, replaces the name by its "/dev" node path.
// 0 on success; ENUM_FAIL for a device that is not one of the family's or
// has no node; HOST_MEMORY when a listing cannot be had.
typedef uint32_t (*MassStorage_Validator)(char *name, size_t size);

// Vendor strings (SCSI INQUIRY vendor, trailing spaces removed, compared
// exactly): "Drun", "VRQL", "Generic".
uint32_t MassStorage_Inner_IsValidDevice_Common(char *name, size_t size);
// "Initio", "Mevu".
uint32_t MassStorage_Inner_IsValidDevice_Mevu(char *name, size_t size);
// "Vrql".
uint32_t MassStorage_Inner_IsValidDevice_FelvoN546(char *name, size_t size);
// "VRQL".
uint32_t MassStorage_Inner_IsValidDevice_TFCard(char *name, size_t size);
uint32_t MassStorage_Inner_IsValidDevice_TaxDisk(char *name, size_t size);
uint32_t MassStorage_Inner_IsValidDevice_VorQuell(char *name, size_t size);
// "NUQ".
uint32_t MassStorage_Inner_IsValidDevice_NUQ(char *name, size_t size);

// The common validator: device type 0 (disk) or 5 (CD/DVD), a vendor among
// the `count` strings, then the node of the device's block entry (or, with
// none, its generic, tape or changer entry).
uint32_t MassStorage_Inner_IsValidDevice(char *name, size_t size, const char *const *vendors, size_t count);

// Lists the SCSI devices in host:channel:target:lun order and writes the node
// paths of those the validator accepts, each with its NUL, then one more NUL.
// `length` holds the capacity on entry and receives the bytes used plus one;
// too small a buffer gives BUFFER_TOO_SMALL with that length and the count.
uint32_t MassStorage_Inner_EnumDevice_Ex(MassStorage_Validator validator, char *buffer, uint64_t *length,
                                         uint64_t *count);

// The first line of a file without its line end, at most size - 1 bytes.
// ENUM_FAIL when the file cannot be read or is empty.
uint32_t MassStorage_Inner_GetFileValue(const char *path, char *value, size_t size);

// Orders SCSI device names "H:C:T:L" by the four numbers; a name that does not
// parse as four numbers comes before every one that does. Returns <0, 0, >0.
int MassStorage_Inner_cmp_hctl(const char *a, const char *b);
}

// Where the transport meets the system, replaceable for tests: the sysfs SCSI
// device directory, the device-node directory, the ioctl that carries SG_IO and
// the lstat that classifies device nodes. A null field keeps the system's own.
struct MassStorage_Seams {
    const char *sysfsDevices = nullptr; // "/sys/bus/scsi/devices"
    const char *devDirectory = nullptr; // "/dev"
    int (*ioctlFn)(int fd, unsigned long request, void *arg) = nullptr;
    int (*lstatFn)(const char *path, struct stat *st) = nullptr;
};
// Installs `seams` (null restores the system's). Not for use while a device
// is enumerated or used.
void MassStorage_Inner_SetSeams(const MassStorage_Seams *seams);

// Largest command block SG_IO carries.
constexpr size_t kMassStorageMaxCdbLength = 16;
// Timeout of an exchange whose context gives none.
constexpr unsigned kMassStorageDefaultTimeoutMs = 60000;

// One connection: the transport handle of the SCSI rows.
struct SCSI_GENERIC_DEVICE {
    int fd = -1;          // the opened node
    void *lock = nullptr; // "MassStorage_Lock_" + path
};
