// Disk objects of the fingerprint disks and the Mevu disk: locks, the
// partition table and the sector size. One body (DiskLockAPI) runs every
// member; the members differ only in data (DiskLockVariant: selectors,
// actions, channel, pause, trailer, table layout).
//
// Raw exchanges with the object's own 16-byte CDB (only the write or only
// the read half of the transport; answers are 512 bytes, decrypted when a
// channel key is in use, and read by DiskPartitions):
//
//   3C 04 05 .. S .. 01 .. 4F   lock state of selector S (at byte 6):
//                               AA 55 locked, 55 AA unlocked, else neither
//   3B 09 03 .. 01 .. 4F        lock control: FE, action, zeros (trailer word
//                               at 508 except on the Mevu disk)
//   3C 04 02                    partition table: N at 7, 24-byte LE records
//   3C 04 02 .. 01 .. 4F        the Mevu table: 28-byte BE records
//   3B 08                       partition-table write (type 2 disks)
//
//   member        lock               unlock (mode: S, action)   status   key (lock, pause
//                                                                        unlock)
//   FPDiskBase,   S1: AA 55 refused  1: S2, 01                  1: S2    object's   512 ms
//   Type1, Type2
//   Type3         as the base        1: S2, 00; 2: S3, 01       1: S2    transport  512 ms
//   KEZU          S1, S2: first      1: S1, 00; 2: S2, 01       1: S1,   transport  512 ms
//                 55 AA locks                                   2: S2
//   Mevu          as the base        any: S1, 01                none     transport  none
//
// Every lock and unlock reads the state before it sends; an unlock checks
// its mode before anything is sent. A partition answer whose N does not fit
// the bytes received (more than 21 fingerprint or 18 Mevu records) is
// RECEIVE_DATA_INVALID and nothing is copied.
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Disk.h"
#include "CmdSet_Stream.h"
#include "DefaultAPI.h"
#include "DiskPartitions.h"

struct DiskLockVariant {
    struct Step {
        uint8_t selector; // 0: the mode is refused
        uint8_t action;
    };
    uint8_t lockSelectors[2];   // read in order; 0 ends the list
    bool lockAtFirstUnlocked;   // lock at the first 55 AA, none refused (else AA 55 refuses)
    Step unlock[2];             // modes 1 and 2
    bool unlockAnyMode;         // the mode is not read: mode 1's step
    bool hasStatus;             // getLockStatus offered
    uint8_t statusSelector[2];  // modes 1 and 2; 0: refused
    bool lockUnderTransportKey; // lock and unlock under the transport's key, not the object's
    bool trailer;               // the control block carries the trailer word
    bool pause;                 // 512 ms after a control block
    bool sectorSize;            // getSectorSize offered
    bool writesPartitions;      // setPartitionInfo offered
    bool mevuTable;             // the Mevu table CDB and layout
};

template <class Holder> class DiskLockAPI : public Holder
{
public:
    static constexpr uint64_t kSectorSize = 512;
    static constexpr uint64_t kPauseMs = 512;
    static constexpr uint64_t kMaxWrittenLuns = 20;

    CosRet getSectorSize(void *handle, _cosDeviceContext *context, uint64_t *size) override;
    CosRet lockDisk(void *handle, _cosDeviceContext *context, uint64_t mode) override;
    CosRet unlockDisk(void *handle, _cosDeviceContext *context, uint64_t mode) override;
    CosRet getLockStatus(void *handle, _cosDeviceContext *context, uint64_t mode, uint8_t *locked) override;
    CosRet getPartitionInfo(void *handle, _cosDeviceContext *context, _COSAPI_LunInfo *luns,
                            uint64_t *count) override;
    CosRet setPartitionInfo(void *handle, _cosDeviceContext *context, const _COSAPI_LunInfo *luns,
                            uint64_t count) override;

protected:
    template <class... HolderArgs>
    DiskLockAPI(const DiskLockVariant &variant, CmdCryptParam *channel, HolderArgs... args)
        : Holder(args...), m_marker(new (std::nothrow) uint8_t(0)), m_channel(channel), m_variant(variant)
    {
    }

    CosRet checks() const;
    CmdCryptParam *transportKey() const;
    // The raw table answer (512 bytes into `reply`).
    CosRet readTable(void *handle, _cosDeviceContext *context, CmdSet_Merisk &reply);
    // The partition records of the table answer through `read` (one of the
    // DiskReply_*Partitions readers), with the count and size-query rules.
    template <class Record, class Reader>
    CosRet readPartitions(void *handle, _cosDeviceContext *context, uint64_t recordSize, Record *luns,
                          uint64_t *count, Reader read);

private:
    CosRet readState(void *handle, _cosDeviceContext *context, CmdCryptParam *key, uint8_t selector,
                     DiskLockState *state);
    CosRet control(void *handle, _cosDeviceContext *context, CmdCryptParam *key, uint8_t action);
    CmdCryptParam *lockKey() const;

    std::unique_ptr<uint8_t> m_marker; // the reply-parser marker
    CmdCryptParam *m_channel;          // the object's channel parameter (null: plain)
    DiskLockVariant m_variant;
};

