/*
 * Builds and checks the radio-terminal key's frames. wrapCmd and unwrapCmd dispatch by set name to
 * a per-set routine. Every wrap goes through buildFrame, which sizes the frame, fills the header
 * from the parameter record, lets the routine write its data, then sums the checksum and
 * zero-fills. Every unwrap goes through checkHead and checksumMatches before the data reaches the
 * set.
 */
#include "CmdProtocal_7315Tavrel.h"

#include <cstring>
#include <new>
#include <sys/random.h>

#ifdef ZEL_TAVREL_FRAME_LOG
#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "CommUtil_KeyFile.h"
#endif

namespace
{

// Dispatch order; a set whose name is neither gets CMDSET_NOT_SUPPORT.
constexpr CmdSetId kAccepted[] = {CmdSetId::UKeyEx, CmdSetId::BinStream};
constexpr uint8_t kReplyTag[4] = {'E', 'F', 'A', 'S'};
constexpr uint64_t kSequenceAt = 4;
constexpr uint64_t kStatusAt = 6;
constexpr uint64_t kLengthAt = 8;
constexpr uint64_t kChecksumAt = 10;
constexpr uint64_t kMaxData = 0xFFFF;
constexpr uint16_t kHighestStatus = 5;

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void putBe16(uint8_t *p, uint64_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Steps 3 to 6 of every wrap: header, data, checksum, fill, delivery.
// `writeData` writes the n data bytes where it is told.
template <typename WriteData>
CosRet buildFrame(const ProtocalParam_7315Tavrel &param, uint64_t n, WriteData writeData, uint8_t *out,
                  uint64_t *outLen)
{
    // Checked before the size query too, so an oversized request fails even when only its size is
    // asked.
    if (n > kMaxData)
        return CosRet::DATA_LEN_ERROR;
    const uint64_t used = CmdProtocal_7315Tavrel::kHeaderLen + n;
    const uint64_t unit = CmdProtocal_7315Tavrel::kFrameUnit;
    // Rounds up to the frame unit: 100 data bytes give used 112 and total 8192; 8180 give exactly
    // 8192; 8181 give 8193, rounded to 16384.
    const uint64_t total = (used + unit - 1) / unit * unit;
    if (out == nullptr) {
        *outLen = total;
        return CosRet::OK;
    }
    if (*outLen < total)
        return CosRet::BUFFER_TOO_SMALL;
    std::memcpy(out, CmdProtocal_7315Tavrel::kRequestTag, 4);
    putBe16(out + kSequenceAt, param.m_sequence);
    out[6] = param.m_type1;
    out[7] = param.m_type2;
    putBe16(out + kLengthAt, n);
    out[kChecksumAt] = 0;
    out[kChecksumAt + 1] = 0;
    // A failing data writer returns before the checksum, leaving a partly written buffer and
    // *outLen unchanged.
    const CosRet rc = writeData(out + CmdProtocal_7315Tavrel::kHeaderLen, n);
    if (rc != CosRet::OK)
        return rc;
    // The sum covers header and data without the fill; zero fill bytes would add nothing anyway.
    putBe16(out + kChecksumAt, CmdProtocal_7315Tavrel::calc_checksum(out, used, false));
    std::memset(out + used, 0, total - used);
    *outLen = total;
    return CosRet::OK;
}

// Steps 1 to 5 of every unwrap; on success `n` holds the data length.
CosRet checkHead(const ProtocalParam_7315Tavrel *param, const uint8_t *in, uint64_t inLen, const CmdSet *set,
                 uint64_t &n)
{
    if (param == nullptr || in == nullptr)
        return CosRet::ARGUMENTBAD;
    if (inLen < CmdProtocal_7315Tavrel::kHeaderLen)
        return CosRet::RECEIVE_DATA_INVALID;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    if (std::memcmp(in, kReplyTag, sizeof kReplyTag) != 0)
        return CosRet::RECEIVE_DATA_INVALID;
    // A nonzero status returns its code before the length is read, so a busy reply never reaches
    // the length or checksum checks.
    const CosRet status = CmdProtocal_7315Tavrel::statusCode(be16(in + kStatusAt));
    if (status != CosRet::OK)
        return status;
    n = be16(in + kLengthAt);
    return CosRet::OK;
}

bool checksumMatches(const uint8_t *in, uint64_t n)
{
    // The reply's sum skips bytes 10 and 11 instead of zeroing them, so stored and computed values
    // compare directly; callers first check that header plus n bytes are present.
    return be16(in + kChecksumAt) ==
           CmdProtocal_7315Tavrel::calc_checksum(in, CmdProtocal_7315Tavrel::kHeaderLen + n, true);
}

} // namespace

CmdProtocal_7315Tavrel::~CmdProtocal_7315Tavrel() = default;

uint16_t CmdProtocal_7315Tavrel::calc_checksum(const uint8_t *data, uint64_t length, bool skipChecksumField)
{
    // A 32-bit sum cannot overflow over a 12 + 65535 byte frame; the cast keeps the low 16 bits of
    // the inverse, e.g. bytes summing to 0x0102 give 0xFEFD.
    uint32_t sum = 0;
    for (uint64_t i = 0; data != nullptr && i < length; ++i) {
        if (skipChecksumField && (i == kChecksumAt || i == kChecksumAt + 1))
            continue;
        sum += data[i];
    }
    return static_cast<uint16_t>(~sum);
}

uint16_t CmdProtocal_7315Tavrel::calc_checksum(const std::vector<uint8_t> &data)
{
    return calc_checksum(data.data(), data.size(), false);
}

CosRet CmdProtocal_7315Tavrel::statusCode(uint16_t status)
{
    static constexpr CosRet kCodes[kHighestStatus + 1] = {
        CosRet::OK,       CosRet::COMMAND_INVALID,  CosRet::DEV_TIMEOUT, CosRet::COMMUNICATE_FAIL,
        CosRet::DEV_BUSY, CosRet::CMD_TYPE_INVALID,
    };
    // Status 4 indexes DEV_BUSY; status 9 is past the table and gives UNKOWN.
    return status > kHighestStatus ? CosRet::UNKOWN : kCodes[status];
}

CosRet CmdProtocal_7315Tavrel::wrapCmd(const CmdCryptParam *, ProtocalParam *param, const CmdSet *set,
                                       uint8_t *out, uint64_t *outLen)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, sizeof kAccepted / sizeof kAccepted[0], &id);
    if (rc != CosRet::OK)
        return rc;
    // A record of another type casts to null, and each routine answers that with ARGUMENTBAD, as
    // it does a set whose dynamic type does not match its name.
    const auto *p = dynamic_cast<const ProtocalParam_7315Tavrel *>(param);
    if (id == CmdSetId::UKeyEx)
        return wrapCmd_UKeyEx(p, dynamic_cast<const CmdSet_UKeyEx *>(set), out, outLen);
    return wrapCmd_BinStream(p, dynamic_cast<const CmdSet_BinStream *>(set), out, outLen);
}

