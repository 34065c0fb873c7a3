// The fingerprint objects of the APDU keys (HID keys, the module key, the SKF
// keys) through COSAPI_* against the key-store simulator SKS with its
// fingerprint engine, behind the device-row adapter: the connection's own
// transport, protocol and parser run down to DeviceIo_SendCmd_Ex. The rows of
// these families cannot be taken over, so the simulator sits on a free device
// type and the connection's objects are built for the key's COS type.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSAPI_Inner.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "FingerprintAPIs.h"
#include "../SerialChannelKey.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/keystore/FingerprintKey.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::deviceio::DeviceRow;
using fpsim::deviceio::RowCall;
using fpsim::keystore::ApduAnswer;
using fpsim::keystore::ApduCommand;
using fpsim::keystore::FingerprintFamily;
using fpsim::keystore::FingerprintKey;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreSim;

// The simulator's row is registered under this device type, and the connect element carries
// kElementCos. The COS type that actually builds the connection's objects comes from g_buildAs in
// buildAs, not from these constants.
constexpr uint32_t kDevType = 113;     // free registry row
constexpr uint32_t kElementCos = 186;  // a COS type of that row
// These codes are compared with the uint32_t results of the COSAPI_* calls. The member calls such
// as getUserID and verifyFP are checked against CosRet values instead.
constexpr uint32_t OK = 0;
constexpr uint32_t ARGUMENTBAD = 0x80000002;
constexpr uint32_t BUFFER_TOO_SMALL = 0x80000008;
constexpr uint32_t NOT_SUPPORTED = 0x8000000C;
constexpr uint32_t RECEIVE_DATA_INVALID = 0x8000000F;
constexpr uint32_t DEV_TIMEOUT = 0x8000001A;
constexpr uint32_t DEV_WAITING = 0x8000001B;
constexpr uint32_t DEV_OP_CANCEL = 0x80000029;
constexpr uint32_t DATA_LEN_ERROR = 0x80000035;
constexpr uint32_t CMD_TYPE_INVALID = 0x80000057;
constexpr uint32_t VERIFY_OK_WITHOUT_AUTH = 0x80000061;

// This global is shared by every Bed, and each Bed's constructor overwrites it before connecting.
// The initial 7 only matters if buildAs runs before any Bed exists.
uint32_t g_buildAs = 7;
// This is handed to COSAPI_Inner_Connect as the builder. It ignores the COS type passed in and
// asks COSFactory for g_buildAs instead, so a connection on the free row gets the objects of the
// key under test.
CosRet buildAs(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, g_buildAs, out);
}

// The bytes of an APDU as the engine parsed it.
Bytes wire(const ApduCommand &c)
{
    // The header is always four bytes: cla, ins, p1, p2. Case 1 stops here, as in the abort
    // command FE 10 00 00.
    Bytes b = {c.cla, c.ins, c.p1, c.p2};
    // Case 2 adds the extended Le form: a zero byte, then Le high and low. Le 0 gives FE 76 80 00
    // 00 00 00.
    if (c.kase == 2) {
        b.insert(b.end(), {0, static_cast<uint8_t>(c.le >> 8), static_cast<uint8_t>(c.le)});
    } else if (c.kase >= 3) {
        b.insert(b.end(), {0, static_cast<uint8_t>(c.data.size() >> 8), static_cast<uint8_t>(c.data.size())});
        b.insert(b.end(), c.data.begin(), c.data.end());
    }
    return b;
}