extern template class DiskLockAPI<CipherFlagAPI<DiskAPI, BaseAPIEx_MevuVQ>>;
extern template class DiskLockAPI<TransportAPI<DiskAPI, BaseAPIEx_Mevu>>;

// (BaseAPIEx_MevuVQ *, channel): the transport's key as the object's channel
// parameter when `channel`, else plain (the 177 disk).
class DiskAPI_FPDiskBase : public DiskLockAPI<CipherFlagAPI<DiskAPI, BaseAPIEx_MevuVQ>>
{
public:
    DiskAPI_FPDiskBase(BaseAPIEx_MevuVQ *transport, bool channel);

protected:
    DiskAPI_FPDiskBase(const DiskLockVariant &variant, BaseAPIEx_MevuVQ *transport, bool channel);
};
class DiskAPI_FPDiskType1 : public DiskAPI_FPDiskBase
{
public:
    using DiskAPI_FPDiskBase::DiskAPI_FPDiskBase;
};
// Writes the partition table (always under the transport's key).
class DiskAPI_FPDiskType2 : public DiskAPI_FPDiskBase
{
public:
    DiskAPI_FPDiskType2(BaseAPIEx_MevuVQ *transport, bool channel);
};
// Unlock modes 1 and 2; lock and unlock under the transport's key.
class DiskAPI_FPDiskType3 : public DiskAPI_FPDiskBase
{
public:
    DiskAPI_FPDiskType3(BaseAPIEx_MevuVQ *transport, bool channel);
};

// (BaseAPIEx_Mevu *): the KEZU fingerprint disk and the tax disk, under the
// transport's key.
class DiskAPI_FPDiskKEZU : public DiskLockAPI<TransportAPI<DiskAPI, BaseAPIEx_Mevu>>
{
public:
    explicit DiskAPI_FPDiskKEZU(BaseAPIEx_Mevu *transport);
};

// (BaseAPIEx_Mevu *): the Mevu disk, under the transport's key. Its table
// has its own records; the interface form carries start, length and a type
// code (1, 2, 4 or 8, else 0) and leaves lunId as the caller had it
// (validMask 0x1E). It goes through getAllPartitionInfo, so a disk of more
// than four LUNs gives BUFFER_TOO_SMALL with *count unchanged.
class DiskAPI_MevuDisk : public DiskLockAPI<TransportAPI<DiskAPI, BaseAPIEx_Mevu>>
{
public:
    explicit DiskAPI_MevuDisk(BaseAPIEx_Mevu *transport);

    CosRet getPartitionInfo(void *handle, _cosDeviceContext *context, _COSAPI_LunInfo *luns,
                            uint64_t *count) override;
    CosRet getPartitionInfo(void *handle, _cosDeviceContext *context, _MevuUSBDevLunInfo *luns,
                            uint64_t *count);
    // At most four records; `all->count` becomes the number of LUNs.
    CosRet getAllPartitionInfo(void *handle, _cosDeviceContext *context, _MevuUSBDevLunInfoAll *all);
};
