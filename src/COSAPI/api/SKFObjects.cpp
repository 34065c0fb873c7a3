/*
 * Turns each key-store object operation into one or more command APDUs sent over an Operation, and
 * decodes the replies into the caller's records or buffers. Each public function calls op.ready()
 * first, then checks its arguments. It then builds a big-endian data field of ids, offsets,
 * lengths and names, and passes it to op.exchange. Functions that need reply bytes ask for data
 * and check its length with expectExactly or expectAtLeast before reading. Variable-length results
 * go out through deliver, and file reads and writes loop over chunks whose 16-bit offsets
 * chunksFit checks up front.
 */
#include "SKFObjects.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace skf
{
namespace
{

// Class byte of every command here; it equals Apdu's default class.
constexpr uint8_t kCla = 0x80;

// Container create and open have no entry here: createOrOpenContainer takes their instruction byte
// from its caller.
enum Ins : uint8_t {
    kCreateApp = 0x20,
    kEnumApp = 0x22,
    kDeleteApp = 0x24,
    kOpenApp = 0x26,
    kCloseApp = 0x28,
    kCreateFile = 0x30,
    kDeleteFile = 0x32,
    kEnumFiles = 0x34,
    kFileInfo = 0x36,
    kReadFile = 0x38,
    kWriteFile = 0x3A,
    kCloseContainer = 0x44,
    kEnumContainer = 0x46,
    kDeleteContainer = 0x48,
    kContainerInfo = 0x4A,
    kImportCert = 0x4C,
    kExportCert = 0x4E,
};

uint8_t hi(uint16_t v)
{
    return static_cast<uint8_t>(v >> 8);
}
uint8_t lo(uint16_t v)
{
    return static_cast<uint8_t>(v);
}

// Keeps only the low 16 bits of v. Callers bound their lengths and offsets first so nothing is
// lost, for example readFile's name-length check and chunksFit for offsets.
void putBe16(uint8_t *p, uint64_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Reads two bytes big-endian; callers must first have checked that the reply holds them.
uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// One command whose status word alone is the result.
CosRet statusOnly(Operation &op, void *handle, _cosDeviceContext *context, const Apdu &apdu)
{
    // Asks for no reply data, so only the mapped status word decides the result.
    return op.exchange(handle, context, apdu, false);
}

// The application and file listings hand an empty reply over as one zero
// byte; the container listing refuses it.
CosRet listing(Operation &op, void *handle, _cosDeviceContext *context, const Apdu &apdu,
               bool emptyIsZeroByte, uint8_t *out, uint64_t *length)
{
    // ready() runs before the length check, so a missing transport or parser is reported even when
    // length is null.
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    rc = op.exchange(handle, context, apdu, true);
    if (rc != CosRet::OK)
        return rc;
    // Example: an empty application listing gives the caller one zero byte and length 1, while an
    // empty container listing returns RECEIVE_DATA_INVALID.
    if (op.dataLength() == 0) {
        if (!emptyIsZeroByte)
            return CosRet::RECEIVE_DATA_INVALID;
        static const uint8_t kZero = 0;
        return deliver(&kZero, 1, out, length);
    }
    return deliver(op.data(), op.dataLength(), out, length);
}

// Application id followed by a name: the data field of most container
// commands.
std::vector<uint8_t> idAndName(uint16_t appId, const uint8_t *name, uint64_t length)
{
    // Two-byte big-endian id, then the raw name; the container callers limit the name to 64 bytes
    // before this.
    std::vector<uint8_t> field(2 + length);
    putBe16(field.data(), appId);
    std::memcpy(field.data() + 2, name, length);
    return field;
}

bool badContainerName(const uint8_t *name, uint64_t length)
{
    return name == nullptr || length == 0 || length > kMaxContainerName;
}

// Whether a transfer of `total` bytes in chunks of `chunk` starting at
// `offset` keeps every chunk's start within the 16-bit offset.
bool chunksFit(uint64_t offset, uint64_t total, uint64_t chunk)
{
    // The last chunk starts (total - 1) / chunk * chunk past offset. total must be nonzero, which
    // every caller checks first, or total - 1 wraps. Example: offset 0xF000, total 8192, chunk
    // 4096: the last chunk starts 4096 past offset, but only 4095 remain up to 0xFFFF, so it
    // fails.
    return offset <= kFileMaxOffset && (total - 1) / chunk * chunk <= kFileMaxOffset - offset;
}

} // namespace

// ---- applications

CosRet createApplication(Operation &op, void *handle, _cosDeviceContext *context,
                         const Struct_cosAPPLICATIONINFO *info)
{
    const CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    uint8_t payload[sizeof(Struct_cosAPPLICATIONINFO)];
    // Copies the whole record so the byte arrays and single bytes go as stored. It then overwrites
    // each multi-byte integer at its packed offset in big-endian order; the header's
    // static_asserts pin these offsets.
    std::memcpy(payload, info, sizeof payload);
    putBe32(payload + 48, info->u48);
    putBe32(payload + 68, info->u68);
    putBe32(payload + 72, info->u72);
    putBe16(payload + 78, info->u78);
    return statusOnly(op, handle, context, Apdu::send(kCla, kCreateApp, 0, 0, payload, sizeof payload));
}

CosRet enumApplication(Operation &op, void *handle, _cosDeviceContext *context, uint8_t *out,
                       uint64_t *length)
{
    return listing(op, handle, context, Apdu::expect(kCla, kEnumApp, 0, 0, 0), true, out, length);
}

CosRet deleteApplication(Operation &op, void *handle, _cosDeviceContext *context, const uint8_t *name,
                         uint64_t length)
{
    const CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (name == nullptr || length == 0)
        return CosRet::ARGUMENTBAD;
    // The name is the entire data field, with no application id.
    return statusOnly(op, handle, context, Apdu::send(kCla, kDeleteApp, 0, 0, name, length));
}

CosRet openApplication(Operation &op, void *handle, _cosDeviceContext *context, const uint8_t *name,
                       uint64_t length, _COSAPI_SKF_AppOpenInfo *info)
{
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    // The name goes as given; only a length without bytes cannot be sent.
    if (info == nullptr || (name == nullptr && length != 0))
        return CosRet::ARGUMENTBAD;
    // An empty name sends no data field, only Le 10.
    const Apdu apdu = length == 0 ? Apdu::expect(kCla, kOpenApp, 0, 0, 10)
                                  : Apdu::sendExpect(kCla, kOpenApp, 0, 0, name, length, 10);
    rc = op.exchange(handle, context, apdu, true);
    if (rc != CosRet::OK)
        return rc;
    // The reply must be exactly the ten bytes of the packed record: a 32-bit integer, two single
    // bytes and two 16-bit integers, read big-endian.
    rc = op.expectExactly(10);
    if (rc != CosRet::OK)
        return rc;
    const uint8_t *d = op.data();
    info->first = be32(d);
    info->second = d[4];
    info->third = d[5];
    info->fourth = be16(d + 6);
    info->fifth = be16(d + 8);
    return CosRet::OK;
}

CosRet closeApplication(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId)
{
    const CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    // The application id is the whole two-byte data field.
    const uint8_t id[2] = {hi(appId), lo(appId)};
    return statusOnly(op, handle, context, Apdu::send(kCla, kCloseApp, 0, 0, id, sizeof id));
}

// ---- files

CosRet createFile(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                  const _COSAPI_SKF_FileAttr *attr)
{
    const CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (attr == nullptr)
        return CosRet::ARGUMENTBAD;
    uint8_t payload[sizeof(_COSAPI_SKF_FileAttr)];
    // Only the 32-byte array is copied as is; the three integers follow big-endian at offsets 32,
    // 36 and 40, making 44 bytes.
    std::memcpy(payload, attr->bytes0, sizeof attr->bytes0);
    putBe32(payload + 32, attr->u32);
    putBe32(payload + 36, attr->u36);
    putBe32(payload + 40, attr->u40);
    // Here the application id goes in P1 and P2, not in the data field.
    return statusOnly(op, handle, context,
                      Apdu::send(kCla, kCreateFile, hi(appId), lo(appId), payload, sizeof payload));
}

CosRet deleteFile(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                  const uint8_t *name, uint64_t length)
{
    const CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (name == nullptr || length == 0)
        return CosRet::ARGUMENTBAD;
    // The name alone is the data field; the application id rides in P1 and P2.
    return statusOnly(op, handle, context, Apdu::send(kCla, kDeleteFile, hi(appId), lo(appId), name, length));
}

CosRet enumFiles(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId, uint8_t *out,
                 uint64_t *length)
{
    // The application id goes in P1 and P2, with Le announced as 0.
    return listing(op, handle, context, Apdu::expect(kCla, kEnumFiles, hi(appId), lo(appId), 0), true, out,
                   length);
}

CosRet getFileInfo(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                   const uint8_t *name, uint64_t length, _COSAPI_SKF_FileInfo *info)
{
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (name == nullptr || length == 0 || info == nullptr)
        return CosRet::ARGUMENTBAD;
    rc = op.exchange(handle, context,
                     Apdu::sendExpect(kCla, kFileInfo, hi(appId), lo(appId), name, length, 12), true);
    if (rc != CosRet::OK)
        return rc;
    rc = op.expectExactly(12);
    if (rc != CosRet::OK)
        return rc;
    // Three big-endian 32-bit values, in order, from the reply of exactly 12 bytes.
    info->first = be32(op.data());
    info->second = be32(op.data() + 4);
    info->third = be32(op.data() + 8);
    return CosRet::OK;
}

CosRet readFile(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId, uint64_t offset,
                uint64_t readLength, const uint8_t *name, uint64_t nameLength, uint8_t *out,
                uint64_t *outLength)
{
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (name == nullptr || nameLength == 0 || outLength == nullptr)
        return CosRet::ARGUMENTBAD;
    // The capacity is tested before the size query, which stays on the host.
    if (readLength > *outLength) {
        *outLength = readLength;
        return CosRet::BUFFER_TOO_SMALL;
    }
    if (out == nullptr) {
        *outLength = readLength;
        return CosRet::OK;
    }
    // Zero bytes need no exchange, and chunksFit below needs a nonzero length.
    if (readLength == 0)
        return CosRet::OK;
    if (!chunksFit(offset, readLength, kFileReadChunk))
        return CosRet::ARGUMENTBAD;
    // The data field is 8 header bytes plus the name, so the name may take at most 65,527 bytes.
    if (nameLength > kMaxDataField - 8)
        return CosRet::DATA_LEN_ERROR;
    // Layout: app id at 0, offset at 2, chunk count at 4, name length at 6, name from 8. Only the
    // offset and count change from chunk to chunk.
    std::vector<uint8_t> field(8 + nameLength);
    putBe16(field.data(), appId);
    putBe16(field.data() + 6, nameLength);
    std::memcpy(field.data() + 8, name, nameLength);
    for (uint64_t at = 0; at < readLength;) {
        // Example: readLength 10000 reads chunks of 4096, 4096 and 1808 bytes at offset, offset +
        // 4096 and offset + 8192.
        const uint64_t count = std::min(kFileReadChunk, readLength - at);
        putBe16(field.data() + 2, offset + at);
        putBe16(field.data() + 4, count);
        // Every chunk announces the whole length (its low 16 bits) as Le.
        rc = op.exchange(
            handle, context,
            Apdu::sendExpect(kCla, kReadFile, 0, 0, field.data(), field.size(), readLength & 0xFFFF), true);
        if (rc != CosRet::OK)
            return rc;
        // A chunk answers with exactly its count: a shorter reply would leave
        // stale bytes, a longer one would reach into the next chunk's part.
        rc = op.expectExactly(count);
        if (rc != CosRet::OK)
            return rc;
        // Each chunk lands at its own place in out; the capacity was checked against readLength
        // before the loop.
        std::memcpy(out + at, op.data(), count);
        at += count;
    }
    // The capacity stays as the caller gave it.
    return CosRet::OK;
}

CosRet writeFile(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId, uint64_t offset,
                 const uint8_t *name, uint64_t nameLength, const uint8_t *data, uint64_t dataLength)
{
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (name == nullptr || data == nullptr || (nameLength & 0xFFFF) == 0 || dataLength == 0)
        return CosRet::ARGUMENTBAD;
    // The full name length counts: one whose low 16 bits are small would
    // name another file.
    if (nameLength >= kFileWriteRoom)
        return CosRet::ARGUMENTBAD;
    // Each chunk carries as much data as the name leaves room for; a 6-byte name leaves 4080 bytes
    // per chunk.
    const uint64_t room = kFileWriteRoom - nameLength;
    if (!chunksFit(offset, dataLength, room))
        return CosRet::ARGUMENTBAD;
    // Layout: app id at 0, offset at 2, name length at 4, the name from 6, then the chunk count
    // and data. The buffer fits a full chunk, and the last chunk sends only 8 + nameLength + count
    // bytes.
    std::vector<uint8_t> field(8 + nameLength + room);
    putBe16(field.data(), appId);
    putBe16(field.data() + 4, nameLength);
    std::memcpy(field.data() + 6, name, nameLength);
    for (uint64_t at = 0; at < dataLength;) {
        const uint64_t count = std::min(room, dataLength - at);
        putBe16(field.data() + 2, offset + at);
        putBe16(field.data() + 6 + nameLength, count);
        std::memcpy(field.data() + 8 + nameLength, data + at, count);
        rc = statusOnly(op, handle, context,
                        Apdu::send(kCla, kWriteFile, 0, 0, field.data(), 8 + nameLength + count));
        // The first failing chunk ends the call with its code; chunks sent before it are not
        // undone here.
        if (rc != CosRet::OK)
            return rc;
        at += count;
    }
    return CosRet::OK;
}

// ---- containers

CosRet createOrOpenContainer(Operation &op, void *handle, _cosDeviceContext *context, uint8_t ins,
                             uint16_t appId, const uint8_t *name, uint64_t length, uint16_t *containerId)
{
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    // Names must be 1 to 64 bytes; any other name is refused before anything is sent.
    if (badContainerName(name, length) || containerId == nullptr)
        return CosRet::ARGUMENTBAD;
    const std::vector<uint8_t> field = idAndName(appId, name, length);
    rc = op.exchange(handle, context, Apdu::sendExpect(kCla, ins, 0, 0, field.data(), field.size(), 2), true);
    if (rc != CosRet::OK)
        return rc;
    // Only the first two reply bytes are read, as the big-endian container id; any further bytes
    // are ignored.
    rc = op.expectAtLeast(2);
    if (rc != CosRet::OK)
        return rc;
    *containerId = be16(op.data());
    return CosRet::OK;
}

CosRet closeContainer(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                      uint16_t containerId)
{
    const CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    // The data field is the application id, then the container id, both big-endian.
    const uint8_t field[4] = {hi(appId), lo(appId), hi(containerId), lo(containerId)};
    return statusOnly(op, handle, context, Apdu::send(kCla, kCloseContainer, 0, 0, field, sizeof field));
}

CosRet enumContainer(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId, uint8_t *out,
                     uint64_t *length)
{
    const uint8_t id[2] = {hi(appId), lo(appId)};
    // Unlike the other listings, this one sends the application id as data, and an empty reply is
    // an error rather than a zero byte.
    return listing(op, handle, context, Apdu::send(kCla, kEnumContainer, 0, 0, id, sizeof id), false, out,
                   length);
}

CosRet deleteContainer(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                       const uint8_t *name, uint64_t length)
{
    const CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (badContainerName(name, length))
        return CosRet::ARGUMENTBAD;
    const std::vector<uint8_t> field = idAndName(appId, name, length);
    return statusOnly(op, handle, context,
                      Apdu::send(kCla, kDeleteContainer, 0, 0, field.data(), field.size()));
}

CosRet getContainerInfo(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                        const uint8_t *name, uint64_t length, _COSAPI_SKF_ContainerInfo *info)
{
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (badContainerName(name, length) || info == nullptr)
        return CosRet::ARGUMENTBAD;
    const std::vector<uint8_t> field = idAndName(appId, name, length);
    rc = op.exchange(handle, context,
                     Apdu::sendExpect(kCla, kContainerInfo, 0, 0, field.data(), field.size(), 11), true);
    if (rc != CosRet::OK)
        return rc;
    // At least 11 bytes: a byte, two big-endian 32-bit values at 1 and 5, then bytes at 9 and 10.
    // Any extra bytes are ignored.
    rc = op.expectAtLeast(11);
    if (rc != CosRet::OK)
        return rc;
    const uint8_t *d = op.data();
    info->first = d[0];
    info->second = be32(d + 1);
    info->third = be32(d + 5);
    info->fourth = d[9];
    info->fifth = d[10];
    return CosRet::OK;
}

// ---- certificates

CosRet importCertificate(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                         uint16_t containerId, uint8_t flag, const uint8_t *cert, uint64_t length)
{
    const CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (cert == nullptr || length == 0)
        return CosRet::ARGUMENTBAD;
    // The whole payload must fit the 16-bit Lc.
    if (length > kMaxDataField - 9)
        return CosRet::DATA_LEN_ERROR;
    // Field: app id, container id, flag, the certificate length as 32 bits, then the certificate.
    // These 9 header bytes leave at most 65,526 bytes for the certificate.
    std::vector<uint8_t> field(9 + length);
    putBe16(field.data(), appId);
    putBe16(field.data() + 2, containerId);
    field[4] = flag;
    putBe32(field.data() + 5, static_cast<uint32_t>(length));
    std::memcpy(field.data() + 9, cert, length);
    return statusOnly(op, handle, context, Apdu::send(kCla, kImportCert, 0, 0, field.data(), field.size()));
}

CosRet exportCertificate(Operation &op, void *handle, _cosDeviceContext *context, uint16_t appId,
                         uint16_t containerId, uint8_t flag, uint8_t *out, uint64_t *length)
{
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    const uint8_t field[4] = {hi(appId), lo(appId), hi(containerId), lo(containerId)};
    // The flag rides in P1, and Le is announced as 0.
    rc = op.exchange(handle, context, Apdu::sendExpect(kCla, kExportCert, flag, 0, field, sizeof field, 0),
                     true);
    if (rc != CosRet::OK)
        return rc;
    // The reply opens with a big-endian 32-bit certificate length. Example: 1004 bytes received
    // that start with 1000 deliver the 1000 bytes after the prefix. A stated length above got - 4
    // is RECEIVE_DATA_INVALID, and bytes past n are dropped.
    const uint64_t got = op.dataLength();
    if (got < 4)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint64_t n = be32(op.data());
    if (n > got - 4)
        return CosRet::RECEIVE_DATA_INVALID;
    // deliver applies the output convention: a null out gets only n, and a short buffer gets
    // BUFFER_TOO_SMALL with n stored.
    return deliver(op.data() + 4, n, out, length);
}

} // namespace skf