// Each int is cut to its low byte by the cast, so values above 0xFF would wrap silently.
Bytes hex(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Only the characters up to the terminator are appended, never the NUL. This lets the text body be
// matched against the Lc byte, which for a 13-character text is 0x0D.
Bytes withText(Bytes head, const char *text)
{
    head.insert(head.end(), text, text + std::strlen(text));
    return head;
}

// Describes one key under test. link chooses the simulator's transport. hidType and trailing are
// used only for Hid links, through setHidFraming. cosType becomes g_buildAs. family chooses how
// the fingerprint engine behaves.
struct KeyKind {
    const char *name;
    KeyStoreLink link;
    uint8_t hidType;
    bool trailing;
    uint32_t cosType;
    FingerprintFamily family;
};

// kKey and kModuleKey share the Hid link and framing and differ only in COS type and family. The
// tests below show they send different delete and list commands.
const KeyKind kKey = {"key", KeyStoreLink::Hid, 0xC0, true, 7, FingerprintFamily::HidKey};
const KeyKind kModuleKey = {"module key", KeyStoreLink::Hid, 0xC0, true, 16, FingerprintFamily::ModuleKey};
const KeyKind kSKFKey = {"skf hid", KeyStoreLink::Hid, 0xD0, false, 9, FingerprintFamily::Skf};
// The SKF kinds that run over non-HID links leave hidType and trailing unused, because the
// constructor applies framing only when link is Hid.
const KeyKind kSKFSerial = {"skf serial", KeyStoreLink::Serial, 0, false, 195, FingerprintFamily::Skf};
const KeyKind kSKFUKey = {"skf ukey", KeyStoreLink::UsbEnvelope, 0, false, 169, FingerprintFamily::Skf};
const KeyKind kSKFUart = {"skf uart ukey", KeyStoreLink::UsbCascade, 0, false, 193, FingerprintFamily::Skf};
const KeyKind kSKFModule = {"skf module", KeyStoreLink::Hid, 0xD0, true, 140, FingerprintFamily::Skf};

// One key on the bus, connected.
class Bed
{
public:
    // Members are built in declaration order: sim first, then fp and row, which both take the
    // simulator. Reordering the fields would hand them an unbuilt simulator.
    explicit Bed(const KeyKind &kind)
        : sim(kind.link), fp(sim.engine(), kind.family), row(sim, {"sim-fpkey-0"})
    {
        if (kind.link == KeyStoreLink::Hid)
            sim.setHidFraming(kind.hidType, kind.trailing);
        // The row must be registered before Connect, which opens the element's path "sim-fpkey-0".
        // That path has to match the name given to the row.
        EXPECT_EQ(row.registerAs(kDevType), 0u);
        // This must be set before Connect, because buildAs reads it while the connection is being
        // created.
        g_buildAs = kind.cosType;
        _COSAPI_ENUM_ELEMENT e{};
        e.cosType = kElementCos;
        std::strcpy(e.path, "sim-fpkey-0");
        EXPECT_EQ(COSAPI_Inner_Connect(&e, nullptr, buildAs, &ctx), CosRet::OK);
        // The APDUs sent during connection are cleared here. That way sent() and wires() in every
        // test count only what the test itself caused.
        sim.engine().clearRecords();
    }
    // Disconnects only if Connect filled ctx, so a failed connect does not pass a null context to
    // COSAPI_DisConnect.
    ~Bed()
    {
        if (ctx != nullptr)
            COSAPI_DisConnect(ctx, nullptr);
    }
    FPAPI *api() const { return ctx->instance->m_fpAPI; }
    // Returns null when the connection's fingerprint object is not an FPKeyAPI. Tests that call
    // key() directly assume one of these key kinds.
    FPKeyAPI *key() const { return dynamic_cast<FPKeyAPI *>(api()); }
    void *handle() const { return ctx->handle; }
    std::vector<ApduCommand> apdus() const { return sim.engine().apdus(); }
    // This is rebuilt from the engine's records on every call. Indexing wires() twice therefore
    // reads two fresh copies.
    std::vector<Bytes> wires() const
    {
        std::vector<Bytes> out;
        for (const ApduCommand &c : apdus())
            out.push_back(wire(c));
        return out;
    }
    size_t sent() const { return apdus().size(); }
    // Replaces the handler of an INS with a fixed answer.
    void answer(uint8_t cla, uint8_t ins, Bytes data, uint16_t sw = 0x9000)
    {
        sim.engine().on(cla, ins, [data, sw](const ApduCommand &) { return ApduAnswer{data, sw}; });
    }

    // mutable lets the const accessors apdus() and wires() reach sim.engine().
    mutable KeyStoreSim sim;
    FingerprintKey fp;
    DeviceRow row;
    _COSAPIContext *ctx = nullptr;
};

// Builds a zero-initialised record of index type holding i. Large values such as 0xDEADBEEF stay
// plain numbers, and the code under test must never follow them as pointers.
_COSAPI_FPRecord indexRecord(uint64_t i)
{
    _COSAPI_FPRecord r{};
    COSAPI_InitFPRecord_Index(&r, i);
    return r;
}

// ---- the HID key and the module key: commands on the wire

TEST(FPKeyDelete, GoldenApdusAndRefusedIndices)
{
    {
        // On the HID key the index travels in P1 as index plus one, and the body is fixed text.
        // Index 4 gives P1 05, and indices 1 and 2 give 02 and 03, one APDU per record.
        Bed bed(kKey);
        bed.fp.store(4);
        bed.fp.store(1);
        bed.fp.store(2);
        _COSAPI_FPRecord four = indexRecord(4);
        ASSERT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, &four, 1), OK);
        ASSERT_EQ(bed.wires().size(), 1u);
        EXPECT_EQ(bed.wires()[0], withText(hex({0xFE, 0x73, 0x05, 0x00, 0x00, 0x00, 0x0D}), "u2f delete fp"));

        bed.sim.engine().clearRecords();
        _COSAPI_FPRecord two[2] = {indexRecord(1), indexRecord(2)};
        ASSERT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, two, 2), OK);
        ASSERT_EQ(bed.sent(), 2u);
        EXPECT_EQ(bed.apdus()[0].p1, 0x02);
        EXPECT_EQ(bed.apdus()[1].p1, 0x03);
        EXPECT_TRUE(bed.fp.slots().empty());

        bed.sim.engine().clearRecords();
        // A non-null list with count 0 is refused as a command-type error, not treated as
        // delete-all.
        EXPECT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, two, 0), CMD_TYPE_INVALID);
        _COSAPI_FPRecord high = indexRecord(255);
        EXPECT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, &high, 1), ARGUMENTBAD);
        // A bad record anywhere in the list: nothing deleted.
        bed.fp.store(9);
        // The whole list is checked before anything is sent. With 9 valid and 300 out of range,
        // zero APDUs go out and slot 9 survives.
        _COSAPI_FPRecord mixed[2] = {indexRecord(9), indexRecord(300)};
        EXPECT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, mixed, 2), ARGUMENTBAD);
        EXPECT_EQ(bed.sent(), 0u);
        EXPECT_EQ(bed.fp.slots(), Bytes{9});

        // A null list with count 0 is the delete-all form. It sends P1 00 with the same text and
        // empties every slot.
        ASSERT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, nullptr, 0), OK);
        EXPECT_EQ(bed.wires().back(), withText(hex({0xFE, 0x73, 0x00, 0x00, 0x00, 0x00, 0x0D}), "u2f delete fp"));
        EXPECT_TRUE(bed.fp.slots().empty());
    }
    {
        // The module key puts index plus one in P2 and the raw index as a one-byte body. Index 4
        // gives 01 05 with Lc 1 and data 04. It also refuses a list of two records.
        Bed bed(kModuleKey);
        bed.fp.store(4);
        _COSAPI_FPRecord four = indexRecord(4);
        ASSERT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, &four, 1), OK);
        EXPECT_EQ(bed.wires().back(), hex({0xFE, 0x73, 0x01, 0x05, 0x00, 0x00, 0x01, 0x04}));
        bed.sim.engine().clearRecords();
        _COSAPI_FPRecord two[2] = {indexRecord(1), indexRecord(2)};
        EXPECT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, two, 2), ARGUMENTBAD);
        _COSAPI_FPRecord high = indexRecord(255);
        EXPECT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, &high, 1), ARGUMENTBAD);
        EXPECT_EQ(bed.sent(), 0u);
        ASSERT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, nullptr, 0), OK);
        // On the module key, delete-all sends P1 and P2 as zero with a zero length and no text.
        EXPECT_EQ(bed.wires().back(), hex({0xFE, 0x73, 0x00, 0x00, 0x00, 0x00, 0x00}));
    }
}

