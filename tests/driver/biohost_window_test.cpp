// The slots the driver uses, through biohost and the built driver on the
// simulated bus: from "start_enroll_id", as many as one of the framework's
// lists holds (100), cut to the module's capacity. Templates outside them
// (below the start, past the window: another configuration's) are never
// deleted by the open's synchronisation (nor their owner lines), never taken
// for free slots, and never stop the list, enrolment or verification inside,
// however many there are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/ProgramRun.h"
#include "database/ruvex_owner_record.h"

using config_test::TempDir;

namespace
{

using HostRun = test_support::ProgramRun;

const std::string kPresses7 = "good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7,lift";
const std::string kSlotsAtEnd = "fpsim-run: slots holding a template at the end:";
constexpr unsigned kWindow = 100;

struct WindowCase {
    unsigned slots; // the module's capacity
    unsigned start; // "start_enroll_id"
};

std::string caseName(const WindowCase &c)
{
    return std::to_string(c.slots) + " slots from " + std::to_string(c.start);
}

unsigned windowEnd(const WindowCase &c)
{
    return std::min(c.slots, c.start + kWindow);
}

template <class Param> class BiohostWindow : public ::testing::TestWithParam<Param>
{
protected:
    void SetUp() override
    {
        config_test::writeText(tmp.file("passwd"), "alice:x:1000:1000::/home/alice:/bin/sh\n");
        ::setenv("ZEL_T7410_PASSWD", tmp.file("passwd").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZEL_T7410_PASSWD"); }

    // The sample with the start slot given, synchronisation on or off, and
    // the database referring to slots or (vector) to the module's identifiers.
    void configure(unsigned start, bool sync, bool vector = false)
    {
        std::string text = config_test::readText(SAMPLE_CONFIG);
        const std::string cos = "\"cos_type\":\t202,";
        ASSERT_NE(text.find(cos), std::string::npos);
        text.replace(text.find(cos), cos.size(),
                     cos + " \"start_enroll_id\": " + std::to_string(start) + ",");
        const std::string on = "\"sync_device_records\":\t1";
        ASSERT_NE(text.find(on), std::string::npos);
        if (!sync)
            text.replace(text.find(on), on.size(), "\"sync_device_records\":\t0");
        const std::string slots = "\"record_is_vector\":\t0";
        ASSERT_NE(text.find(slots), std::string::npos);
        if (vector)
            text.replace(text.find(slots), slots.size(), "\"record_is_vector\":\t1");
        config_test::writeText(config(), text);
        ::unlink(db().c_str());
        ::unlink(owners().c_str());
    }
    HostRun run(std::vector<std::string> bus, const std::vector<std::string> &commands)
    {
        bus.insert(bus.end(), {"--", BIOHOST_PATH, "--driver", DRIVER_SIM_PATH, "--config", config(), "--db",
                               db(), "--verbose"});
        bus.insert(bus.end(), commands.begin(), commands.end());
        return test_support::runProgram(FPSIM_RUN_PATH, bus);
    }
    std::string config() const { return tmp.file("com.zel.t7410.json"); }
    std::string db() const { return tmp.file("features.db"); }
    std::string owners() const { return tmp.file(kRuvexOwnerFileName); }

    TempDir tmp;
};

// The bus options that start the module with a template (of its own
// finger) in each of `slots`, and the line --show-slots ends with then.
void place(const std::vector<unsigned> &slots, std::vector<std::string> *bus)
{
    for (unsigned s : slots)
        bus->push_back("--enrol=" + std::to_string(s) + ":" + std::to_string(500 + s));
}

std::string slotsLine(std::vector<unsigned> slots)
{
    std::sort(slots.begin(), slots.end());
    std::string line = kSlotsAtEnd;
    for (unsigned s : slots)
        line += " " + std::to_string(s);
    return line;
}

// Where the module holds templates outside the window: every slot there
// (full), or its edges and one between (sparse: fewer templates than a list
// holds, the case where the window alone keeps them from synchronisation).
struct SyncCase {
    WindowCase window;
    bool full;
};

void PrintTo(const SyncCase &c, std::ostream *os)
{
    *os << caseName(c.window) << (c.full ? ", every slot outside it full" : ", a few slots outside it");
}

std::vector<SyncCase> syncCases()
{
    const WindowCase windows[] = {{100, 0}, {100, 4}, {100, 50},  {100, 97}, {200, 0}, {200, 4},
                                  {200, 50}, {200, 197}, {255, 0}, {255, 4}, {255, 50}, {255, 252}};
    std::vector<SyncCase> cases;
    for (const bool full : {false, true})
        for (const WindowCase &w : windows)
            cases.push_back({w, full});
    return cases;
}

std::vector<unsigned> outsideSlots(const WindowCase &c, bool full)
{
    const unsigned end = windowEnd(c);
    std::vector<unsigned> outside;
    for (unsigned s = 0; s < c.slots; ++s) {
        const bool edge = s == 0 || s + 1 == c.start || s == end || s == (end + c.slots) / 2 || s + 1 == c.slots;
        if ((s < c.start || s >= end) && (full || edge))
            outside.push_back(s);
    }
    return outside;
}

using BiohostWindowSync = BiohostWindow<SyncCase>;

// The slots outside the window hold templates nobody enrolled here, the
// sparse ones with an owner line of a uid without features, and one slot
// inside the window holds one too: the open's synchronisation deletes the
// one inside only and keeps the lines outside, the enrolment takes the
// window's first slot, and list and verification see that finger.
TEST_P(BiohostWindowSync, DeletesInsideTheWindowOnly)
{
    const WindowCase &c = GetParam().window;
    configure(c.start, true);
    const unsigned end = windowEnd(c);
    const std::vector<unsigned> outside = outsideSlots(c, GetParam().full);
    std::vector<RuvexSlotOwner> lines;
    for (unsigned s : outsideSlots(c, false)) {
        RuvexSlotOwner line{};
        std::memset(line.serial, 0x5A, sizeof(line.serial)); // the simulated module's identifier
        line.slot = s;
        line.uid = 1001;
        lines.push_back(line);
    }
    config_test::writeText(owners(), ruvex_owner_format(lines));
    std::vector<std::string> bus = {"--slots=" + std::to_string(c.slots), "--show-slots",
                                    "--events=" + kPresses7 + ",good:7"};
    place(outside, &bus);
    const bool strayInside = end - c.start > 1;
    if (strayInside)
        place({c.start + 1}, &bus);
    HostRun r = run(bus, {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "list", "uid=1000", "verify",
                          "uid=1000", "idx=1", "close"});
    EXPECT_TRUE(r.has("open: device opened (result 100)")) << r.out;
    EXPECT_TRUE(r.mentions("freeIndex = " + std::to_string(c.start) + "\n")) << r.out;
    EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
    EXPECT_TRUE(r.has("list: 1 feature (result 800)")) << r.out;
    EXPECT_TRUE(r.has("verify: match (result 300)")) << r.out;
    std::vector<unsigned> atEnd = outside;
    atEnd.push_back(c.start);
    EXPECT_TRUE(r.has(slotsLine(atEnd))) << r.out;
    if (strayInside)
        EXPECT_TRUE(r.mentions("synchronisation deleted 1 template from the module that no feature of its "
                               "recorded owner or of the accounts the system lists names (slots " +
                               std::to_string(c.start + 1) + ")"))
            << r.out;
    else
        EXPECT_FALSE(r.mentions("synchronisation deleted")) << r.out;
    std::vector<RuvexSlotOwner> after;
    std::string why;
    const std::string text = config_test::readText(owners());
    ASSERT_EQ(ruvex_owner_parse(text.data(), text.size(), &after, &why), 0u) << why;
    for (const RuvexSlotOwner &line : lines) {
        bool kept = false;
        for (const RuvexSlotOwner &a : after)
            kept = kept || (a.slot == line.slot && a.uid == line.uid);
        EXPECT_TRUE(kept) << "the owner line of slot " << line.slot << " is gone:\n" << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BiohostWindowSync, ::testing::ValuesIn(syncCases()));

// A full window (synchronisation off, so that the templates nobody enrolled
// here stay), the module full below it and, where it has them, in many
// slots past it.
struct FullCase {
    WindowCase window;
    unsigned heldTo; // the module holds every slot below this one but the window's last
    bool vector;     // "record_is_vector": the lists read the identifier table too
};

void PrintTo(const FullCase &c, std::ostream *os)
{
    *os << caseName(c.window) << ", slots below " << c.heldTo << " held" << (c.vector ? ", as vectors" : "");
}

const FullCase kFullCases[] = {{{200, 4}, 181, false}, {{255, 252}, 254, false}, {{100, 0}, 99, false},
                               {{255, 50}, 255, false},  {{200, 4}, 181, true}};

using BiohostWindowFull = BiohostWindow<FullCase>;

// The enrolment takes the window's last slot and the next one is refused
// as storage full naming the window, while list and verification of the
// finger inside go on.
TEST_P(BiohostWindowFull, RefusesTheNextEnrolmentAndListsAndVerifies)
{
    const FullCase &c = GetParam();
    configure(c.window.start, false, c.vector);
    const unsigned last = windowEnd(c.window) - 1;
    std::vector<unsigned> held;
    for (unsigned s = 0; s < c.heldTo; ++s)
        if (s != last)
            held.push_back(s);
    std::vector<std::string> bus = {"--slots=" + std::to_string(c.window.slots), "--show-slots",
                                    "--events=" + kPresses7 + ",good:7"};
    place(held, &bus);
    HostRun r = run(bus, {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "list", "uid=1000", "verify",
                          "uid=1000", "idx=1", "enroll", "uid=1000", "idx=2", "name=again", "list", "uid=1000",
                          "close"});
    EXPECT_TRUE(r.has("open: device opened (result 100)")) << r.out;
    EXPECT_TRUE(r.mentions("freeIndex = " + std::to_string(last) + "\n")) << r.out;
    EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
    EXPECT_TRUE(r.has("verify: match (result 300)")) << r.out;
    EXPECT_TRUE(r.has("enroll: FAILED: enrolment failed (result 202, return -1)")) << r.out;
    EXPECT_TRUE(r.mentions("enrolment refused: the module is full (storage full): slots " +
                           std::to_string(c.window.start) + " to " + std::to_string(last) + ", those"))
        << r.out;
    size_t lists = 0;
    for (const std::string &line : r.lines)
        lists += line == "list: 1 feature (result 800)" ? 1 : 0;
    EXPECT_EQ(lists, 2u) << r.out;
    held.push_back(last);
    EXPECT_TRUE(r.has(slotsLine(held))) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, BiohostWindowFull, ::testing::ValuesIn(kFullCases));

// Fingers enrolled while "start_enroll_id" was one value, then the start
// moved past them and back, each look a fresh process: every finger stays
// listed and verifies, nothing is deleted, the enrolled slots outside the
// window are named at notice, and at the end the owner deletes them all.
struct MoveCase {
    unsigned slots;
    std::vector<unsigned> enrolAt; // a start at which one finger is enrolled (into that slot), in turn
    std::vector<unsigned> looks;   // the starts of the later looks
};

void PrintTo(const MoveCase &c, std::ostream *os)
{
    *os << c.slots << " slots, enrolled from";
    for (unsigned s : c.enrolAt)
        *os << " " << s;
    *os << ", looked from";
    for (unsigned s : c.looks)
        *os << " " << s;
}

const MoveCase kMoveCases[] = {
    {100, {0}, {50, 0}},
    // Templates below and above the window at 50.
    {200, {0, 150}, {50, 0, 150}},
};

using BiohostWindowMove = BiohostWindow<MoveCase>;

TEST_P(BiohostWindowMove, FingersOutsideAMovedWindowStayAndWork)
{
    const MoveCase &c = GetParam();
    config_test::writeText(tmp.file("passwd"), "alice:x:1000:1000::/home/alice:/bin/sh\n");
    std::vector<std::string> held; // --enrol= of each finger so far
    std::vector<unsigned> slots;
    for (size_t i = 0; i < c.enrolAt.size(); ++i) {
        configure(c.enrolAt[i], true);
        if (i > 0) {
            // configure() starts a new database: keep the one so far.
            ::rename(tmp.file("keep.db").c_str(), db().c_str());
            ::rename(tmp.file("keep.owners").c_str(), owners().c_str());
        }
        const std::string finger = std::to_string(7 + i);
        std::string presses = kPresses7;
        std::replace(presses.begin(), presses.end(), '7', finger[0]);
        std::vector<std::string> bus = {"--slots=" + std::to_string(c.slots), "--show-slots",
                                        "--events=" + presses};
        bus.insert(bus.end(), held.begin(), held.end());
        HostRun r = run(bus, {"open", "enroll", "uid=1000", "idx=" + std::to_string(i + 1), "close"});
        ASSERT_TRUE(r.has("enroll: enrolled uid 1000 index " + std::to_string(i + 1) + " \"finger" +
                          std::to_string(i + 1) + "\""))
            << r.out;
        held.push_back("--enrol=" + std::to_string(c.enrolAt[i]) + ":" + finger);
        slots.push_back(c.enrolAt[i]);
        ::rename(db().c_str(), tmp.file("keep.db").c_str());
        ::rename(owners().c_str(), tmp.file("keep.owners").c_str());
    }
    const auto look = [&](unsigned start, bool remove) {
        SCOPED_TRACE("start_enroll_id " + std::to_string(start));
        configure(start, true);
        ::rename(tmp.file("keep.db").c_str(), db().c_str());
        ::rename(tmp.file("keep.owners").c_str(), owners().c_str());
        std::vector<std::string> bus = {"--slots=" + std::to_string(c.slots), "--show-slots"};
        bus.insert(bus.end(), held.begin(), held.end());
        std::vector<std::string> commands = {"open", "list", "uid=1000"};
        std::string events;
        for (size_t i = 0; i < slots.size(); ++i) {
            commands.insert(commands.end(), {"verify", "uid=1000", "idx=" + std::to_string(i + 1)});
            events += (i == 0 ? "good:" : ",good:") + std::to_string(7 + i);
        }
        if (remove)
            commands.insert(commands.end(), {"delete", "uid=1000", "list", "uid=1000"});
        commands.push_back("close");
        bus.push_back("--events=" + events);
        HostRun r = run(bus, commands);
        const std::string listed =
            "list: " + std::to_string(slots.size()) + (slots.size() == 1 ? " feature" : " features") + " (result 800)";
        EXPECT_TRUE(r.has(listed)) << r.out;
        EXPECT_FALSE(r.mentions("_无效指纹")) << r.out;
        size_t matches = 0;
        for (const std::string &line : r.lines)
            matches += line == "verify: match (result 300)" ? 1 : 0;
        EXPECT_EQ(matches, slots.size()) << r.out;
        EXPECT_FALSE(r.mentions("synchronisation deleted")) << r.out;
        EXPECT_FALSE(r.mentions("remove invalid info")) << r.out;
        std::string outside;
        for (unsigned s : slots)
            if (s < start || s >= std::min(c.slots, start + kWindow))
                outside += (outside.empty() ? "" : ", ") + std::to_string(s);
        if (outside.empty())
            EXPECT_FALSE(r.mentions("enrolled fingerprints lie in slots")) << r.out;
        else
            EXPECT_TRUE(r.mentions("ruvex: notice: enrolled fingerprints lie in slots " + outside + ", outside the "
                                   "slots " + std::to_string(start) + " to " +
                                   std::to_string(std::min(c.slots, start + kWindow) - 1)))
                << r.out;
        if (remove) {
            EXPECT_TRUE(r.has("delete: features deleted (result 700)")) << r.out;
            EXPECT_TRUE(r.has("list: 0 features (result 800)")) << r.out;
            EXPECT_TRUE(r.has(kSlotsAtEnd + " none")) << r.out;
        } else {
            EXPECT_TRUE(r.has(slotsLine(slots))) << r.out;
        }
        ::rename(db().c_str(), tmp.file("keep.db").c_str());
        ::rename(owners().c_str(), tmp.file("keep.owners").c_str());
    };
    for (unsigned start : c.looks)
        look(start, false);
    // The owner deletes them, wherever the window is now.
    look(c.looks.front(), true);
}

INSTANTIATE_TEST_SUITE_P(Cases, BiohostWindowMove, ::testing::ValuesIn(kMoveCases));

} // namespace
