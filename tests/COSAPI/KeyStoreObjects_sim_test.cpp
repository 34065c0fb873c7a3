// Applications, files, containers and certificates of the key-store members
// against the key-store simulator SKS, through COSAPI_Connect on the USB
// envelope link (and the radio-terminal link where frames and sequence
// numbers matter): the member's transport, protocol and parser run down to
// the simulator's APDU engine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSInstance.h"
#include "KeyStoreAPIs.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::deviceio::DeviceRow;
using fpsim::keystore::ApduAnswer;
using fpsim::keystore::ApduCommand;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreSim;
using fpsim::keystore::ObjectStore;

// Drives the key-store member's SKF calls for applications, files, containers and certificates,
// and checks two things: the extended-length APDUs that reach the simulator's engine, and what the
// calls hand back to the caller. The Objects fixture builds a KeyStoreSim and puts a device row on
// it under a link's device type. It connects through COSAPI_Connect and keeps the SKFAPI pointer
// and handle that every test calls through; TearDown disconnects, then drops the row before the
// simulator. Tests can seed or read file bytes directly in the simulator's object store, inject
// store faults, or replace an instruction's answer through the engine, and they compare the
// engine's recorded commands, rebuilt with wire or read field by field with be16. A parameterised
// suite repeats a file round trip over both links and, on the radio link, also checks the
// per-frame sequence numbers.
Bytes hex(const std::string &s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes str(const char *s)
{
    // Takes the bytes of s up to its terminating zero, without the zero, so str("F") is one byte
    // long and matches a name length of 1.
    return Bytes(s, s + std::strlen(s));
}

// The extended form the engine accepted, rebuilt from what it parsed (it
// takes only messages that are exactly this form).
Bytes wire(const ApduCommand &c)
{
    Bytes b = {c.cla, c.ins, c.p1, c.p2};
    // In extended form a single zero byte follows the header whenever Lc, Le or both come after
    // it, so case 2 becomes header, 00, Le high, Le low, as the enumApplication golden shows.
    if (c.kase >= 2)
        b.push_back(0);
    // Cases 3 and 4 carry the data size as a two-byte big-endian Lc followed by the data; a
    // 66-byte body gives the Lc bytes 00 42.
    if (c.kase >= 3) {
        b.push_back(static_cast<uint8_t>(c.data.size() >> 8));
        b.push_back(static_cast<uint8_t>(c.data.size()));
        b.insert(b.end(), c.data.begin(), c.data.end());
    }
    // Le is added only in cases 2 and 4, so a case 3 command ends right after its data, as the
    // enumContainer and deleteContainer goldens do.
    if (c.kase == 2 || c.kase == 4) {
        b.push_back(static_cast<uint8_t>(c.le >> 8));
        b.push_back(static_cast<uint8_t>(c.le));
    }
    return b;
}

// A packed record's field by value (no reference to a misaligned member).
template <class T> T value(T v)
{
    // Returning a copy gives EXPECT_EQ, which takes its arguments by const reference, a temporary
    // to bind to instead of the packed field itself.
    return v;
}

uint16_t be16(const Bytes &b, size_t at)
{
    // Reads b[at] as the high byte and b[at + 1] as the low byte, the order the command fields are
    // written in; both indexes must lie inside b, because operator[] does no bounds check.
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Pairs a simulator link with the device type the row registers under and the COS type handed to
// COSAPI_Connect; kUsb and kRadio are the two pairs these tests use.
struct LinkCase {
    KeyStoreLink link;
    uint32_t devType;
    uint32_t cosType;
};
constexpr LinkCase kUsb = {KeyStoreLink::UsbEnvelope, 105, 169};
constexpr LinkCase kRadio = {KeyStoreLink::Tavrel, 114, 188};

class Objects : public ::testing::Test
{
protected:
    void open(const LinkCase &link)
    {
        // The row is built on the simulator, so the simulator is made first here and destroyed
        // last in TearDown.
        sim = std::make_unique<KeyStoreSim>(link.link);
        row = std::make_unique<DeviceRow>(
            *sim, fpsim::deviceio::DeviceRowOptions{"sim-keystore-objects-" + std::to_string(link.devType)});
        // A failed ASSERT inside this void helper only returns from open; gtest then skips the
        // test body, because SetUp ended with a fatal failure.
        ASSERT_EQ(row->registerAs(link.devType), 0u);
        _COSAPI_ENUM_ELEMENT e{};
        e.cosType = link.cosType;
        std::strcpy(e.path, row->path().c_str());
        // A zero return means connected; context then carries the instance whose SKF interface and
        // handle every test calls through.
        ASSERT_EQ(COSAPI_Connect(&e, nullptr, &context), 0u);
        skf = context->instance->m_skfAPI;
        handle = context->handle;
        ASSERT_NE(skf, nullptr);
    }
    void SetUp() override { open(kUsb); }
    void TearDown() override
    {
        // A failed open leaves context null, so disconnect runs only after a connect that
        // succeeded.
        if (context != nullptr) {
            EXPECT_EQ(COSAPI_DisConnect(context, nullptr), 0u);
        }
        context = nullptr;
        row.reset();
        sim.reset();
    }

    // Each call returns a copy of the engine's record of commands since the last clearRecords;
    // tests take count() before and after a call to see how many commands that call sent.
    std::vector<ApduCommand> sent() const { return sim->engine().apdus(); }
    size_t count() const { return sim->engine().apdus().size(); }

    // An application "APP1" with a file "F" of `size` bytes; its id.
    uint16_t appWithFile(uint32_t size)
    {
        Struct_cosAPPLICATIONINFO info{};
        std::memcpy(info.bytes0, "APP1", 4);
        EXPECT_EQ(skf->createApplication(handle, nullptr, &info), CosRet::OK);
        // The id comes from the first entry in the store's applications, so this helper relies on
        // APP1 being the only application at that point.
        const uint16_t id = sim->objects().applications().begin()->second.id;
        _COSAPI_SKF_FileAttr attr{};
        attr.bytes0[0] = 'F';
        // u32 is the size the file is created with; tests then replace or inspect up to that many
        // bytes through contents.
        attr.u32 = size;
        EXPECT_EQ(skf->createFile(handle, nullptr, id, &attr), CosRet::OK);
        return id;
    }
    Bytes &contents(uint16_t app, const char *name = "F")
    {
        // Returns a reference into the simulator's store, so a test can replace a file's bytes
        // before a read or check them after a write; at throws if the application has no file of
        // that name.
        return sim->objects().application(app)->files.at(str(name)).contents;
    }

    std::unique_ptr<KeyStoreSim> sim;
    std::unique_ptr<DeviceRow> row;
    // context stays null until open connects, and TearDown uses that to decide whether to
    // disconnect.
    _COSAPIContext *context = nullptr;
    SKFAPI *skf = nullptr;
    void *handle = nullptr;
};

Bytes pattern(size_t n, uint8_t seed)
{
    // The byte at i is seed + 31i + i/256, cut to eight bits; 31 * 256 is a multiple of 256, so i
    // = 256 gives seed + 1 rather than seed, and each 256-byte block differs from its neighbours,
    // which makes a chunk landing at the wrong offset visible.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return b;
}

// ---- payloads

TEST_F(Objects, PayloadGoldens)
{
    // Every field of the application record gets a distinct value, so a misplaced or mis-ordered
    // field changes the golden.
    Struct_cosAPPLICATIONINFO info{};
    for (int i = 0; i < 48; ++i)
        info.bytes0[i] = static_cast<uint8_t>(0x41 + i % 26);
    for (int i = 0; i < 16; ++i)
        info.bytes52[i] = static_cast<uint8_t>(0xC0 + i);
    info.u48 = 0x01020304;
    info.u68 = 0x11223344;
    info.u72 = 0x55667788;
    info.b76 = 0x9A;
    info.b77 = 0x9B;
    info.u78 = 0xA1B2;
    // The body is 80 bytes: name bytes at 0, a 32-bit value at 48, 16 bytes at 52, then from 68
    // two 32-bit values, two single bytes and a 16-bit value, with every integer written high byte
    // first whatever the host's order.
    Bytes description(80);
    std::memcpy(description.data(), info.bytes0, 48);
    std::memcpy(description.data() + 52, info.bytes52, 16);
    const Bytes ints = hex("01020304");
    std::copy(ints.begin(), ints.end(), description.begin() + 48);
    const Bytes ints2 = hex("11223344 55667788 9A9B A1B2");
    std::copy(ints2.begin(), ints2.end(), description.begin() + 68);

    _COSAPI_SKF_FileAttr attr{};
    std::memcpy(attr.bytes0, "FILE", 4);
    attr.u32 = 0x1000;
    attr.u36 = 0x000000FF;
    attr.u40 = 0x00000011;
    // The attribute body is 44 bytes: 32 name bytes, then the three 32-bit fields, high byte
    // first.
    Bytes attrWire(44);
    std::memcpy(attrWire.data(), attr.bytes0, 32);
    const Bytes attrInts = hex("00001000 000000FF 00000011");
    std::copy(attrInts.begin(), attrInts.end(), attrWire.begin() + 32);

    const uint8_t c1[] = {0x43, 0x31};
    const uint8_t cert[] = {0xAA, 0xBB, 0xCC};
    uint16_t id = 0;
    uint64_t n = 0;
    // Lc 0x0050 is the 80-byte description; in createFile, Lc 0x002C is the 44-byte attribute body
    // and P1 P2 carry the application id 0x0102.
    Bytes createApp = hex("80200000 000050");
    createApp.insert(createApp.end(), description.begin(), description.end());
    Bytes createFile = hex("80300102 00002C");
    createFile.insert(createFile.end(), attrWire.begin(), attrWire.end());

    // Each row makes one call and ignores its return code, because only the bytes sent are
    // compared here, whatever the engine answers.
    const struct {
        const char *what;
        std::function<void()> call;
        Bytes expected;
    } rows[] = {
        {"closeApplication", [&] { skf->closeApplication(handle, nullptr, 0x1234); },
         hex("80280000 0000 02 1234")},
        {"createApplication", [&] { skf->createApplication(handle, nullptr, &info); }, createApp},
        {"createFile", [&] { skf->createFile(handle, nullptr, 0x0102, &attr); }, createFile},
        {"createContainer", [&] { skf->createContainer(handle, nullptr, 0x0102, c1, 2, &id); },
         hex("80400000 000004 0102 4331 0002")},
        {"openContainer", [&] { skf->openContainer(handle, nullptr, 0x0102, c1, 2, &id); },
         hex("80420000 000004 0102 4331 0002")},
        {"closeContainer", [&] { skf->closeContainer(handle, nullptr, 1, 2); },
         hex("80440000 000004 0001 0002")},
        {"enumContainer", [&] { skf->enumContainer(handle, nullptr, 0x0102, nullptr, &n); },
         hex("80460000 000002 0102")},
        {"deleteContainer", [&] { skf->deleteContainer(handle, nullptr, 0x0102, c1, 2); },
         hex("80480000 000004 0102 4331")},
        {"getContainerInfo",
         [&] {
             // Le 000B asks for eleven bytes, the minimum that ContainerReplies holds the
             // container-information parser to.
             _COSAPI_SKF_ContainerInfo ci{};
             skf->getContainerInfo(handle, nullptr, 0x0102, c1, 2, &ci);
         },
         hex("804A0000 000004 0102 4331 000B")},
        {"importCertificate", [&] { skf->importCertificate(handle, nullptr, 1, 2, 0, cert, 3); },
         hex("804C0000 00000C 0001 0002 00 00000003 AABBCC")},
        {"exportCertificate flag 1", [&] { skf->exportCertificate(handle, nullptr, 1, 2, 1, nullptr, &n); },
         hex("804E0100 000004 0001 0002 0000")},
        {"exportCertificate flag 0", [&] { skf->exportCertificate(handle, nullptr, 1, 2, 0, nullptr, &n); },
         hex("804E0000 000004 0001 0002 0000")},
        {"enumApplication", [&] { skf->enumApplication(handle, nullptr, nullptr, &n); },
         hex("80220000 00 0000")},
        {"enumFiles", [&] { skf->enumFiles(handle, nullptr, 0x0102, nullptr, &n); }, hex("80340102 00 0000")},
        {"deleteApplication", [&] { skf->deleteApplication(handle, nullptr, c1, 2); },
         hex("80240000 000002 4331")},
        {"openApplication",
         [&] {
             // Le 000A asks for the ten-byte reply that OpenApplicationTakesExactlyTenBytes
             // parses.
             _COSAPI_SKF_AppOpenInfo oi{};
             skf->openApplication(handle, nullptr, c1, 2, &oi);
         },
         hex("80260000 000002 4331 000A")},
        {"deleteFile", [&] { skf->deleteFile(handle, nullptr, 0x0102, c1, 2); }, hex("80320102 000002 4331")},
        {"getFileInfo",
         [&] {
             // Le 000C matches the twelve-byte file information reply that
             // FileInfoTakesExactlyTwelveBytes checks.
             _COSAPI_SKF_FileInfo fi{};
             skf->getFileInfo(handle, nullptr, 0x0102, c1, 2, &fi);
         },
         hex("80360102 000002 4331 000C")},
    };
    // Across the goldens, ids go as two bytes ahead of names, exportCertificate's flag goes in P1,
    // and importCertificate's Lc 0x0C is 2 + 2 + 1 + 4 + 3; the listings and the export send Le
    // 0000, which in extended form asks for up to 65536 bytes.
    for (const auto &r : rows) {
        const size_t before = count();
        r.call();
        // Counting around the call catches a call that sent nothing, or more than one command,
        // before its bytes are compared.
        ASSERT_EQ(count(), before + 1) << r.what;
        EXPECT_EQ(wire(sent().back()), r.expected) << r.what;
    }
}

// ---- files

TEST_F(Objects, ReadFileChunksAtTheirOffsetsWithTheWholeLengthAsLe)
{
    const uint16_t app = appWithFile(12000);
    contents(app) = pattern(12000, 3);
    // The rows go below, at and above the 4096-byte chunk: 10000 splits as 4096, 4096 and 1808
    // (10000 - 8192), 8192 leaves no remainder, and 4095 and 4096 each fit in one command.
    const struct {
        uint64_t length;
        std::vector<uint16_t> counts;
    } rows[] = {
        {10000, {4096, 4096, 1808}},
        {8192, {4096, 4096}},
        {4095, {4095}},
        {4096, {4096}},
    };
    for (const auto &r : rows) {
        sim->engine().clearRecords();
        // The sixteen bytes past the requested length must keep their 0xCC, so the read writes no
        // more than the length asked for, even into a larger buffer.
        Bytes out(r.length + 16, 0xCC);
        uint64_t capacity = out.size();
        ASSERT_EQ(skf->readFile(handle, nullptr, app, 0, r.length, str("F").data(), 1, out.data(), &capacity),
                  CosRet::OK)
            << r.length;
        EXPECT_EQ(capacity, r.length + 16) << "the capacity stays as given";
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(r.length)),
                  Bytes(contents(app).begin(), contents(app).begin() + static_cast<long>(r.length)));
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(r.length), out.end()), Bytes(16, 0xCC));
        const auto commands = sent();
        ASSERT_EQ(commands.size(), r.counts.size()) << r.length;
        for (size_t i = 0; i < commands.size(); ++i) {
            const ApduCommand &c = commands[i];
            EXPECT_EQ(c.ins, 0x38);
            EXPECT_EQ(c.kase, 4);
            // Every chunk carries the whole read length as Le, not its own count; the count
            // travels in the data.
            EXPECT_EQ(c.le, r.length);
            EXPECT_EQ(be16(c.data, 0), app);
            // The data is app, offset, count and name length, two bytes each, then the one-byte
            // name, nine bytes in all, with offsets stepping by 4096.
            EXPECT_EQ(be16(c.data, 2), 4096 * i);
            EXPECT_EQ(be16(c.data, 4), r.counts[i]);
            EXPECT_EQ(be16(c.data, 6), 1);
            EXPECT_EQ(c.data.size(), 9u);
        }
    }
}