TEST(FPKeyLists, SlotBytesIdentifiersAndCounts)
{
    {
        Bed bed(kKey);
        // This reply is three slot bytes. GetFPList turns each byte into an index record, giving
        // 0, 3, 7 with count 3, and reads it with P1 0x80 and Le 0.
        bed.answer(0xFE, 0x76, {0x00, 0x03, 0x07});
        _COSAPI_FPRecord *records = nullptr;
        ASSERT_EQ(COSAPI_NewFPRecord(3, &records), 0u);
        uint64_t count = 3;
        ASSERT_EQ(COSAPI_GetFPList(bed.ctx, nullptr, records, &count), OK);
        EXPECT_EQ(bed.wires().back(), hex({0xFE, 0x76, 0x80, 0x00, 0x00, 0x00, 0x00}));
        ASSERT_EQ(count, 3u);
        const uint64_t want[] = {0, 3, 7};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(records[i].type, COSAPI_FPDATA_INDEX);
            EXPECT_EQ(records[i].value, want[i]);
        }
        count = 0;
        // A null record array is a size query, so count is set to the number of slots.
        EXPECT_EQ(COSAPI_GetFPList(bed.ctx, nullptr, nullptr, &count), OK);
        EXPECT_EQ(count, 3u);
        count = 2;
        // If count is below the slot count, the call fails but still writes the needed count (3)
        // back.
        EXPECT_EQ(COSAPI_GetFPList(bed.ctx, nullptr, records, &count), BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 3u);
        // A data record handed in gets its block released, not leaked.
        const uint8_t ab[2] = {0x61, 0x62};
        COSAPI_InitFPRecord_Data(&records[1], ab, 2);
        count = 3;
        ASSERT_EQ(COSAPI_GetFPList(bed.ctx, nullptr, records, &count), OK);
        EXPECT_EQ(records[1].type, COSAPI_FPDATA_INDEX);
        // The old data record is overwritten by the index of slot 3, its value in the list.
        EXPECT_EQ(records[1].value, 3u);
        COSAPI_DeleteFPRecord(records, 3);
    }
    {
        // The module key lists 32-byte identifiers as data records, not slot indices. Each block
        // holds identifierOf(slot) for the stored slots 5 and 6.
        Bed bed(kModuleKey);
        bed.fp.store(5);
        bed.fp.store(6);
        // Type-1 records whose values would be wild pointers.
        _COSAPI_FPRecord records[3] = {indexRecord(0xDEADBEEF), indexRecord(0x10), {}};
        uint64_t count = 3;
        ASSERT_EQ(COSAPI_GetFPList(bed.ctx, nullptr, records, &count), OK);
        // Count drops from the capacity of 3 to the 2 slots stored. The third entry is left as it
        // was passed.
        ASSERT_EQ(count, 2u);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(records[i].type, COSAPI_FPDATA_DATA);
            ASSERT_EQ(records[i].length, 32u);
            const Bytes id(reinterpret_cast<uint8_t *>(records[i].value),
                           reinterpret_cast<uint8_t *>(records[i].value) + 32);
            EXPECT_EQ(id, FingerprintKey::identifierOf(static_cast<uint8_t>(5 + i)));
        }
        // A second list reuses the blocks.
        const uint64_t block = records[0].value;
        // A record already of data type with length 32 keeps its block, so the pointer value is
        // unchanged on a second call.
        ASSERT_EQ(COSAPI_GetFPList(bed.ctx, nullptr, records, &count), OK);
        EXPECT_EQ(records[0].value, block);
        // Too small a list releases the caller's blocks.
        count = 1;
        EXPECT_EQ(COSAPI_GetFPList(bed.ctx, nullptr, records, &count), BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 2u);
        // On BUFFER_TOO_SMALL the module key frees the data blocks in the caller's records and
        // zeroes their values. Freeing all three afterwards then touches no dangling block.
        EXPECT_EQ(records[0].value, 0u);
        for (auto &r : records)
            COSAPI_FreeFPRecord(&r);

        // Verify state: 70 bytes of identifiers are two results.
        bed.fp.store(7);
        bed.fp.setMatches({5, 6});
        ASSERT_EQ(COSAPI_VerifyFP(bed.ctx, nullptr, nullptr), OK);
        Bytes seventy = FingerprintKey::identifierOf(5);
        const Bytes six = FingerprintKey::identifierOf(6);
        seventy.insert(seventy.end(), six.begin(), six.end());
        // Two 32-byte identifiers plus 6 padding bytes make 70. 70 / 32 leaves 2 whole
        // identifiers, so two results come back and the 6-byte tail is ignored.
        seventy.insert(seventy.end(), 6, 0xEE);
        bed.answer(0xFE, 0x75, {});
        // P1 01 reads the matched identifiers. Any other P1 answers with a single state byte, so
        // the state is read first and the match list second.
        bed.sim.engine().on(0xFE, 0x75, [seventy](const ApduCommand &c) {
            return c.p1 == 0x01 ? ApduAnswer{seventy, 0x9000} : ApduAnswer{{0xE1}, 0x9000};
        });
        _COSAPI_VerifyFPResult *results = nullptr;
        ASSERT_EQ(COSAPI_NewVerifyFPResult(2, &results), 0u);
        results[1].record = indexRecord(0x4242); // never taken as a pointer
        count = 2;
        ASSERT_EQ(COSAPI_GetVerifyFPState(bed.ctx, nullptr, results, &count), OK);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(bed.wires().back(), hex({0xFE, 0x75, 0x01, 0x00, 0x00, 0x00, 0x00}));
        // The second result's index record is replaced by a data block holding identifier 6. The
        // number 0x4242 is never dereferenced.
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(results[1].record.value),
                        reinterpret_cast<uint8_t *>(results[1].record.value) + 32),
                  six);
        COSAPI_DeleteVerifyFPResult(results, 2);
    }
}