CosRet CmdProtocal_7315Tavrel::unwrapCmd(const CmdCryptParam *, ProtocalParam *param, const uint8_t *in,
                                         uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, sizeof kAccepted / sizeof kAccepted[0], &id);
    if (rc != CosRet::OK)
        return rc;
    const auto *p = dynamic_cast<const ProtocalParam_7315Tavrel *>(param);
    if (id == CmdSetId::UKeyEx)
        return unwrapCmd_UKeyEx(p, in, inLen, dynamic_cast<CmdSet_UKeyEx *>(set));
    return unwrapCmd_BinStream(p, in, inLen, dynamic_cast<CmdSet_BinStream *>(set));
}

CosRet CmdProtocal_7315Tavrel::wrapCmd_UKeyEx(const ProtocalParam_7315Tavrel *param, const CmdSet_UKeyEx *set,
                                              uint8_t *out, uint64_t *outLen)
{
    if (outLen == nullptr || set == nullptr || param == nullptr)
        return CosRet::ARGUMENTBAD;
    uint64_t n = 0;
    // This first call only asks the serialised length, which sizes the frame; the call inside the
    // writer fills the data area.
    const CosRet rc = set->serialize(nullptr, &n);
    if (rc != CosRet::OK)
        return rc;
    return buildFrame(
        *param, n,
        [&](uint8_t *at, uint64_t room) {
            uint64_t written = room;
            const CosRet s = set->serialize(at, &written);
            // A serialisation that differs from the length first reported would leave the frame's
            // length field wrong, so any mismatch is UNKOWN.
            return s != CosRet::OK ? s : (written == room ? CosRet::OK : CosRet::UNKOWN);
        },
        out, outLen);
}

