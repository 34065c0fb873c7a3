/*
 * Locks, unlocks and reads the lock state and partition table of the fingerprint disks. It does
 * this by sending fixed command blocks through DiskRaw_Read and DiskRaw_Write on the Mevu
 * transport. One DiskLockAPI template serves every model. The constant DiskLockVariant each
 * constructor picks decides the selectors, unlock steps, keys, trailer, pause and table layout.
 * The lock state is always read before a lock or unlock is written, so a disk already in the asked
 * state is reported without a write. The template bodies are instantiated for just the two holders
 * listed below.
 */
#include "DiskAPI_FPDisk.h"

#include <cstring>

#include "CmdProtocal_Disk.h"
#include "DevAPI_FPDisk.h"

namespace
{

// Lock-control and table-write blocks are this size, and the 4-byte trailer fills their last four
// bytes, 508 to 511.
constexpr uint64_t kBlock = 512;
constexpr uint64_t kCdb = 16;
constexpr uint64_t kTrailerAt = 508;
// The table that setPartitionInfo writes puts its records after this header; the header's last
// byte, byte 7, holds the count.
constexpr uint64_t kTableHead = 8;
constexpr uint8_t kActionLock = 0x02;

// These blocks are sent as they are. readState builds its own block around a selector.
constexpr uint8_t kCdbLockControl[kCdb] = {0x3B, 0x09, 0x03, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0};
constexpr uint8_t kCdbTableFP[kCdb] = {0x3C, 0x04, 0x02};
constexpr uint8_t kCdbTableMevu[kCdb] = {0x3C, 0x04, 0x02, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0};
constexpr uint8_t kCdbTableWrite[kCdb] = {0x3B, 0x08};

// clang-format off
// Columns: lock selectors, lock at first unlocked, unlock steps (modes 1, 2),
// unlock in any mode, status offered, status selectors (modes 1, 2), under
// the transport's key, trailer, pause, sector size, writes the table, Mevu table.
constexpr DiskLockVariant kBase  = {{1, 0}, false, {{2, 0x01}, {0, 0}},    false, true,  {2, 0}, false, true,  true,  true,  false, false};
// Only kType2 writes the partition table. Only kMevu reads the other table layout, and kMevu also
// has no lock status, trailer, pause or sector size.
constexpr DiskLockVariant kType2 = {{1, 0}, false, {{2, 0x01}, {0, 0}},    false, true,  {2, 0}, false, true,  true,  true,  true,  false};
constexpr DiskLockVariant kType3 = {{1, 0}, false, {{2, 0x00}, {3, 0x01}}, false, true,  {2, 0}, true,  true,  true,  true,  false, false};
// Only kKezu locks at the first unlocked of two selectors, and only it has a status selector for
// mode 2.
constexpr DiskLockVariant kKezu  = {{1, 2}, true,  {{1, 0x00}, {2, 0x01}}, false, true,  {1, 2}, true,  true,  true,  true,  false, false};
constexpr DiskLockVariant kMevu  = {{1, 0}, false, {{1, 0x01}, {0, 0}},    true,  false, {0, 0}, true,  false, false, false, false, true};
// clang-format on

void putLe(uint8_t *at, uint64_t value, unsigned n)
{
    // Writes the low n bytes of value, lowest byte first. Example: 0x0102 with n 4 gives 02 01 00
    // 00.
    for (unsigned i = 0; i < n; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

template <class Holder> CosRet DiskLockAPI<Holder>::checks() const
{
    // Every device operation here starts with this check except getSectorSize. getLockStatus and
    // setPartitionInfo test their variant flag first.
    return linkReady(this->m_transport, m_marker);
}

template <class Holder> CmdCryptParam *DiskLockAPI<Holder>::transportKey() const
{
    return this->m_transport != nullptr ? &this->m_transport->m_cryptParam : nullptr;
}

template <class Holder> CmdCryptParam *DiskLockAPI<Holder>::lockKey() const
{
    // kType3, kKezu and kMevu use the transport's own key for lock state and control, even when
    // m_channel is null. kBase and kType2 use m_channel, which may be null.
    return m_variant.lockUnderTransportKey ? transportKey() : m_channel;
}

template <class Holder>
CosRet DiskLockAPI<Holder>::readState(void *handle, _cosDeviceContext *context, CmdCryptParam *key,
                                      uint8_t selector, DiskLockState *state)
{
    // The selector is the only variable byte in this block. DiskReply_LockState decodes the reply
    // into Locked, Unlocked or Neither.
    const uint8_t cdb[kCdb] = {0x3C, 0x04, 0x05, 0, 0, 0, selector, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0};
    CmdSet_Merisk reply;
    const CosRet rc = DiskRaw_Read<BaseAPIEx_Mevu, ProtocalParam_Mevu>(this->m_transport, handle, context,
                                                                       key, cdb, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    return DiskReply_LockState(reply.m_inData, reply.m_inDataLen, state);
}

template <class Holder>
CosRet DiskLockAPI<Holder>::control(void *handle, _cosDeviceContext *context, CmdCryptParam *key,
                                    uint8_t action)
{
    // Past its first two bytes, the second of which is the action, the block is all zero unless
    // the variant adds the trailer.
    uint8_t block[kBlock] = {0xFE, action};
    if (m_variant.trailer)
        putLe(block + kTrailerAt, CmdProtocal_DiskTrailer(), 4);
    const CosRet rc = DiskRaw_Write<BaseAPIEx_Mevu, ProtocalParam_Mevu>(
        this->m_transport, handle, context, key, kCdbLockControl, block, sizeof block);
    if (rc != CosRet::OK)
        return rc;
    // The pause follows only a successful write; a failed write returns at once.
    if (m_variant.pause)
        FPDiskEnvironment_Sleep(kPauseMs);
    return CosRet::OK;
}

template <class Holder>
CosRet DiskLockAPI<Holder>::readTable(void *handle, _cosDeviceContext *context, CmdSet_Merisk &reply)
{
    // Uses m_channel, not lockKey, so table reads follow the channel setting whatever
    // lockUnderTransportKey says.
    return DiskRaw_Read<BaseAPIEx_Mevu, ProtocalParam_Mevu>(this->m_transport, handle, context, m_channel,
                                                            m_variant.mevuTable ? kCdbTableMevu : kCdbTableFP,
                                                            0, reply);
}

// Answered from the variant alone, with no link check and no device exchange.
template <class Holder> CosRet DiskLockAPI<Holder>::getSectorSize(void *, _cosDeviceContext *, uint64_t *size)
{
    if (!m_variant.sectorSize)
        return CosRet::NOT_SUPPORTED;
    if (size == nullptr)
        return CosRet::ARGUMENTBAD;
    *size = kSectorSize;
    return CosRet::OK;
}

// The partition argument is ignored. With kKezu: selector 1 Locked and selector 2 Unlocked sends
// the lock action once, while both Locked gives DISK_ALREADY_LOCKED. Other variants read only
// their first selector and leave in the first pass of the loop: Locked gives DISK_ALREADY_LOCKED,
// and Unlocked or Neither gets the lock action.
template <class Holder>
CosRet DiskLockAPI<Holder>::lockDisk(void *handle, _cosDeviceContext *context, uint64_t)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    for (uint8_t selector : m_variant.lockSelectors) {
        if (selector == 0)
            break;
        DiskLockState state = DiskLockState::Neither;
        rc = readState(handle, context, lockKey(), selector, &state);
        if (rc != CosRet::OK)
            return rc;
        if (m_variant.lockAtFirstUnlocked) {
            if (state == DiskLockState::Unlocked)
                return control(handle, context, lockKey(), kActionLock);
        } else {
            if (state == DiskLockState::Locked)
                return CosRet::DISK_ALREADY_LOCKED;
            return control(handle, context, lockKey(), kActionLock);
        }
    }
    return CosRet::DISK_ALREADY_LOCKED;
}

// kMevu uses its first step whatever the mode. The other variants need mode 1 or 2 with a non-zero
// selector, so kBase and kType2 refuse mode 2, and any mode other than 1 or 2 gives ARGUMENTBAD. A
// Neither state is handled like Locked: the step's action is written.
template <class Holder>
CosRet DiskLockAPI<Holder>::unlockDisk(void *handle, _cosDeviceContext *context, uint64_t mode)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    DiskLockVariant::Step step{0, 0};
    if (m_variant.unlockAnyMode)
        step = m_variant.unlock[0];
    else if (mode == 1 || mode == 2)
        step = m_variant.unlock[mode - 1];
    if (step.selector == 0)
        return CosRet::ARGUMENTBAD;
    DiskLockState state = DiskLockState::Neither;
    rc = readState(handle, context, lockKey(), step.selector, &state);
    if (rc != CosRet::OK)
        return rc;
    if (state == DiskLockState::Unlocked)
        return CosRet::DISK_ALREADY_UNLOCKED;
    return control(handle, context, lockKey(), step.action);
}

// Reads under m_channel, not lockKey. Only Unlocked gives 0; Locked and Neither both give 1. For
// example, kBase with mode 2 finds selector 0 and returns ARGUMENTBAD.
template <class Holder>
CosRet DiskLockAPI<Holder>::getLockStatus(void *handle, _cosDeviceContext *context, uint64_t mode,
                                          uint8_t *locked)
{
    if (!m_variant.hasStatus)
        return CosRet::NOT_SUPPORTED;
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    const uint8_t selector = (mode == 1 || mode == 2) ? m_variant.statusSelector[mode - 1] : 0;
    if (locked == nullptr || selector == 0)
        return CosRet::ARGUMENTBAD;
    DiskLockState state = DiskLockState::Neither;
    rc = readState(handle, context, m_channel, selector, &state);
    if (rc != CosRet::OK)
        return rc;
    *locked = state == DiskLockState::Unlocked ? 0 : 1;
    return CosRet::OK;
}

// Both table layouts share this path. The record size and the Reader decide how
// DiskReply_Partitions turns the table into the caller's records.
template <class Holder>
template <class Record, class Reader>
CosRet DiskLockAPI<Holder>::readPartitions(void *handle, _cosDeviceContext *context, uint64_t recordSize,
                                           Record *luns, uint64_t *count, Reader read)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_Merisk reply;
    rc = readTable(handle, context, reply);
    if (rc != CosRet::OK)
        return rc;
    return DiskReply_Partitions(reply.m_inData, reply.m_inDataLen, recordSize, luns, count, read);
}

template <class Holder>
CosRet DiskLockAPI<Holder>::getPartitionInfo(void *handle, _cosDeviceContext *context, _COSAPI_LunInfo *luns,
                                             uint64_t *count)
{
    return readPartitions(handle, context, kDiskFPLunRecord, luns, count, DiskReply_FPPartitions);
}

// Example with count 2: byte 7 is 2, record 0 starts at offset 8, and record 1 starts at 8 plus
// kDiskFPLunRecord. Each record holds id, type, start and length, little-endian, at offsets 0, 4,
// 8 and 16. The input's validMask and sectorSize are not written.
template <class Holder>
CosRet DiskLockAPI<Holder>::setPartitionInfo(void *handle, _cosDeviceContext *context,
                                             const _COSAPI_LunInfo *luns, uint64_t count)
{
    if (!m_variant.writesPartitions)
        return CosRet::NOT_SUPPORTED;
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (luns == nullptr || count == 0)
        return CosRet::ARGUMENTBAD;
    if (count > kMaxWrittenLuns)
        return CosRet::IN_DATA_INVALID;
    uint8_t block[kBlock] = {};
    block[7] = static_cast<uint8_t>(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t *r = block + kTableHead + kDiskFPLunRecord * i;
        putLe(r, luns[i].lunId, 4);
        putLe(r + 4, luns[i].lunType, 4);
        putLe(r + 8, luns[i].lunStart, 8);
        putLe(r + 16, luns[i].lunLength, 8);
    }
    // The trailer is written whatever the variant's trailer flag says, and the block goes under
    // the transport's key, not m_channel.
    putLe(block + kTrailerAt, CmdProtocal_DiskTrailer(), 4);
    return DiskRaw_Write<BaseAPIEx_Mevu, ProtocalParam_Mevu>(
        this->m_transport, handle, context, transportKey(), kCdbTableWrite, block, sizeof block);
}

// The member bodies exist only in this file, so only these two holders can use DiskLockAPI.
template class DiskLockAPI<CipherFlagAPI<DiskAPI, BaseAPIEx_MevuVQ>>;
template class DiskLockAPI<TransportAPI<DiskAPI, BaseAPIEx_Mevu>>;

DiskAPI_FPDiskBase::DiskAPI_FPDiskBase(BaseAPIEx_MevuVQ *transport, bool channel)
    : DiskAPI_FPDiskBase(kBase, transport, channel)
{
}

// With channel false or no transport, m_channel is null. Status and table reads then get no key,
// and so do lock commands of kBase and kType2.
DiskAPI_FPDiskBase::DiskAPI_FPDiskBase(const DiskLockVariant &variant, BaseAPIEx_MevuVQ *transport,
                                       bool channel)
    : DiskLockAPI(variant, channel && transport != nullptr ? &transport->m_cryptParam : nullptr, transport,
                  channel)
{
}

DiskAPI_FPDiskType2::DiskAPI_FPDiskType2(BaseAPIEx_MevuVQ *transport, bool channel)
    : DiskAPI_FPDiskBase(kType2, transport, channel)
{
}

DiskAPI_FPDiskType3::DiskAPI_FPDiskType3(BaseAPIEx_MevuVQ *transport, bool channel)
    : DiskAPI_FPDiskBase(kType3, transport, channel)
{
}

// KEZU and Mevu disks have no channel switch: m_channel is the transport's key whenever a
// transport exists.
DiskAPI_FPDiskKEZU::DiskAPI_FPDiskKEZU(BaseAPIEx_Mevu *transport)
    : DiskLockAPI(kKezu, transport != nullptr ? &transport->m_cryptParam : nullptr, transport)
{
}

DiskAPI_MevuDisk::DiskAPI_MevuDisk(BaseAPIEx_Mevu *transport)
    : DiskLockAPI(kMevu, transport != nullptr ? &transport->m_cryptParam : nullptr, transport)
{
}

CosRet DiskAPI_MevuDisk::getPartitionInfo(void *handle, _cosDeviceContext *context, _MevuUSBDevLunInfo *luns,
                                          uint64_t *count)
{
    return readPartitions(handle, context, kDiskMevuLunRecord, luns, count, DiskReply_MevuPartitions);
}

// all->count starts at 4 before the read and is updated by the Mevu reader through the same
// pointer.
CosRet DiskAPI_MevuDisk::getAllPartitionInfo(void *handle, _cosDeviceContext *context,
                                             _MevuUSBDevLunInfoAll *all)
{
    if (all == nullptr)
        return CosRet::ARGUMENTBAD;
    all->count = 4;
    return getPartitionInfo(handle, context, all->luns, &all->count);
}

// A null luns becomes a count query on the Mevu table, so the count reported is the Mevu one.
CosRet DiskAPI_MevuDisk::getPartitionInfo(void *handle, _cosDeviceContext *context, _COSAPI_LunInfo *luns,
                                          uint64_t *count)
{
    if (luns == nullptr)
        return getPartitionInfo(handle, context, static_cast<_MevuUSBDevLunInfo *>(nullptr), count);
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    _MevuUSBDevLunInfoAll all{};
    rc = getAllPartitionInfo(handle, context, &all);
    if (rc != CosRet::OK)
        return rc;
    // When the caller's array is too small, the call returns BUFFER_TOO_SMALL with *count set to
    // the needed number, and nothing is written.
    if (*count < all.count) {
        *count = all.count;
        return CosRet::BUFFER_TOO_SMALL;
    }
    for (uint64_t i = 0; i < all.count; ++i) {
        const _MevuUSBDevLunInfo &m = all.luns[i];
        // Only the low four bits of lunAttr are kept, and only 1, 2, 4 and 8 pass: lunAttr 0x22
        // gives type 2, lunAttr 0x03 gives 0. validMask 0x1E sets bits 1 to 4, so lunId is not
        // reported and stays as the caller had it.
        const uint32_t code = m.lunAttr & 0x0F;
        luns[i].validMask = 0x1E;
        luns[i].lunType = (code == 1 || code == 2 || code == 4 || code == 8) ? code : 0;
        luns[i].lunStart = m.lunStart;
        luns[i].lunLength = m.lunLength;
        luns[i].sectorSize = kSectorSize;
    }
    *count = all.count;
    return CosRet::OK;
}