// The before / after lists: the key chooses the slot.
TEST(FPKeyEnrol, NewSlotOverwrittenSlotWaitingAndFullKey)
{
    Bed bed(kKey);
    // Slots 0 and 1 make up the "before" list. The new slot is found by comparing it with the list
    // read when enrolment ends.
    bed.fp.store(0);
    bed.fp.store(1);
    bed.fp.pushStates({0xE0, 0xE7});
    ASSERT_EQ(COSAPI_EnrollFP(bed.ctx, nullptr, nullptr), OK);
    EXPECT_EQ(bed.wires().back(), withText(hex({0xFE, 0x71, 0x00, 0x00, 0x00, 0x00, 0x0D}), "u2f enroll fp"));
    // Starting out with 99 checks that it is overwritten on success. On a pending state it is not
    // read back.
    _COSAPI_FPRecord out = indexRecord(99);
    bed.sim.engine().clearRecords();
    EXPECT_EQ(COSAPI_GetEnrollFPState(bed.ctx, nullptr, &out), DEV_WAITING);
    EXPECT_EQ(bed.sent(), 1u); // no list read
    // A pending state reads only the one state byte, with P1 00 and Le 1. The slot list is fetched
    // only once enrolment finishes.
    EXPECT_EQ(bed.wires()[0], hex({0xFE, 0x75, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(COSAPI_GetEnrollFPState(bed.ctx, nullptr, &out), 0x8000001Fu); // no finger
    ASSERT_EQ(COSAPI_GetEnrollFPState(bed.ctx, nullptr, &out), OK);
    EXPECT_EQ(out.type, COSAPI_FPDATA_INDEX);
    // The before list is {0,1} and the after list is {0,1,2}. The only new entry, 2, becomes the
    // result.
    EXPECT_EQ(out.value, 2u);

    // The key overwrites slot 1: `out` is emptied, not left naming an old slot.
    bed.fp.setNextEnrolSlot(1);
    ASSERT_EQ(COSAPI_EnrollFP(bed.ctx, nullptr, nullptr), OK);
    out = indexRecord(1);
    ASSERT_EQ(COSAPI_GetEnrollFPState(bed.ctx, nullptr, &out), OK);
    EXPECT_EQ(out.type, COSAPI_FPDATA_EMPTY);

    // More than 128 templates.
    Bytes many(129);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<uint8_t>(i);
    bed.answer(0xFE, 0x76, many);
    bed.sim.engine().clearRecords();
    EXPECT_EQ(COSAPI_EnrollFP(bed.ctx, nullptr, nullptr), BUFFER_TOO_SMALL);
    EXPECT_EQ(bed.sent(), 1u); // the list only
}

TEST(FPKeyVerify, KeyReportsNoSlot)
{
    Bed bed(kKey);
    bed.fp.store(3);
    ASSERT_EQ(COSAPI_VerifyFP(bed.ctx, nullptr, nullptr), OK);
    EXPECT_EQ(bed.wires().back(), withText(hex({0xFE, 0x72, 0x00, 0x00, 0x00, 0x00, 0x0D}), "u2f verify fp"));
    uint64_t count = 5;
    // Count starts at 5 to show it is overwritten. With no matches configured, the state call
    // succeeds and reports zero results.
    ASSERT_EQ(COSAPI_GetVerifyFPState(bed.ctx, nullptr, nullptr, &count), OK);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(COSAPI_AbortFP(bed.ctx, nullptr), OK);
    EXPECT_EQ(bed.wires().back(), hex({0xFE, 0x10, 0x00, 0x00}));
}

// ---- images, export and import

uint64_t g_now = 0;
// A virtual clock for the image polling. fakeSleep advances g_now instead of waiting, so the
// 60-second timeout passes at once. g_now is global and must be reset before a timed case.
uint64_t fakeNow()
{
    return g_now;
}
void fakeSleep(uint64_t ms)
{
    g_now += ms;
}

TEST(FPKeyImage, PolledImageOfTheKey)
{
    Bed bed(kKey);
    // setClock must come before the polls it controls. The clock stays installed on this
    // connection's FPKeyAPI for the rest of the test.
    bed.key()->setClock({fakeNow, fakeSleep});
    _cosDeviceContext dc{};
    dc.timeoutGiven = 1;
    dc.timeout = 4321;
    uint64_t len = 0;
    // Mode 1 is not offered by the HID key. It still sends one abort command, and passes on a copy
    // of the device context with a timeout set.
    EXPECT_EQ(COSAPI_GetSensorImage(bed.ctx, &dc, 1, nullptr, &len), NOT_SUPPORTED);
    ASSERT_EQ(bed.sent(), 1u);
    EXPECT_EQ(bed.wires()[0], hex({0xFE, 0x10, 0x00, 0x00}));
    EXPECT_TRUE(bed.row.exchanges().back().call.hasContext); // the copy, handed on

    Bytes image(5000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 13);
    // The 5000-byte image is served by the engine, with 3400 given as its second parameter. The
    // expected reads show two blocks are fetched.
    bed.fp.setImage(image, 3400);
    bed.fp.setImageWait(2, 0xE7);
    bed.sim.engine().clearRecords();
    Bytes buf(6000);
    len = buf.size();
    // The 6000-byte buffer is large enough, so len is set to the 5000 bytes actually returned.
    ASSERT_EQ(COSAPI_GetSensorImage(bed.ctx, nullptr, 3, buf.data(), &len), OK);
    ASSERT_EQ(len, image.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5000), image);
    const auto w = bed.wires();
    // start, three polls, two blocks, abort
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(w[0], hex({0xFE, 0x77, 0x00, 0x00}));
    EXPECT_EQ(w[3], hex({0xFE, 0x78, 0x00, 0x00}));
    EXPECT_EQ(w[5], hex({0xFE, 0x78, 0x01, 0x01}));
    EXPECT_EQ(w[6], hex({0xFE, 0x10, 0x00, 0x00}));

    len = 10;
    // On the HID key a buffer that is too small leaves len at the caller's value (10). The module
    // key below instead reports the full size.
    EXPECT_EQ(COSAPI_GetSensorImage(bed.ctx, nullptr, 3, buf.data(), &len), BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 10u);

    bed.fp.setImageWait(1, 0xF3);
    EXPECT_EQ(COSAPI_GetSensorImage(bed.ctx, nullptr, 3, nullptr, &len), DEV_OP_CANCEL);

    bed.fp.setImageWait(0, 0xE0, true);
    const unsigned abortsBefore = bed.fp.aborts();
    g_now = 0;
    // Waiting never ends here. The loop polls until the virtual clock passes at least 60000 ms,
    // returns DEV_TIMEOUT and sends exactly one more abort.
    EXPECT_EQ(COSAPI_GetSensorImage(bed.ctx, nullptr, 3, nullptr, &len), DEV_TIMEOUT);
    EXPECT_GE(g_now, 60000u);
    EXPECT_EQ(bed.fp.aborts(), abortsBefore + 1);
}

TEST(FPKeyImage, ModuleKeyBlocksExportAndImport)
{
    Bed bed(kModuleKey);
    Bytes image(2000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i);
    // The 2000-byte image is given 1000 as its second parameter. The two reads with P1 00 and 01
    // each carry one part.
    bed.fp.setImage(image, 1000);
    Bytes buf(1500, 0);
    uint64_t len = buf.size();
    // One part fits the 1500-byte buffer and is copied before the call fails. len reports the full
    // 2000 so the caller can resize.
    EXPECT_EQ(COSAPI_GetSensorImage(bed.ctx, nullptr, 1, buf.data(), &len), BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2000u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1000), Bytes(image.begin(), image.begin() + 1000));
    EXPECT_EQ(bed.wires()[0], hex({0xFE, 0x79, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bed.wires()[1], hex({0xFE, 0x79, 0x01, 0x00, 0x00, 0x00, 0x00}));
    // Mode 3 works on the HID key above but is refused by the module key.
    EXPECT_EQ(COSAPI_GetSensorImage(bed.ctx, nullptr, 3, buf.data(), &len), NOT_SUPPORTED);
    len = 0;
    // A null buffer with len 0 is a size query, and it succeeds with the full image length.
    ASSERT_EQ(COSAPI_GetSensorImage(bed.ctx, nullptr, 1, nullptr, &len), OK);
    EXPECT_EQ(len, 2000u);

    bed.fp.setExports({1, 2, 3}, Bytes(700, 0x5A));
    len = 3;
    Bytes out(700);
    // A len of exactly the export size (3) succeeds. A len one short of the 700-byte module fails
    // and stays 699.
    ASSERT_EQ(COSAPI_GetEnrollFPData(bed.ctx, nullptr, out.data(), &len), OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), hex({1, 2, 3}));
    len = 699;
    EXPECT_EQ(COSAPI_GetEnrollFPModule(bed.ctx, nullptr, out.data(), &len), BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 699u);
    len = 700;
    ASSERT_EQ(COSAPI_GetEnrollFPModule(bed.ctx, nullptr, out.data(), &len), OK);

    bed.sim.engine().clearRecords();
    // Both refusals happen before any command is sent: a null buffer with a nonzero length, and a
    // 65536-byte body that is too long. That is why sent() is still zero.
    EXPECT_EQ(COSAPI_ImportFPData(bed.ctx, nullptr, nullptr, 10), ARGUMENTBAD);
    const Bytes tooLong(65536, 1);
    EXPECT_EQ(COSAPI_ImportFPModule(bed.ctx, nullptr, tooLong.data(), tooLong.size()), DATA_LEN_ERROR);
    EXPECT_EQ(bed.sent(), 0u);
    ASSERT_EQ(COSAPI_ImportFPData(bed.ctx, nullptr, out.data(), 300), OK);
    // The engine keeps each import under its own key, so the 300 data bytes and the 20 module
    // bytes are checked separately.
    EXPECT_EQ(bed.fp.imported(0x7E), Bytes(out.begin(), out.begin() + 300));
    ASSERT_EQ(COSAPI_ImportFPModule(bed.ctx, nullptr, out.data(), 20), OK);
    EXPECT_EQ(bed.fp.imported(0x7C).size(), 20u);
    EXPECT_EQ(COSAPI_EnrollImage(bed.ctx, nullptr), OK);
    EXPECT_EQ(bed.wires().back(), hex({0xFE, 0x77, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(COSAPI_CalibrateFP(bed.ctx, nullptr), NOT_SUPPORTED);
}

// ---- the SKF keys

TEST(FPSKFKey, GoldenApdusAndVerifyStates)
{
    Bed bed(kSKFKey);
    bed.fp.store(4);
    // The 16-bit identifier is sent big-endian as a two-byte body, so 0x0102 goes out as 01 02
    // under 80 F2.
    ASSERT_EQ(bed.key()->verifyFP(bed.handle(), nullptr, static_cast<uint16_t>(0x0102)), CosRet::OK);
    EXPECT_EQ(bed.wires().back(), hex({0x80, 0xF2, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02}));
    EXPECT_EQ(bed.fp.verifyId(), 0x0102);
    ASSERT_EQ(COSAPI_AbortFP(bed.ctx, nullptr), OK);

    _COSAPI_FPRecord four = indexRecord(4);
    ASSERT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, &four, 1), OK);
    // SKF delete uses P1 as index plus one like the HID key, but with a zero length instead of
    // text. It refuses a list of two records.
    EXPECT_EQ(bed.wires().back(), hex({0x80, 0xF3, 0x05, 0x00, 0x00, 0x00, 0x00}));
    bed.sim.engine().clearRecords();
    _COSAPI_FPRecord two[2] = {indexRecord(1), indexRecord(2)};
    EXPECT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, two, 2), NOT_SUPPORTED);
    _COSAPI_FPRecord high = indexRecord(255);
    EXPECT_EQ(COSAPI_DeleteFP(bed.ctx, nullptr, &high, 1), ARGUMENTBAD);
    EXPECT_EQ(bed.sent(), 0u);

    // 90 00 + F8: the matched slots are read, 0x80000061 with the results.
    bed.sim.engine().on(0x80, 0xF5, [](const ApduCommand &c) {
        // P1 01 returns the matched slots 03 and 07. Other P1 values return the state byte.
        return c.p1 == 0x01 ? ApduAnswer{{0x03, 0x07}, 0x9000} : ApduAnswer{{0xF8}, 0x9000};
    });
    _COSAPI_VerifyFPResult results[2] = {};
    uint64_t count = 2;
    EXPECT_EQ(COSAPI_GetVerifyFPState(bed.ctx, nullptr, results, &count), VERIFY_OK_WITHOUT_AUTH);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(results[0].record.value, 3u);
    EXPECT_EQ(results[1].record.value, 7u);
    EXPECT_EQ(bed.wires().back(), hex({0x80, 0xF5, 0x01, 0x00, 0x00, 0x00, 0x00}));
    // Slots 03 07 with no results: the count and the state code.
    count = 0;
    EXPECT_EQ(COSAPI_GetVerifyFPState(bed.ctx, nullptr, nullptr, &count), VERIFY_OK_WITHOUT_AUTH);
    EXPECT_EQ(count, 2u);
    count = 1;
    // A capacity of 1 is too small for the two matched slots. The needed count of 2 is written
    // back.
    EXPECT_EQ(COSAPI_GetVerifyFPState(bed.ctx, nullptr, results, &count), BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);

    // 6F F8: returned at once, no second read.
    bed.answer(0x80, 0xF5, {}, 0x6FF8);
    bed.sim.engine().clearRecords();
    count = 2;
    EXPECT_EQ(COSAPI_GetVerifyFPState(bed.ctx, nullptr, results, &count), VERIFY_OK_WITHOUT_AUTH);
    EXPECT_EQ(bed.sent(), 1u);
    // In the enrolment state F8 is a failure.
    bed.answer(0x80, 0xF5, {0xF8});
    _COSAPI_FPRecord out{};
    // The same state byte that counted as success in verification is returned as an error from
    // GetEnrollFPState.
    EXPECT_EQ(COSAPI_GetEnrollFPState(bed.ctx, nullptr, &out), VERIFY_OK_WITHOUT_AUTH);
    // A state reply without data.
    bed.answer(0x80, 0xF5, {});
    // A 90 00 reply with no state byte is rejected as invalid received data.
    EXPECT_EQ(COSAPI_GetVerifyFPState(bed.ctx, nullptr, results, &count), RECEIVE_DATA_INVALID);
}

TEST(FPSKFKey, UserIdentifierLengthsAndDataRecords)
{
    Bed bed(kSKFKey);
    uint8_t id[32];
    // Only exactly 32 bytes are accepted. 31 bytes are invalid received data, 33 do not fit, and a
    // null output is refused as a bad argument.
    bed.fp.setUserId(Bytes(31, 1));
    EXPECT_EQ(bed.key()->getUserID(bed.handle(), nullptr, 0, id), CosRet::RECEIVE_DATA_INVALID);
    bed.fp.setUserId(Bytes(33, 1));
    EXPECT_EQ(bed.key()->getUserID(bed.handle(), nullptr, 0, id), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(bed.key()->getUserID(bed.handle(), nullptr, 0, nullptr), CosRet::ARGUMENTBAD);
    Bytes user(32);
    for (size_t i = 0; i < 32; ++i)
        user[i] = static_cast<uint8_t>(0x30 + i);
    bed.fp.setUserId(user);
    ASSERT_EQ(bed.key()->getUserID(bed.handle(), nullptr, 7, id), CosRet::OK);
    EXPECT_EQ(Bytes(id, id + 32), user);
    // The third argument (7 here) does not appear in the command. P1 and P2 stay zero and the body
    // is empty.
    EXPECT_EQ(bed.wires().back(), hex({0x80, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // An enrolment into a listed slot with a data `out`: the user identifier.
    bed.fp.store(1);
    bed.fp.setNextEnrolSlot(1);
    // Re-enrolling slot 1 produces no new slot in the list. A data out still gets a 32-byte block
    // holding the user identifier.
    ASSERT_EQ(COSAPI_EnrollFP(bed.ctx, nullptr, nullptr), OK);
    _COSAPI_FPRecord out{};
    COSAPI_InitFPRecord_Data(&out, id, 3);
    ASSERT_EQ(COSAPI_GetEnrollFPState(bed.ctx, nullptr, &out), OK);
    ASSERT_EQ(out.length, 32u);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(out.value), reinterpret_cast<uint8_t *>(out.value) + 32), user);
    COSAPI_FreeFPRecord(&out);

    bed.fp.store(2);
    _COSAPI_FPRecord records[2] = {};
    COSAPI_InitFPRecord_Data(&records[0], id, 4);
    COSAPI_InitFPRecord_Data(&records[1], id, 4);
    uint64_t count = 2;
    // Passing data records asks the SKF HID key for identifiers, so each entry gets a 32-byte copy
    // of the user identifier.
    ASSERT_EQ(COSAPI_GetFPList(bed.ctx, nullptr, records, &count), OK);
    for (auto &r : records) {
        ASSERT_EQ(r.type, COSAPI_FPDATA_DATA);
        ASSERT_EQ(r.length, 32u);
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(r.value), reinterpret_cast<uint8_t *>(r.value) + 32), user);
        COSAPI_FreeFPRecord(&r);
    }
}

TEST(FPSKFKey, AbortOnlyModuleAndIndexRecordsOfTheOtherLinks)
{
    {
        Bed bed(kSKFModule);
        uint64_t count = 4;
        // The SKF module refuses the list and enrolment without sending anything. Only abort goes
        // out, as 80 F4.
        EXPECT_EQ(COSAPI_GetFPList(bed.ctx, nullptr, nullptr, &count), NOT_SUPPORTED);
        EXPECT_EQ(COSAPI_EnrollFP(bed.ctx, nullptr, nullptr), NOT_SUPPORTED);
        EXPECT_EQ(bed.sent(), 0u);
        ASSERT_EQ(COSAPI_AbortFP(bed.ctx, nullptr), OK);
        EXPECT_EQ(bed.wires().back(), hex({0x80, 0xF4, 0x00, 0x00, 0x00, 0x00, 0x00}));
    }
    {
        Bed bed(kSKFUKey);
        bed.fp.store(1);
        bed.fp.store(2);
        _COSAPI_FPRecord records[2] = {};
        const uint8_t b[4] = {1, 2, 3, 4};
        COSAPI_InitFPRecord_Data(&records[0], b, 4);
        uint64_t count = 2;
        // Over the UKey link a data record handed in is turned into an index record. The result is
        // the plain slots 1 and 2.
        ASSERT_EQ(COSAPI_GetFPList(bed.ctx, nullptr, records, &count), OK);
        EXPECT_EQ(records[0].type, COSAPI_FPDATA_INDEX);
        EXPECT_EQ(records[0].value, 1u);
        EXPECT_EQ(records[1].value, 2u);
    }
}

// The same enrolment and verification over each SKF link.
struct ScenarioCase {
    // channel is set only for the serial kind. It keys the serial channel first, so the same
    // scenario also runs through encrypted requests.
    KeyKind kind;
    bool channel;
};

class FPSKFLinks : public ::testing::TestWithParam<ScenarioCase>
{
};

TEST_P(FPSKFLinks, EnrolThenVerify)
{
    Bed bed(GetParam().kind);
    if (GetParam().channel) {
        auto *serial = dynamic_cast<BaseAPIEx_SerialFPModule *>(bed.ctx->instance->m_baseAPI);
        ASSERT_NE(serial, nullptr);
        // The channel must be keyed before the first fingerprint command. Otherwise the
        // encryptedRequests check at the end would fail.
        ASSERT_TRUE(keystore_test::keySerialChannel(serial, bed.sim.serial(), 0x21, 0xB0));
    }
    bed.fp.store(0);
    bed.fp.pushStates({0xE0});
    ASSERT_EQ(COSAPI_EnrollFP(bed.ctx, nullptr, nullptr), OK);
    _COSAPI_FPRecord out{};
    // The one pushed state is reported as waiting. The next read finishes, and the new slot is 1,
    // found by comparing the before list {0} with the after list {0,1}.
    EXPECT_EQ(COSAPI_GetEnrollFPState(bed.ctx, nullptr, &out), DEV_WAITING);
    ASSERT_EQ(COSAPI_GetEnrollFPState(bed.ctx, nullptr, &out), OK);
    EXPECT_EQ(out.type, COSAPI_FPDATA_INDEX);
    EXPECT_EQ(out.value, 1u);
    EXPECT_EQ(bed.fp.slots(), hex({0, 1}));

    // A re-enrolment into a listed slot: an index `out` is emptied.
    bed.fp.setNextEnrolSlot(1);
    ASSERT_EQ(COSAPI_EnrollFP(bed.ctx, nullptr, nullptr), OK);
    // On the SKF links an index out with no new slot is emptied and the call returns ARGUMENTBAD.
    // The HID key returns OK in the same case.
    EXPECT_EQ(COSAPI_GetEnrollFPState(bed.ctx, nullptr, &out), ARGUMENTBAD);
    EXPECT_EQ(out.type, COSAPI_FPDATA_EMPTY);

    bed.fp.setMatches({1});
    bed.fp.pushStates({0xE7});
    ASSERT_EQ(COSAPI_VerifyFP(bed.ctx, nullptr, nullptr), OK);
    _COSAPI_VerifyFPResult results[2] = {};
    uint64_t count = 2;
    // The first state read reports a code other than OK. The second completes with the single
    // match, slot 1, returned as an index record.
    EXPECT_EQ(COSAPI_GetVerifyFPState(bed.ctx, nullptr, results, &count), 0x8000001Fu);
    ASSERT_EQ(COSAPI_GetVerifyFPState(bed.ctx, nullptr, results, &count), OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(results[0].record.type, COSAPI_FPDATA_INDEX);
    EXPECT_EQ(results[0].record.value, 1u);
    if (GetParam().channel) {
        EXPECT_GT(bed.sim.serial().encryptedRequests(), 0u);
        dynamic_cast<BaseAPIEx_SerialFPModule *>(bed.ctx->instance->m_baseAPI)->m_curCryptParam = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(Links, FPSKFLinks,
                         ::testing::Values(ScenarioCase{kSKFKey, false}, ScenarioCase{kSKFSerial, false},
                                           ScenarioCase{kSKFSerial, true}, ScenarioCase{kSKFUKey, false},
                                           ScenarioCase{kSKFUart, false}),
                         [](const ::testing::TestParamInfo<ScenarioCase> &info) {
                             // Test names may not contain spaces, so they are replaced. The
                             // "_channel" suffix keeps the two kSKFSerial cases distinct, for
                             // example skf_serial and skf_serial_channel.
                             std::string n = info.param.kind.name;
                             for (char &c : n)
                                 if (c == ' ')
                                     c = '_';
                             return n + (info.param.channel ? "_channel" : "");
                         });

} // namespace
