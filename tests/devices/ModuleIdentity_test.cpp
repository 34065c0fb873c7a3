// A module identifier read with the 0xFF filling, against the identifiers on
// record: the module's own, a longer one read short, one that cannot be
// told, or one too short to name any module (fewer than 8 bytes: a form a
// batch of modules may share, so a match through it would find another
// module's records).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModuleIdentity.h"

namespace
{

// stem bytes of value b, then the filling.
ModuleId id(size_t stem, uint8_t b = 0x5A, size_t at = kModuleIdSize, uint8_t other = 0)
{
    ModuleId i{};
    i.fill(0xFF);
    for (size_t k = 0; k < stem; ++k)
        i[k] = k == at ? other : b;
    return i;
}

struct ResolveCase {
    const char *name;
    ModuleId read;
    std::vector<ModuleId> recorded;
    ModuleIdReading reading;
    ModuleId chosen; // for Longer
};

TEST(ModuleIdentity, AReadWithTheFillingIsJudgedByTheRecords)
{
    const ResolveCase cases[] = {
        {"nothing on record", id(16), {}, ModuleIdReading::Whole, {}},
        {"itself on record", id(16), {id(16)}, ModuleIdReading::Whole, {}},
        {"a shorter one on record", id(16), {id(8)}, ModuleIdReading::Whole, {}},
        {"a longer one that agrees", id(16), {id(32)}, ModuleIdReading::Longer, id(32)},
        {"longer ones read short too: the longest", id(8), {id(16), id(32), id(12)}, ModuleIdReading::Longer,
         id(32)},
        {"eight bytes name a module", id(8), {id(32)}, ModuleIdReading::Longer, id(32)},
        {"seven bytes name none, whatever is on record", id(7), {id(32)}, ModuleIdReading::TooShort, {}},
        {"one byte names none, nothing on record", id(1), {}, ModuleIdReading::TooShort, {}},
        {"a longer one that differs before the filling", id(16), {id(32, 0x5A, 3, 0x11)}, ModuleIdReading::Whole, {}},
        {"two longer ones that disagree", id(8), {id(32), id(32, 0x5A, 20, 0x11)}, ModuleIdReading::Ambiguous, {}},
        {"a whole read names no filling", id(32), {id(32, 0x5A, 31, 0x01)}, ModuleIdReading::Whole, {}},
    };
    for (const ResolveCase &c : cases) {
        SCOPED_TRACE(c.name);
        ModuleId out{};
        EXPECT_EQ(moduleIdResolve(c.read.data(), c.recorded, &out), c.reading);
        if (c.reading == ModuleIdReading::Longer) {
            EXPECT_EQ(out, c.chosen);
        }
    }
}

TEST(ModuleIdentity, ARecordNamesTheModuleOrItsIdentifierReadShort)
{
    const ModuleId whole = id(32);
    EXPECT_TRUE(moduleIdNames(whole.data(), whole.data()));
    EXPECT_TRUE(moduleIdNames(id(16).data(), whole.data()));
    EXPECT_TRUE(moduleIdNames(id(8).data(), whole.data()));
    EXPECT_FALSE(moduleIdNames(id(7).data(), whole.data())) << "too short to tell modules apart";
    EXPECT_FALSE(moduleIdNames(id(1).data(), whole.data())) << "too short to tell modules apart";
    EXPECT_FALSE(moduleIdNames(id(0).data(), whole.data())) << "the filling alone names no module";
    EXPECT_FALSE(moduleIdNames(whole.data(), id(16).data())) << "a longer record is not the short module's";
    EXPECT_FALSE(moduleIdNames(id(16, 0x5A, 2, 0x00).data(), whole.data()));
    EXPECT_EQ(moduleIdStem(id(16).data()), 16u);
    EXPECT_EQ(moduleIdStem(id(0).data()), 0u);
}

} // namespace