TEST_F(Objects, ReadFileQueriesAndRefusalsSendNothing)
{
    const uint16_t app = appWithFile(12000);
    sim->engine().clearRecords();
    const Bytes name = str("F");
    Bytes out(8, 0xCC);
    uint64_t capacity = 8;
    // Nothing to read.
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 0, 0, name.data(), 1, out.data(), &capacity), CosRet::OK);
    // A size query with room: the length, on the host.
    capacity = 9000;
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 0, 5000, name.data(), 1, nullptr, &capacity), CosRet::OK);
    EXPECT_EQ(capacity, 5000u);
    // Without room, buffer or not: the length needed.
    capacity = 4999;
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 0, 5000, name.data(), 1, nullptr, &capacity),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(capacity, 5000u);
    // A capacity of 7 against a length of 8 is refused before any byte lands, so out keeps its
    // 0xCC and capacity is raised to 8.
    capacity = 7;
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 0, 8, name.data(), 1, out.data(), &capacity),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(capacity, 8u);
    EXPECT_EQ(out, Bytes(8, 0xCC));
    // A last chunk past offset 65535.
    Bytes big(8192);
    capacity = big.size();
    // 61440 is 15 * 4096, so 4097 bytes need a second chunk at 65536, which the two-byte offset
    // field cannot hold, and the whole read is refused before the first chunk goes.
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 61440, 4097, name.data(), 1, big.data(), &capacity),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 65536, 1, name.data(), 1, big.data(), &capacity),
              CosRet::ARGUMENTBAD);
    // A chunk whose name passes the 16-bit Lc, however long the name claims to be.
    capacity = big.size();
    // The command data is 8 bytes plus the name, and 8 + 65528 = 65536 is one past the largest Lc,
    // 65535.
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 0, 1, name.data(), 65528, big.data(), &capacity),
              CosRet::DATA_LEN_ERROR);
    // UINT64_MAX - 3 plus 8 wraps to 4 in 64-bit arithmetic, yet this length must still be
    // refused.
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 0, 1, name.data(), UINT64_MAX - 3, big.data(), &capacity),
              CosRet::DATA_LEN_ERROR);
    // Missing name or capacity.
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 0, 1, nullptr, 1, big.data(), &capacity),
              CosRet::ARGUMENTBAD);
    // A name length of 0 is refused like a null name.
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 0, 1, name.data(), 0, big.data(), &capacity),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->readFile(handle, nullptr, app, 0, 1, name.data(), 1, big.data(), nullptr),
              CosRet::ARGUMENTBAD);
    // None of these calls reached the engine, including the zero-length read and the size query
    // that returned OK.
    EXPECT_EQ(count(), 0u);
}

