/*
 * Keeps an in-memory tree of applications, each with files and containers, and each container's
 * certificates by slot byte. The store answers APDUs through handlers it registers with an
 * ApduEngine under class 0x80. Applications are keyed by name but found by id through a linear
 * scan. Application and container ids come from counters in the store, and container ids are
 * shared across all applications. Each handler checks the data length and layout, returning a bare
 * status word on failure and data on success. A Faults set injects errors: readFile and writeFile
 * count chunks since setFaults, and several replies are cut or padded to lengths it gives.
 */
#include "fpsim/keystore/ObjectStore.h"

#include <algorithm>

namespace fpsim::keystore
{
namespace
{

using Bytes = std::vector<uint8_t>;

// Failure status words; success returns a default-constructed ApduAnswer.
constexpr uint16_t kAppExists = 0x6A89;
constexpr uint16_t kNoApp = 0x6A8B;
constexpr uint16_t kFileExists = 0x6A92;
constexpr uint16_t kNoFile = 0x6A82;
constexpr uint16_t kContainerExists = 0x6E02;
constexpr uint16_t kNoContainer = 0x6A91;
constexpr uint16_t kNoCert = 0x6A96;
constexpr uint16_t kPastEnd = 0x6B00;
constexpr uint16_t kBadLength = 0x6700;

ApduAnswer status(uint16_t sw)
{
    ApduAnswer a;
    a.sw = sw;
    return a;
}

uint16_t be16(const Bytes &b, size_t at)
{
    // No bounds checks: callers test the data size first.
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t be32(const Bytes &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

// Bytes [from, from + width) up to the first zero.
Bytes nameIn(const Bytes &b, size_t from, size_t width)
{
    // Needs from + width inside b. A field holding APP and then zeros yields the 3 bytes APP; a
    // name filling the whole width keeps all width bytes.
    const auto begin = b.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = std::find(begin, begin + static_cast<std::ptrdiff_t>(width), 0);
    return Bytes(begin, end);
}

template <class Map> Bytes listing(const Map &m)
{
    // Each key followed by one zero byte, in the map's iteration order; an empty map gives empty
    // data.
    Bytes out;
    for (const auto &entry : m) {
        out.insert(out.end(), entry.first.begin(), entry.first.end());
        out.push_back(0);
    }
    return out;
}

// Cuts or pads `data` to `length` bytes (a fault's reply length).
void resize(Bytes &data, int length)
{
    // Negative lengths give empty data; growth pads with zeros.
    data.resize(static_cast<size_t>(std::max(length, 0)), 0);
}

} // namespace

ObjectStore::ObjectStore(ApduEngine &engine)
{
    using Handler = ApduAnswer (ObjectStore::*)(const ApduCommand &);
    // Rows map INS values to member handlers; each lambda holds this, so the store must stay at
    // its address while the engine can dispatch to it.
    const struct {
        uint8_t ins;
        Handler handler;
    } rows[] = {
        {0x20, &ObjectStore::createApp},      {0x22, &ObjectStore::enumApps},
        {0x24, &ObjectStore::deleteApp},      {0x26, &ObjectStore::openApp},
        {0x28, &ObjectStore::closeApp},       {0x30, &ObjectStore::createFile},
        {0x32, &ObjectStore::deleteFile},     {0x34, &ObjectStore::enumFiles},
        {0x36, &ObjectStore::fileInfo},       {0x38, &ObjectStore::readFile},
        {0x3A, &ObjectStore::writeFile},      {0x44, &ObjectStore::closeContainer},
        {0x46, &ObjectStore::enumContainers}, {0x48, &ObjectStore::deleteContainer},
        {0x4A, &ObjectStore::containerInfo},  {0x4C, &ObjectStore::importCert},
        {0x4E, &ObjectStore::exportCert},
    };
    for (const auto &row : rows) {
        const Handler h = row.handler;
        engine.on(0x80, row.ins, [this, h](const ApduCommand &c) { return (this->*h)(c); });
    }
    // 0x40 creates a container and 0x42 opens an existing one through the same handler.
    engine.on(0x80, 0x40, [this](const ApduCommand &c) { return createContainer(c, true); });
    engine.on(0x80, 0x42, [this](const ApduCommand &c) { return createContainer(c, false); });
}

void ObjectStore::setFaults(const Faults &faults)
{
    m_faults = faults;
    // Counting restarts, so chunk numbers in the faults count from the next read or write.
    m_chunks = 0;
}

ObjectStore::Application *ObjectStore::application(uint16_t id)
{
    for (auto &entry : m_apps)
        if (entry.second.id == id)
            return &entry.second;
    return nullptr;
}

bool ObjectStore::chunkFault(ApduAnswer &a)
{
    // Counted on every readFile and writeFile call, even ones refused later; the first after
    // setFaults is chunk 1, and a failChunk of 0 never fires.
    ++m_chunks;
    if (m_faults.failChunk != 0 && m_chunks == m_faults.failChunk) {
        a = status(m_faults.failStatus);
        return true;
    }
    return false;
}

// ---- applications

ApduAnswer ObjectStore::createApp(const ApduCommand &c)
{
    // Exactly 80 bytes: a zero-terminated name in the first 48, and all 80 kept as the
    // description.
    if (c.data.size() != 80)
        return status(kBadLength);
    const Bytes name = nameIn(c.data, 0, 48);
    if (name.empty())
        return status(kBadLength);
    // Empty and duplicate names are refused before m_apps[name] can insert.
    if (m_apps.count(name) != 0)
        return status(kAppExists);
    Application &app = m_apps[name];
    app.id = m_nextAppId++;
    app.description = c.data;
    return {};
}

ApduAnswer ObjectStore::enumApps(const ApduCommand &)
{
    ApduAnswer a;
    a.data = listing(m_apps);
    return a;
}

ApduAnswer ObjectStore::deleteApp(const ApduCommand &c)
{
    // The data must equal the stored name exactly, with no terminator; the application's files and
    // containers go with it.
    return m_apps.erase(c.data) != 0 ? ApduAnswer{} : status(kNoApp);
}

ApduAnswer ObjectStore::openApp(const ApduCommand &c)
{
    const auto it = m_apps.find(c.data);
    if (it == m_apps.end())
        return status(kNoApp);
    it->second.open = true;
    // The application id in the first and fourth fields.
    ApduAnswer a;
    // Unfaulted the reply is 10 bytes: id 5 with 2 files gives 00 00 00 05 01 00 00 05 00 02.
    put32(a.data, it->second.id);
    a.data.push_back(1);
    a.data.push_back(0);
    put16(a.data, it->second.id);
    put16(a.data, static_cast<uint16_t>(it->second.files.size()));
    // The reply is always cut or padded to openReplyLength.
    resize(a.data, m_faults.openReplyLength);
    return a;
}

ApduAnswer ObjectStore::closeApp(const ApduCommand &c)
{
    if (c.data.size() != 2)
        return status(kBadLength);
    // Data is the two-byte id; closing only clears the open flag.
    Application *app = application(be16(c.data, 0));
    if (app == nullptr)
        return status(kNoApp);
    app->open = false;
    return {};
}

// ---- files

ApduAnswer ObjectStore::createFile(const ApduCommand &c)
{
    // The application id is P1 as high byte and P2 as low byte.
    Application *app = application(static_cast<uint16_t>(c.p1 << 8 | c.p2));
    if (app == nullptr)
        return status(kNoApp);
    // 44 bytes: name in the first 32, a big-endian file size at 32, rights from 36.
    if (c.data.size() != 44)
        return status(kBadLength);
    const Bytes name = nameIn(c.data, 0, 32);
    if (name.empty())
        return status(kBadLength);
    if (app->files.count(name) != 0)
        return status(kFileExists);
    File &f = app->files[name];
    f.attributes = c.data;
    // Files start zero-filled at their full size; writes never grow them.
    f.contents.assign(be32(c.data, 32), 0);
    return {};
}

ApduAnswer ObjectStore::deleteFile(const ApduCommand &c)
{
    Application *app = application(static_cast<uint16_t>(c.p1 << 8 | c.p2));
    if (app == nullptr)
        return status(kNoApp);
    return app->files.erase(c.data) != 0 ? ApduAnswer{} : status(kNoFile);
}

ApduAnswer ObjectStore::enumFiles(const ApduCommand &c)
{
    Application *app = application(static_cast<uint16_t>(c.p1 << 8 | c.p2));
    if (app == nullptr)
        return status(kNoApp);
    ApduAnswer a;
    a.data = listing(app->files);
    return a;
}

ApduAnswer ObjectStore::fileInfo(const ApduCommand &c)
{
    Application *app = application(static_cast<uint16_t>(c.p1 << 8 | c.p2));
    if (app == nullptr)
        return status(kNoApp);
    const auto it = app->files.find(c.data);
    if (it == app->files.end())
        return status(kNoFile);
    // Size, then the two rights words as created.
    ApduAnswer a;
    // Unfaulted the reply is 12 bytes: the size and the eight attribute bytes from offset 36.
    put32(a.data, static_cast<uint32_t>(it->second.contents.size()));
    a.data.insert(a.data.end(), it->second.attributes.begin() + 36, it->second.attributes.end());
    resize(a.data, m_faults.fileInfoReplyLength);
    return a;
}

ApduAnswer ObjectStore::readFile(const ApduCommand &c)
{
    ApduAnswer a;
    if (chunkFault(a))
        return a;
    // Layout: app id, offset, count and name length, two bytes each, then the name, which must
    // fill the rest exactly.
    if (c.data.size() < 8 || c.data.size() != 8u + be16(c.data, 6))
        return status(kBadLength);
    Application *app = application(be16(c.data, 0));
    if (app == nullptr)
        return status(kNoApp);
    const auto it = app->files.find(Bytes(c.data.begin() + 8, c.data.end()));
    if (it == app->files.end())
        return status(kNoFile);
    const size_t offset = be16(c.data, 2);
    const size_t count = be16(c.data, 4);
    const Bytes &contents = it->second.contents;
    // A range past the end is refused; a count of 0 reads nothing.
    if (offset + count > contents.size())
        return status(kPastEnd);
    a.data.assign(contents.begin() + static_cast<std::ptrdiff_t>(offset),
                  contents.begin() + static_cast<std::ptrdiff_t>(offset + count));
    // These compare with the counter after chunkFault raised it, so a value of 0 never matches.
    if (m_chunks == m_faults.shortReadChunk && !a.data.empty())
        a.data.pop_back();
    if (m_chunks == m_faults.longReadChunk)
        a.data.push_back(0xEE);
    return a;
}

ApduAnswer ObjectStore::writeFile(const ApduCommand &c)
{
    ApduAnswer a;
    if (chunkFault(a))
        return a;
    if (c.data.size() < 8)
        return status(kBadLength);
    // Layout: app id, offset, name length, name, two-byte count, data. Name AB with 3 data bytes
    // makes 8 + 2 + 3 = 13 bytes, with the count at byte 8.
    const size_t nameLength = be16(c.data, 4);
    if (c.data.size() < 8 + nameLength)
        return status(kBadLength);
    const size_t count = be16(c.data, 6 + nameLength);
    if (c.data.size() != 8 + nameLength + count)
        return status(kBadLength);
    Application *app = application(be16(c.data, 0));
    if (app == nullptr)
        return status(kNoApp);
    const auto begin = c.data.begin() + 6;
    const auto it = app->files.find(Bytes(begin, begin + static_cast<std::ptrdiff_t>(nameLength)));
    if (it == app->files.end())
        return status(kNoFile);
    const size_t offset = be16(c.data, 2);
    Bytes &contents = it->second.contents;
    // Writes must land inside the file's fixed size.
    if (offset + count > contents.size())
        return status(kPastEnd);
    std::copy(c.data.begin() + static_cast<std::ptrdiff_t>(8 + nameLength), c.data.end(),
              contents.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

// ---- containers

ApduAnswer ObjectStore::createContainer(const ApduCommand &c, bool create)
{
    if (c.data.size() < 3)
        return status(kBadLength);
    Application *app = application(be16(c.data, 0));
    if (app == nullptr)
        return status(kNoApp);
    // The rest of the data is the name, taken whole with no zero stripping.
    const Bytes name(c.data.begin() + 2, c.data.end());
    auto it = app->containers.find(name);
    if (create) {
        if (it != app->containers.end())
            return status(kContainerExists);
        // Ids come from the store-wide counter, not per application.
        it = app->containers.emplace(name, Container{}).first;
        it->second.id = m_nextContainerId++;
    } else if (it == app->containers.end()) {
        return status(kNoContainer);
    }
    ApduAnswer a;
    put16(a.data, it->second.id);
    // The two-byte id, cut or padded to containerIdLength.
    resize(a.data, m_faults.containerIdLength);
    return a;
}

ApduAnswer ObjectStore::closeContainer(const ApduCommand &c)
{
    // App id and container id; the container is only looked up, no state changes.
    if (c.data.size() != 4)
        return status(kBadLength);
    Application *app = application(be16(c.data, 0));
    if (app == nullptr)
        return status(kNoApp);
    for (const auto &entry : app->containers)
        if (entry.second.id == be16(c.data, 2))
            return {};
    return status(kNoContainer);
}

ApduAnswer ObjectStore::enumContainers(const ApduCommand &c)
{
    if (c.data.size() != 2)
        return status(kBadLength);
    Application *app = application(be16(c.data, 0));
    if (app == nullptr)
        return status(kNoApp);
    ApduAnswer a;
    a.data = listing(app->containers);
    return a;
}

ApduAnswer ObjectStore::deleteContainer(const ApduCommand &c)
{
    if (c.data.size() < 3)
        return status(kBadLength);
    Application *app = application(be16(c.data, 0));
    if (app == nullptr)
        return status(kNoApp);
    return app->containers.erase(Bytes(c.data.begin() + 2, c.data.end())) != 0 ? ApduAnswer{}
                                                                               : status(kNoContainer);
}

ApduAnswer ObjectStore::containerInfo(const ApduCommand &c)
{
    if (c.data.size() < 3)
        return status(kBadLength);
    Application *app = application(be16(c.data, 0));
    if (app == nullptr)
        return status(kNoApp);
    const auto it = app->containers.find(Bytes(c.data.begin() + 2, c.data.end()));
    if (it == app->containers.end())
        return status(kNoContainer);
    // No key pairs; whether each certificate is present.
    ApduAnswer a;
    a.data.push_back(0);
    put32(a.data, 0);
    put32(a.data, 0);
    // Slot 1's flag precedes slot 0's; unfaulted the reply is 11 bytes.
    a.data.push_back(it->second.certificates.count(1) != 0 ? 1 : 0);
    a.data.push_back(it->second.certificates.count(0) != 0 ? 1 : 0);
    resize(a.data, m_faults.containerInfoLength);
    return a;
}

// ---- certificates

ApduAnswer ObjectStore::importCert(const ApduCommand &c)
{
    // Layout: app id, container id, slot byte, four-byte length and the certificate, whose size
    // must match the length exactly.
    if (c.data.size() < 9 || c.data.size() != 9u + be32(c.data, 5))
        return status(kBadLength);
    Application *app = application(be16(c.data, 0));
    if (app == nullptr)
        return status(kNoApp);
    for (auto &entry : app->containers)
        if (entry.second.id == be16(c.data, 2)) {
            // A certificate already in the slot is replaced.
            entry.second.certificates[c.data[4]] = Bytes(c.data.begin() + 9, c.data.end());
            return {};
        }
    return status(kNoContainer);
}

ApduAnswer ObjectStore::exportCert(const ApduCommand &c)
{
    if (c.data.size() != 4)
        return status(kBadLength);
    Application *app = application(be16(c.data, 0));
    if (app == nullptr)
        return status(kNoApp);
    for (const auto &entry : app->containers)
        if (entry.second.id == be16(c.data, 2)) {
            // The slot comes from P1.
            const auto cert = entry.second.certificates.find(c.p1);
            if (cert == entry.second.certificates.end())
                return status(kNoCert);
            ApduAnswer a;
            // With exportOverclaims the length field claims one byte more than follows.
            put32(a.data, static_cast<uint32_t>(cert->second.size() + (m_faults.exportOverclaims ? 1 : 0)));
            a.data.insert(a.data.end(), cert->second.begin(), cert->second.end());
            return a;
        }
    return status(kNoContainer);
}

} // namespace fpsim::keystore