CosRet CmdProtocal_7315Tavrel::wrapCmd_BinStream(const ProtocalParam_7315Tavrel *param,
                                                 const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen)
{
    if (outLen == nullptr || set == nullptr || param == nullptr)
        return CosRet::ARGUMENTBAD;
    // Null data is allowed only for an empty stream, which gives a header-only frame padded to
    // 8192 bytes.
    if (set->m_data == nullptr && set->m_dataLen != 0)
        return CosRet::ARGUMENTBAD;
    return buildFrame(
        *param, set->m_dataLen,
        [&](uint8_t *at, uint64_t n) {
            if (n != 0)
                std::memcpy(at, set->m_data, n);
            return CosRet::OK;
        },
        out, outLen);
}

CosRet CmdProtocal_7315Tavrel::unwrapCmd_UKeyEx(const ProtocalParam_7315Tavrel *param, const uint8_t *in,
                                                uint64_t inLen, CmdSet_UKeyEx *set)
{
    uint64_t n = 0;
    CosRet rc = checkHead(param, in, inLen, set, n);
    if (rc != CosRet::OK)
        return rc;
    // An APDU reply needs at least SW1 SW2, and its declared length must fit in what arrived. The
    // subtraction cannot wrap because checkHead required 12 bytes.
    if (n < 2 || inLen - kHeaderLen < n)
        return CosRet::RECEIVE_DATA_INVALID;
    if (!checksumMatches(in, n))
        return CosRet::DEV_CHECKDATA_FAIL;
    rc = set->setInData(in + kHeaderLen, n - 2);
    if (rc != CosRet::OK)
        return rc;
    // The last two data bytes form the status word, e.g. 0x6A 0x82 give 0x6A82.
    set->m_sw = be16(in + kHeaderLen + n - 2);
    return CosRet::OK;
}

CosRet CmdProtocal_7315Tavrel::unwrapCmd_BinStream(const ProtocalParam_7315Tavrel *param, const uint8_t *in,
                                                   uint64_t inLen, CmdSet_BinStream *set)
{
    uint64_t n = 0;
    const CosRet rc = checkHead(param, in, inLen, set, n);
    if (rc != CosRet::OK)
        return rc;
    // Only stream replies must echo the request's sequence number; a mismatch is refused before
    // the checksum is looked at.
    if (inLen - kHeaderLen < n || be16(in + kSequenceAt) != param->m_sequence)
        return CosRet::RECEIVE_DATA_INVALID;
    if (!checksumMatches(in, n))
        return CosRet::DEV_CHECKDATA_FAIL;
    return set->setInData(in + kHeaderLen, n);
}

Tavrel7315_Sequence::Tavrel7315_Sequence() : m_next(0)
{
    uint16_t start = 0;
    // A short read leaves part of the start at zero: still a valid start.
    if (getrandom(&start, sizeof start, 0) < 0)
        start = 0;
    // The counter is 32 bits wide, but next() keeps the low 16, so after 0xFFFF numbering
    // continues at 0.
    m_next.store(start, std::memory_order_relaxed);
}

#ifndef ZEL_TAVREL_FRAME_LOG

// Without the log build the call does nothing and returns 0, so callers need no build check.
int CmdProtocal_7315Tavrel::recordLog(const uint8_t *, uint64_t)
{
    return 0;
}

#else

namespace
{

constexpr uint64_t kLogBufferSize = 0x2000000;
constexpr const char *kLogName = "apdu.log";
// INS of the commands whose data is a device key or a PIN.
constexpr uint8_t kSecretIns[] = {0x10, 0x12, 0x16, 0x18, 0x1A};
// Frame header and APDU header: what a frame with secret data shows.
constexpr uint64_t kSecretShown = CmdProtocal_7315Tavrel::kHeaderLen + 4;

// Process-wide state of recordLog, guarded by its mutex: the buffer made on first use, the fill
// position and the file descriptor (-1 while closed).
struct FrameLog {
    std::mutex mutex;
    std::unique_ptr<char[]> buffer;
    uint64_t position = 0;
    int fd = -1;