// Each row breaks the second of the three chunks a 10000-byte read needs, either with a status, a
// short reply or a long reply, and the read must stop there with the row's code.
TEST_F(Objects, ReadFileChunkFaults)
{
    const uint16_t app = appWithFile(12000);
    contents(app) = pattern(12000, 9);
    const Bytes name = str("F");
    const struct {
        const char *what;
        ObjectStore::Faults faults;
        CosRet code;
    } rows[] = {
        {"second chunk fails",
         [] {
             ObjectStore::Faults f;
             f.failChunk = 2;
             f.failStatus = 0x6A82;
             return f;
         }(),
         CosRet::FILE_NOT_FOUND},
        {"second chunk short",
         [] {
             ObjectStore::Faults f;
             f.shortReadChunk = 2;
             return f;
         }(),
         CosRet::RECEIVE_DATA_INVALID},
        {"second chunk long",
         [] {
             ObjectStore::Faults f;
             f.longReadChunk = 2;
             return f;
         }(),
         CosRet::RECEIVE_DATA_INVALID},
    };
    for (const auto &r : rows) {
        // Each row passes a whole Faults value, so the previous row's fault no longer applies.
        sim->objects().setFaults(r.faults);
        sim->engine().clearRecords();
        Bytes out(10000, 0xCC);
        uint64_t capacity = out.size();
        EXPECT_EQ(skf->readFile(handle, nullptr, app, 0, 10000, name.data(), 1, out.data(), &capacity),
                  r.code)
            << r.what;
        // Two commands were sent: the faulty chunk is the last one, and the third is never
        // requested.
        EXPECT_EQ(count(), 2u) << r.what;
        // The first chunk's bytes stay; nothing of the second lands.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4096),
                  Bytes(contents(app).begin(), contents(app).begin() + 4096))
            << r.what;
        EXPECT_EQ(Bytes(out.begin() + 4096, out.end()), Bytes(10000 - 4096, 0xCC)) << r.what;
        // On failure, capacity keeps the caller's 10000.
        EXPECT_EQ(capacity, 10000u);
    }
}

TEST_F(Objects, WriteFileChunksAfterTheName)
{
    // Take every write chunk, whatever it names.
    sim->engine().on(0x80, 0x3A, [](const ApduCommand &) { return ApduAnswer{}; });
    // With a ten-byte name, each chunk's data is 6 bytes of app, offset and name length, then the
    // name, a two-byte count and the data, so 4094 - 18 = 4076 data bytes fit per chunk and 10000
    // splits as 4076, 4076 and 1848, at offsets 100, 4176 and 8252.
    const Bytes name10 = str("ABCDEFGHIJ");
    const Bytes data = pattern(10000, 1);
    ASSERT_EQ(skf->writeFile(handle, nullptr, 7, 100, name10.data(), 10, data.data(), data.size()),
              CosRet::OK);
    auto commands = sent();
    ASSERT_EQ(commands.size(), 3u);
    const uint16_t counts[] = {4076, 4076, 1848};
    for (size_t i = 0; i < 3; ++i) {
        const ApduCommand &c = commands[i];
        // Writes are case 3: data and no Le.
        EXPECT_EQ(c.kase, 3);
        EXPECT_EQ(be16(c.data, 0), 7);
        EXPECT_EQ(be16(c.data, 2), 100 + 4076 * i);
        EXPECT_EQ(be16(c.data, 4), 10);
        EXPECT_EQ(Bytes(c.data.begin() + 6, c.data.begin() + 16), name10);
        EXPECT_EQ(be16(c.data, 16), counts[i]);
        EXPECT_EQ(c.data.size(), 18u + counts[i]);
        EXPECT_EQ(Bytes(c.data.begin() + 18, c.data.end()),
                  Bytes(data.begin() + static_cast<long>(4076 * i),
                        data.begin() + static_cast<long>(4076 * i + counts[i])));
    }
    // A full chunk's data is 4094 bytes, the cap that the per-chunk data size is derived from.
    EXPECT_EQ(commands[0].data.size(), 4094u);

    // A multiple of the chunk: no remainder command.
    sim->engine().clearRecords();
    // 8152 bytes is exactly two chunks of 4076.
    ASSERT_EQ(skf->writeFile(handle, nullptr, 7, 0, name10.data(), 10, data.data(), 2 * 4076), CosRet::OK);
    EXPECT_EQ(count(), 2u);

    // The longest name leaves one data byte per chunk.
    sim->engine().clearRecords();
    // 6 + 4085 + 2 = 4093 leaves one byte of the 4094, so three data bytes go in three commands at
    // offsets 0, 1 and 2, with the count field at 6 + 4085 reading 1.
    const Bytes longName(4085, 'n');
    ASSERT_EQ(skf->writeFile(handle, nullptr, 7, 0, longName.data(), longName.size(), data.data(), 3),
              CosRet::OK);
    commands = sent();
    ASSERT_EQ(commands.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(be16(commands[i].data, 2), i);
        EXPECT_EQ(be16(commands[i].data, 6 + 4085), 1);
        EXPECT_EQ(commands[i].data.back(), data[i]);
        EXPECT_EQ(commands[i].data.size(), 4094u);
    }
}