    // Writes the buffer out and empties it; false when a write fails.
    bool flush()
    {
        bool ok = true;
        // Partial writes are resumed; a failed or zero write stops the loop, and the unwritten
        // rest is dropped all the same.
        for (uint64_t done = 0; done < position && ok;) {
            const ssize_t w = ::write(fd, buffer.get() + done, position - done);
            ok = w > 0;
            done += ok ? static_cast<uint64_t>(w) : 0;
        }
        std::memset(buffer.get(), 0, position);
        position = 0;
        return ok;
    }
};

FrameLog &frameLog()
{
    static FrameLog log;
    return log;
}

bool carriesSecret(const uint8_t *frame, uint64_t length)
{
    // The INS is the second byte after the 12-byte header, so a frame needs at least 14 bytes;
    // replies never match the request tag.
    if (length <= CmdProtocal_7315Tavrel::kHeaderLen + 1 ||
        std::memcmp(frame, CmdProtocal_7315Tavrel::kRequestTag, 4) != 0)
        return false;
    const uint8_t ins = frame[CmdProtocal_7315Tavrel::kHeaderLen + 1];
    for (uint8_t s : kSecretIns)
        if (ins == s)
            return true;
    return false;
}

bool closingFrame(const uint8_t *frame, uint64_t length)
{
    static constexpr uint8_t kClosingData[3] = {0x9F, 0xFF, 0x02};
    return length >= CmdProtocal_7315Tavrel::kHeaderLen + sizeof kClosingData &&
           std::memcmp(frame, CmdProtocal_7315Tavrel::kRequestTag, 4) == 0 && frame[6] == 0x70 &&
           frame[7] == 0x05 &&
           std::memcmp(frame + CmdProtocal_7315Tavrel::kHeaderLen, kClosingData, sizeof kClosingData) == 0;
}

} // namespace

int CmdProtocal_7315Tavrel::recordLog(const uint8_t *frame, uint64_t length)
{
    if (frame == nullptr && length != 0)
        return 0;
    FrameLog &log = frameLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Buffer and file are made on first use and kept; if either fails nothing is logged, 0 is
    // returned, and the next call tries again.
    if (!log.buffer) {
        log.buffer.reset(new (std::nothrow) char[kLogBufferSize]());
        if (!log.buffer)
            return 0;
    }
    if (log.fd < 0) {
        log.fd = CommUtil_OpenStoreFileForAppend(kLogName);
        if (log.fd < 0)
            return 0;
    }
    const bool closing = closingFrame(frame, length);
    // A secret-carrying frame longer than 16 bytes shows only its frame and APDU headers; e.g. a
    // 40-byte PIN request logs 32 hex digits.
    uint64_t shown = carriesSecret(frame, length) && length > kSecretShown ? kSecretShown : length;
    // A line that cannot fit even an empty buffer is cut to what does.
    if (2 * shown + 2 > kLogBufferSize)
        shown = (kLogBufferSize - 2) / 2;
    // A line takes two characters per shown byte plus CR LF; when the buffer's remaining room is
    // too small it is written out first, so no line is split.
    if (2 * shown + 2 > kLogBufferSize - log.position)
        log.flush();
    static const char kHex[] = "0123456789ABCDEF";
    char *line = log.buffer.get() + log.position;
    for (uint64_t i = 0; i < shown; ++i) {
        line[2 * i] = kHex[frame[i] >> 4];
        line[2 * i + 1] = kHex[frame[i] & 0x0F];
    }
    line[2 * shown] = '\r';
    line[2 * shown + 1] = '\n';
    log.position += 2 * shown + 2;
    if (!closing)
        return 0;
    log.flush();
    const int closed = ::close(log.fd);
    // The descriptor is reset even when close fails, so the next call reopens the file for append.
    log.fd = -1;
    return closed;
}

#endif