TEST_F(Objects, WriteFileRefusalsSendNothing)
{
    sim->engine().on(0x80, 0x3A, [](const ApduCommand &) { return ApduAnswer{}; });
    // The name vector is 65537 bytes long, so rows can claim lengths beyond 16 bits and still
    // point at real bytes.
    const Bytes hugeName(65537, 'n');
    const Bytes data = pattern(10000, 1);
    const struct {
        const char *what;
        uint64_t offset;
        const uint8_t *name;
        uint64_t nameLength;
        const uint8_t *data;
        uint64_t dataLength;
    } rows[] = {
        {"name 65536", 0, hugeName.data(), 65536, data.data(), 10},
        {"name 65537 (low bits 1)", 0, hugeName.data(), 65537, data.data(), 10},
        {"name 4086", 0, hugeName.data(), 4086, data.data(), 10},
        {"no name", 0, nullptr, 1, data.data(), 10},
        {"empty name", 0, hugeName.data(), 0, data.data(), 10},
        {"no data", 0, hugeName.data(), 1, nullptr, 10},
        {"empty data", 0, hugeName.data(), 1, data.data(), 0},
        // S = 4076: chunks at 61540, 65616.
        {"last chunk past 65535", 61540, hugeName.data(), 10, data.data(), 4077},
        {"offset past 65535", 65536, hugeName.data(), 10, data.data(), 1},
    };
    // 65536 and 65537 have low 16 bits of 0 and 1 and must still be refused; 4086 leaves no data
    // byte per chunk (6 + 4086 + 2 = 4094); the offset rows put a chunk at 61540 + 4076 = 65616,
    // or start at 65536.
    for (const auto &r : rows)
        EXPECT_EQ(skf->writeFile(handle, nullptr, 1, r.offset, r.name, r.nameLength, r.data, r.dataLength),
                  CosRet::ARGUMENTBAD)
            << r.what;
    EXPECT_EQ(count(), 0u);
    // The last chunk starting at 65535 exactly goes.
    EXPECT_EQ(skf->writeFile(handle, nullptr, 1, 65535, hugeName.data(), 10, data.data(), 1), CosRet::OK);
}

TEST_F(Objects, WriteFileStopsAtTheFirstFailure)
{
    const uint16_t app = appWithFile(12000);
    ObjectStore::Faults f;
    f.failChunk = 2;
    sim->objects().setFaults(f);
    sim->engine().clearRecords();
    const Bytes data = pattern(10000, 5);
    // With the one-byte name F, a chunk carries 4094 - 9 = 4085 data bytes, so the first chunk
    // writes bytes 0 to 4084 and the failing second chunk would have started at 4085.
    EXPECT_EQ(skf->writeFile(handle, nullptr, app, 0, str("F").data(), 1, data.data(), data.size()),
              CosRet::DATA_WRITE_ERROR);
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(Bytes(contents(app).begin(), contents(app).begin() + 4085),
              Bytes(data.begin(), data.begin() + 4085));
    // Byte 4085 still holds the zero of the newly created file, so nothing from the failed chunk
    // was stored.
    EXPECT_EQ(contents(app)[4085], 0);
}

// Same fixture, but SetUp opens the link given by the test parameter instead of always the USB
// one.
class ObjectsOnLinks : public Objects, public ::testing::WithParamInterface<LinkCase>
{
protected:
    void SetUp() override { open(GetParam()); }
};

TEST_P(ObjectsOnLinks, FileRoundTripWithOneSequencePerOperation)
{
    const uint16_t app = appWithFile(20000);
    const Bytes data = pattern(10000, 77);
    const Bytes name = str("F");
    // Only sequence entries added after this point are compared; on the USB link the test returns
    // before using them.
    const size_t before = sim->tavrel().sequences().size();
    // 10000 bytes at offset 1234 fit the 20000-byte file; with a one-byte name the write goes as
    // 4085, 4085 and 1830 and the read back as 4096, 4096 and 1808, three commands each.
    ASSERT_EQ(skf->writeFile(handle, nullptr, app, 1234, name.data(), 1, data.data(), data.size()),
              CosRet::OK);
    Bytes back(data.size());
    uint64_t capacity = back.size();
    ASSERT_EQ(skf->readFile(handle, nullptr, app, 1234, data.size(), name.data(), 1, back.data(), &capacity),
              CosRet::OK);
    EXPECT_EQ(back, data);
    Bytes list(16);
    uint64_t n = list.size();
    ASSERT_EQ(skf->enumFiles(handle, nullptr, app, list.data(), &n), CosRet::OK);
    EXPECT_EQ(Bytes(list.begin(), list.begin() + static_cast<long>(n)), hex("4600"));
    if (GetParam().link != KeyStoreLink::Tavrel)
        return;
    // Three write chunks, three read chunks, one listing.
    const std::vector<uint16_t> seq = sim->tavrel().sequences();
    // Entries before to before + 2 belong to the write and must share one number, before + 3 to
    // before + 5 belong to the read, and before + 6 is the listing; neighbouring operations must
    // differ.
    ASSERT_EQ(seq.size(), before + 7);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(seq[before + i], seq[before]);
        EXPECT_EQ(seq[before + 3 + i], seq[before + 3]);
    }
    EXPECT_NE(seq[before + 3], seq[before]);
    EXPECT_NE(seq[before + 6], seq[before + 3]);
}

INSTANTIATE_TEST_SUITE_P(UsbAndRadio, ObjectsOnLinks, ::testing::Values(kUsb, kRadio), [](const auto &info) {
    // The instance suffix names the link, so a failure shows whether it happened on radio or usb.
    return info.param.link == KeyStoreLink::Tavrel ? "radio" : "usb";
});

// ---- output buffers

TEST_F(Objects, ListingsAndExportFollowTheOutputConvention)
{
    // Two files, two containers and a 300-byte certificate give the listings more than one entry
    // each; the import uses the id of the last container created, which createContainer stored in
    // container.
    const uint16_t app = appWithFile(10);
    _COSAPI_SKF_FileAttr attr{};
    std::memcpy(attr.bytes0, "G2", 2);
    ASSERT_EQ(skf->createFile(handle, nullptr, app, &attr), CosRet::OK);
    uint16_t container = 0;
    ASSERT_EQ(skf->createContainer(handle, nullptr, app, str("C1").data(), 2, &container), CosRet::OK);
    ASSERT_EQ(skf->createContainer(handle, nullptr, app, str("C22").data(), 3, &container), CosRet::OK);
    const Bytes cert = pattern(300, 0x30);
    ASSERT_EQ(skf->importCertificate(handle, nullptr, app, container, 1, cert.data(), cert.size()),
              CosRet::OK);

    using Call = std::function<CosRet(uint8_t *, uint64_t *)>;
    const struct {
        const char *what;
        Call call;
        Bytes expected;
    } rows[] = {
        {"enumApplication",
         [&](uint8_t *o, uint64_t *n) { return skf->enumApplication(handle, nullptr, o, n); },
         hex("41505031 00")},
        {"enumFiles", [&](uint8_t *o, uint64_t *n) { return skf->enumFiles(handle, nullptr, app, o, n); },
         hex("4600 473200")},
        {"enumContainer",
         [&](uint8_t *o, uint64_t *n) { return skf->enumContainer(handle, nullptr, app, o, n); },
         hex("433100 43323200")},
        {"exportCertificate",
         [&](uint8_t *o, uint64_t *n) {
             return skf->exportCertificate(handle, nullptr, app, container, 1, o, n);
         },
         cert},
    };
    for (const auto &r : rows) {
        // need is the full reply length, terminating zeros included.
        const uint64_t need = r.expected.size();
        // A null buffer: the length, and the command still goes.
        size_t before = count();
        uint64_t n = 0;
        EXPECT_EQ(r.call(nullptr, &n), CosRet::OK) << r.what;
        EXPECT_EQ(n, need) << r.what;
        EXPECT_EQ(count(), before + 1) << r.what;
        // One short: the length needed, the buffer untouched.
        Bytes canary(need + 4, 0xCC);
        // One byte short is refused without copying anything, so all need + 4 canary bytes keep
        // their 0xCC.
        n = need - 1;
        EXPECT_EQ(r.call(canary.data(), &n), CosRet::BUFFER_TOO_SMALL) << r.what;
        EXPECT_EQ(n, need) << r.what;
        EXPECT_EQ(canary, Bytes(need + 4, 0xCC)) << r.what;
        // Exactly enough.
        n = need;
        EXPECT_EQ(r.call(canary.data(), &n), CosRet::OK) << r.what;
        EXPECT_EQ(n, need) << r.what;
        EXPECT_EQ(Bytes(canary.begin(), canary.begin() + static_cast<long>(need)), r.expected) << r.what;
        // canary[need] still being 0xCC shows nothing was written past the reply.
        EXPECT_EQ(canary[need], 0xCC) << r.what;
        // No length pointer: nothing sent.
        before = count();
        // A null length pointer is refused before any command goes out.
        EXPECT_EQ(r.call(canary.data(), nullptr), CosRet::ARGUMENTBAD) << r.what;
        EXPECT_EQ(count(), before) << r.what;
    }
}

TEST_F(Objects, EmptyListings)
{
    // No applications: one zero byte.
    uint64_t n = 0;
    // Even with no applications n becomes 1, the size of the lone zero byte.
    EXPECT_EQ(skf->enumApplication(handle, nullptr, nullptr, &n), CosRet::OK);
    EXPECT_EQ(n, 1u);
    n = 0;
    uint8_t buffer[5] = {9, 9, 9, 9, 9};
    // n = 0 with a real buffer is too small even for that one byte, and buffer[0] stays 9.
    EXPECT_EQ(skf->enumApplication(handle, nullptr, buffer, &n), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buffer[0], 9);
    n = 5;
    EXPECT_EQ(skf->enumApplication(handle, nullptr, buffer, &n), CosRet::OK);
    EXPECT_EQ(n, 1u);
    // Only buffer[0] changes, and n comes back as 1 even though the caller offered 5.
    EXPECT_EQ(Bytes(buffer, buffer + 5), hex("00 09090909"));
    // An application without files: the same; without containers: refused.
    Struct_cosAPPLICATIONINFO info{};
    info.bytes0[0] = 'A';
    ASSERT_EQ(skf->createApplication(handle, nullptr, &info), CosRet::OK);
    const uint16_t app = sim->objects().applications().begin()->second.id;
    n = 1;
    buffer[0] = 9;
    EXPECT_EQ(skf->enumFiles(handle, nullptr, app, buffer, &n), CosRet::OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buffer[0], 0);
    n = 5;
    buffer[0] = 9;
    // For an empty container listing, n keeps 5 and the buffer is left untouched.
    EXPECT_EQ(skf->enumContainer(handle, nullptr, app, buffer, &n), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(buffer[0], 9);
}

// ---- replies

TEST_F(Objects, OpenApplicationTakesExactlyTenBytes)
{
    const Bytes name = str("APP1");
    Struct_cosAPPLICATIONINFO info{};
    std::memcpy(info.bytes0, "APP1", 4);
    ASSERT_EQ(skf->createApplication(handle, nullptr, &info), CosRet::OK);
    // The 0x5A fill makes any write into the record, padding included, show up in memcmp.
    _COSAPI_SKF_AppOpenInfo untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    for (int length : {9, 11}) {
        ObjectStore::Faults f;
        // openReplyLength makes the store answer with 9 or 11 bytes; both are refused and the
        // record is left as it was.
        f.openReplyLength = length;
        sim->objects().setFaults(f);
        _COSAPI_SKF_AppOpenInfo record = untouched;
        EXPECT_EQ(skf->openApplication(handle, nullptr, name.data(), name.size(), &record),
                  CosRet::RECEIVE_DATA_INVALID)
            << length;
        EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0) << length;
    }
    // A device error leaves the record too.
    _COSAPI_SKF_AppOpenInfo record = untouched;
    EXPECT_EQ(skf->openApplication(handle, nullptr, str("NONE").data(), 4, &record), CosRet::APP_NOT_FOUND);
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
    EXPECT_EQ(skf->openApplication(handle, nullptr, name.data(), name.size(), nullptr), CosRet::ARGUMENTBAD);

    // The replaced answer is ten bytes: a 32-bit value, two single bytes and two 16-bit values,
    // all high byte first, which the checks below read back as 7, 1, 2, 3 and 4.
    sim->engine().on(0x80, 0x26,
                     [](const ApduCommand &) { return ApduAnswer{hex("00000007 01 02 0003 0004")}; });
    ASSERT_EQ(skf->openApplication(handle, nullptr, name.data(), name.size(), &record), CosRet::OK);
    EXPECT_EQ(value(record.first), 7u);
    EXPECT_EQ(value(record.second), 1);
    EXPECT_EQ(value(record.third), 2);
    EXPECT_EQ(value(record.fourth), 3);
    EXPECT_EQ(value(record.fifth), 4);
}

TEST_F(Objects, FileInfoTakesExactlyTwelveBytes)
{
    const uint16_t app = appWithFile(300);
    _COSAPI_SKF_FileInfo info{};
    ASSERT_EQ(skf->getFileInfo(handle, nullptr, app, str("F").data(), 1, &info), CosRet::OK);
    // first is the size the file was created with, 300.
    EXPECT_EQ(value(info.first), 300u);
    ObjectStore::Faults f;
    f.fileInfoReplyLength = 11;
    sim->objects().setFaults(f);
    // The values 1, 2 and 3 mark the record, so the checks can see that the refused 11-byte reply
    // left it as it was.
    _COSAPI_SKF_FileInfo record = {1, 2, 3};
    EXPECT_EQ(skf->getFileInfo(handle, nullptr, app, str("F").data(), 1, &record),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(value(record.first), 1u);
    EXPECT_EQ(value(record.third), 3u);
}

TEST_F(Objects, ContainerReplies)
{
    const uint16_t app = appWithFile(1);
    uint16_t id = 0;
    // A one-byte id reply.
    ObjectStore::Faults f;
    f.containerIdLength = 1;
    sim->objects().setFaults(f);
    EXPECT_EQ(skf->createContainer(handle, nullptr, app, str("C1").data(), 2, &id),
              CosRet::RECEIVE_DATA_INVALID);
    // The refused reply leaves id at 0, but the store has created C1 all the same: the open below
    // finds it, and creating it again gives CON_EXISTS.
    EXPECT_EQ(id, 0);
    // Longer replies: the first two bytes.
    f.containerIdLength = 5;
    sim->objects().setFaults(f);
    // A five-byte reply is accepted, and the id is read from its first two bytes.
    EXPECT_EQ(skf->openContainer(handle, nullptr, app, str("C1").data(), 2, &id), CosRet::OK);
    EXPECT_EQ(id, 1);
    sim->objects().setFaults({});
    EXPECT_EQ(skf->createContainer(handle, nullptr, app, str("C1").data(), 2, &id), CosRet::CON_EXISTS);
    // A failed open leaves id at its last value, 1.
    EXPECT_EQ(skf->openContainer(handle, nullptr, app, str("C9").data(), 2, &id), CosRet::CONT_NOT_FOUND);
    EXPECT_EQ(id, 1);

    // Name limits.
    const Bytes name64(64, 'c');
    ASSERT_EQ(skf->createContainer(handle, nullptr, app, name64.data(), 64, &id), CosRet::OK);
    // 7 header and Lc bytes, 2 + 64 data bytes and a two-byte Le make 75.
    EXPECT_EQ(wire(sent().back()).size(), 7u + 66 + 2);
    EXPECT_EQ(sent().back().data.size(), 0x42u);
    const size_t before = count();
    _COSAPI_SKF_ContainerInfo ci{};
    const Bytes name65(65, 'c');
    // Lengths 0 and 65 fall outside 1 to 64 and are refused on the host by all four container
    // calls.
    for (uint64_t length : {uint64_t{0}, uint64_t{65}}) {
        EXPECT_EQ(skf->createContainer(handle, nullptr, app, name65.data(), length, &id),
                  CosRet::ARGUMENTBAD);
        EXPECT_EQ(skf->openContainer(handle, nullptr, app, name65.data(), length, &id), CosRet::ARGUMENTBAD);
        EXPECT_EQ(skf->deleteContainer(handle, nullptr, app, name65.data(), length), CosRet::ARGUMENTBAD);
        EXPECT_EQ(skf->getContainerInfo(handle, nullptr, app, name65.data(), length, &ci),
                  CosRet::ARGUMENTBAD);
    }
    EXPECT_EQ(skf->createContainer(handle, nullptr, app, name64.data(), 64, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->getContainerInfo(handle, nullptr, app, name64.data(), 64, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(count(), before);

    // Information: at least eleven bytes.
    f = {};
    f.containerInfoLength = 10;
    sim->objects().setFaults(f);
    _COSAPI_SKF_ContainerInfo untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    ci = untouched;
    EXPECT_EQ(skf->getContainerInfo(handle, nullptr, app, str("C1").data(), 2, &ci),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(std::memcmp(&ci, &untouched, sizeof ci), 0);
    sim->engine().on(0x80, 0x4A,
                     [](const ApduCommand &) { return ApduAnswer{hex("02 00000100 00000000 01 00 FFFF")}; });
    // The thirteen-byte answer carries two bytes beyond the eleven it must have, and it still
    // parses, with fifth read as 0 from the eleventh byte.
    ASSERT_EQ(skf->getContainerInfo(handle, nullptr, app, str("C1").data(), 2, &ci), CosRet::OK);
    EXPECT_EQ(value(ci.first), 2);
    EXPECT_EQ(value(ci.second), 256u);
    EXPECT_EQ(value(ci.third), 0u);
    EXPECT_EQ(value(ci.fourth), 1);
    EXPECT_EQ(value(ci.fifth), 0);
    // A two-byte answer to create gives the id 7.
    sim->engine().on(0x80, 0x40, [](const ApduCommand &) { return ApduAnswer{hex("0007")}; });
    ASSERT_EQ(skf->createContainer(handle, nullptr, app, str("C7").data(), 2, &id), CosRet::OK);
    EXPECT_EQ(id, 7);
}

TEST_F(Objects, CertificateLimitsAndBadExports)
{
    const uint16_t app = appWithFile(1);
    uint16_t container = 0;
    ASSERT_EQ(skf->createContainer(handle, nullptr, app, str("C1").data(), 2, &container), CosRet::OK);
    const Bytes cert = pattern(40, 1);
    ASSERT_EQ(skf->importCertificate(handle, nullptr, app, container, 0, cert.data(), cert.size()),
              CosRet::OK);
    const size_t before = count();
    // A payload past the 16-bit Lc, an empty or missing certificate.
    const Bytes huge(65527, 0x11);
    EXPECT_EQ(skf->importCertificate(handle, nullptr, app, container, 0, huge.data(), huge.size()),
              CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(skf->importCertificate(handle, nullptr, app, container, 0, cert.data(), 0),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->importCertificate(handle, nullptr, app, container, 0, nullptr, 3), CosRet::ARGUMENTBAD);
    EXPECT_EQ(count(), before);

    // The length field passes the reply: nothing copied, length kept.
    ObjectStore::Faults f;
    // exportOverclaims makes the reply's length field claim more bytes than the reply carries.
    f.exportOverclaims = true;
    sim->objects().setFaults(f);
    Bytes out(64, 0xCC);
    uint64_t n = out.size();
    EXPECT_EQ(skf->exportCertificate(handle, nullptr, app, container, 0, out.data(), &n),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(out, Bytes(64, 0xCC));
    // Shorter than the length field.
    sim->engine().on(0x80, 0x4E, [](const ApduCommand &) { return ApduAnswer{hex("000000")}; });
    EXPECT_EQ(skf->exportCertificate(handle, nullptr, app, container, 0, out.data(), &n),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(out, Bytes(64, 0xCC));
}

TEST_F(Objects, Lifecycle)
{
    const uint16_t app = appWithFile(64);
    Struct_cosAPPLICATIONINFO info{};
    std::memcpy(info.bytes0, "APP1", 4);
    // A second application with the same name is refused with APP_EXISTS.
    EXPECT_EQ(skf->createApplication(handle, nullptr, &info), CosRet::APP_EXISTS);
    _COSAPI_SKF_AppOpenInfo opened{};
    ASSERT_EQ(skf->openApplication(handle, nullptr, str("APP1").data(), 4, &opened), CosRet::OK);
    // The opened record's first field is the id the store gave the application.
    EXPECT_EQ(value(opened.first), app);
    uint16_t container = 0;
    ASSERT_EQ(skf->createContainer(handle, nullptr, app, str("K").data(), 1, &container), CosRet::OK);
    const Bytes cert = pattern(500, 4);
    ASSERT_EQ(skf->importCertificate(handle, nullptr, app, container, 1, cert.data(), cert.size()),
              CosRet::OK);
    _COSAPI_SKF_ContainerInfo ci{};
    ASSERT_EQ(skf->getContainerInfo(handle, nullptr, app, str("K").data(), 1, &ci), CosRet::OK);
    // After an import with flag 1, fourth reads 1 and fifth 0; the export with flag 0 then finds
    // no certificate, so export must use the flag given at import.
    EXPECT_EQ(value(ci.fourth), 1);
    EXPECT_EQ(value(ci.fifth), 0);
    uint64_t n = 0;
    EXPECT_EQ(skf->exportCertificate(handle, nullptr, app, container, 0, nullptr, &n),
              CosRet::CERT_NOT_FOUND);
    ASSERT_EQ(skf->closeContainer(handle, nullptr, app, container), CosRet::OK);
    ASSERT_EQ(skf->deleteContainer(handle, nullptr, app, str("K").data(), 1), CosRet::OK);
    // A second delete of the same container, file or application name fails with a not-found code.
    EXPECT_EQ(skf->deleteContainer(handle, nullptr, app, str("K").data(), 1), CosRet::CONT_NOT_FOUND);
    ASSERT_EQ(skf->deleteFile(handle, nullptr, app, str("F").data(), 1), CosRet::OK);
    EXPECT_EQ(skf->deleteFile(handle, nullptr, app, str("F").data(), 1), CosRet::FILE_NOT_FOUND);
    EXPECT_EQ(skf->deleteFile(handle, nullptr, app, nullptr, 1), CosRet::ARGUMENTBAD);
    ASSERT_EQ(skf->closeApplication(handle, nullptr, app), CosRet::OK);
    ASSERT_EQ(skf->deleteApplication(handle, nullptr, str("APP1").data(), 4), CosRet::OK);
    EXPECT_EQ(skf->deleteApplication(handle, nullptr, str("APP1").data(), 0), CosRet::ARGUMENTBAD);
    // Once the application is deleted, its id is no longer known, so closing it fails.
    EXPECT_EQ(skf->closeApplication(handle, nullptr, app), CosRet::APP_NOT_FOUND);
    // With the last application gone, the store is empty again.
    EXPECT_TRUE(sim->objects().applications().empty());
}

} // namespace
