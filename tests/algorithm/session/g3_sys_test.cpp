/*
 * Tests the 64-byte decision-data record that saves the globals g_learning_policy and
 * g_match_index_array, and the dynamic-threshold helpers. The helpers below read and overwrite
 * those two globals directly. sealed() builds a record by installing a state, pushing it,
 * restoring the old state and then encrypting. The tests check the plain record layout, the pop
 * marker check, per-type defaults on a bad record, the raising of low thresholds, the match-order
 * check, and how many bytes encryption writes. They also check dyth, the learning window and the
 * accuracy levels.
 */
#include "AlgoFixture.h"

#include "AES.h"

#include <array>

namespace {

using Policy = std::array<uint16_t, 7>;
using Order = std::array<int32_t, 5>;

// Copies the global policy out by value, so later writes to the global leave the copy unchanged.
Policy policy()
{
    Policy p;
    memcpy(p.data(), g_learning_policy, sizeof g_learning_policy);
    return p;
}

Order order()
{
    Order o;
    memcpy(o.data(), g_match_index_array, sizeof g_match_index_array);
    return o;
}

// Writes both globals together; the tests pair it with policy() and order() to set up a state and
// later compare against it.
void setState(const Policy &p, const Order &o)
{
    memcpy(g_learning_policy, p.data(), sizeof g_learning_policy);
    memcpy(g_match_index_array, o.data(), sizeof g_match_index_array);
}

// A record holding p and o, sealed under key (the installation's by default).
Bytes sealed(const Policy &p, const Order &o, const uint8_t *key = nullptr)
{
    // The push reads the globals, so the caller's state is saved here and put back after the push.
    const Policy savedP = policy();
    const Order savedO = order();
    setState(p, o);
    Bytes rec(64, 0);
    g3_push_decision_data(rec.data());
    setState(savedP, savedO);
    // otherKey in the invalid-record test is 24 bytes, matching the 24 passed here, so a foreign
    // key seals a record of the same shape.
    EXPECT_EQ(AESEncrypt(rec.data(), key != nullptr ? key : g3_decision_data_key(), 64, 24, G3_IV, AES_MODE_ECB),
              AES_OK);
    return rec;
}

class DecisionData : public AlgoTest {};

TEST_F(DecisionData, RoundTripOfPolicyAndMatchOrder)
{
    ASSERT_EQ(init(29), 0);
    const Policy p = {1500, 3, 7, 9, 1500, 11, 13};
    const Order o = {4, 3, 2, 1, 0};
    setState(p, o);
    // The record must differ from all zeros, since an all-zero buffer is one of the inputs that
    // must fail to decrypt.
    const Bytes record = uninit();
    EXPECT_NE(record, Bytes(64, 0));
    // Clears the globals so that equal values after the second init can only come from the record.
    setState({}, {0, 1, 2, 3, 4});

    ASSERT_EQ(init(29, record), 0);
    EXPECT_EQ(policy(), p);
    EXPECT_EQ(order(), o);
}

TEST_F(DecisionData, LayoutOfThePlainRecord)
{
    ASSERT_EQ(init(19), 0);
    setState({0x0102, 0xFFFE, 3, 4, 5, 6, 7}, {1, 0, 2, 4, 3});
    Bytes rec(64, 0xEE);
    g3_push_decision_data(rec.data());
    // Layout: two marker bytes, then seven little-endian uint16 words (0x0102 is stored as 02 01),
    // then five little-endian int32 indices, 2 + 14 + 20 = 36 bytes.
    const Bytes head = {'A', 'E', 0x02, 0x01, 0xFE, 0xFF, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0,
                        1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 36), head);
    EXPECT_EQ(Bytes(rec.begin() + 36, rec.end()), Bytes(28, 0xEE)) << "push writes the used part only";

    Bytes out(40, 0x55);
    EXPECT_EQ(g3_pop_decision_data(rec.data(), out.data()), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 36), head);
    // Changing one marker byte makes pop fail with -1 and leave its output buffer as it was.
    rec[1] = 'X';
    Bytes untouched(40, 0x55);
    EXPECT_EQ(g3_pop_decision_data(rec.data(), untouched.data()), -1);
    EXPECT_EQ(untouched, Bytes(40, 0x55));
}

TEST_F(DecisionData, InvalidRecordsLoadTheSensorDefaults)
{
    uint8_t otherKey[24];
    memset(otherKey, 0x42, sizeof otherKey);
    struct Case {
        const char *what;
        uint32_t type;
        uint16_t match, learn;
    };
    // Type 29 falls back to {1000, 2, 0, 0, 1000, 0, 0} and type 19 to {620, 2, 0, 0, 670, 0, 0},
    // whatever the record held.
    for (const Case &c : {Case{"zeros", 29, 1000, 1000}, Case{"zeros", 19, 620, 670},
                          Case{"foreign key", 29, 1000, 1000}, Case{"short", 19, 620, 670}}) {
        reset();
        const Order before = {3, 1, 4, 0, 2};
        setState({}, before);
        ASSERT_EQ(init(c.type), 0) << c.what;
        // All-nines words after init make sure the defaults are actually rewritten by the failed
        // decrypt.
        setState({9, 9, 9, 9, 9, 9, 9}, before);
        Bytes rec(64, 0);
        int32_t length = 64;
        if (std::string(c.what) == "foreign key") {
            rec = sealed({2000, 1, 1, 1, 2000, 1, 1}, {0, 1, 2, 3, 4}, otherKey);
        } else if (std::string(c.what) == "short") {
            rec = sealed({2000, 1, 1, 1, 2000, 1, 1}, {0, 1, 2, 3, 4});
            length = 63; // a valid record cut short is no record
        }
        EXPECT_EQ(g3_decrypt_decision_data(rec.data(), length), -1010) << c.what;
        EXPECT_EQ(policy(), (Policy{c.match, 2, 0, 0, c.learn, 0, 0})) << c.what << " " << c.type;
        EXPECT_EQ(order(), before) << "the match order is kept";
    }
    EXPECT_EQ(g3_decrypt_decision_data(nullptr, 64), -1010);
}

TEST_F(DecisionData, LowThresholdsAreRaisedAndOtherWordsKept)
{
    ASSERT_EQ(init(29), 0);
    const Bytes rec = sealed({500, 5, 6, 7, 400, 8, 9}, {0, 1, 2, 3, 4});
    EXPECT_EQ(g3_decrypt_decision_data(rec.data(), 64), 0);
    // For type 29, word 0 (500) and word 4 (400) are raised to 1000, and the other words pass
    // through unchanged.
    EXPECT_EQ(policy(), (Policy{1000, 5, 6, 7, 1000, 8, 9}));

    // Above the thresholds they stay; a longer buffer is read as its first 64 bytes.
    Bytes longer = sealed({1200, 5, 6, 7, 1100, 8, 9}, {0, 1, 2, 3, 4});
    longer.resize(100, 0x77);
    EXPECT_EQ(g3_decrypt_decision_data(longer.data(), 100), 0);
    EXPECT_EQ(policy(), (Policy{1200, 5, 6, 7, 1100, 8, 9}));
}

TEST_F(DecisionData, MatchOrderIsTakenOnlyWhenItIsARearrangement)
{
    ASSERT_EQ(init(19), 0);
    const Order current = {2, 0, 1, 3, 4};
    setState({}, current);
    // {0, 0, 1, 2, 3} repeats 0, so the stored order is refused and the current one stays.
    EXPECT_EQ(g3_decrypt_decision_data(sealed({700, 1, 0, 0, 700, 0, 0}, {0, 0, 1, 2, 3}).data(), 64), 0);
    EXPECT_EQ(order(), current);
    EXPECT_EQ(policy()[0], 700) << "the words load all the same";

    EXPECT_EQ(g3_decrypt_decision_data(sealed({700, 1, 0, 0, 700, 0, 0}, {4, 3, 2, 1, 0}).data(), 64), 0);
    EXPECT_EQ(order(), (Order{4, 3, 2, 1, 0}));

    const int32_t cur[5] = {0, 1, 2, 3, 4};
    struct {
        int32_t stored[5];
        int32_t accepted;
    } cases[] = {
        {{4, 3, 2, 1, 0}, 1}, {{0, 1, 2, 3, 4}, 1}, {{0, 0, 1, 2, 3}, 0},
        {{0, 1, 2, 3, 5}, 0}, {{-1, 1, 2, 3, 4}, 0}, {{1, 2, 3, 4, 0}, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(check_match_idx_array(c.stored, cur), c.accepted);
    }
}

TEST_F(DecisionData, EncryptWritesAtMost64BytesAndOnlyWhatIsAsked)
{
    ASSERT_EQ(init(29), 0);
    Bytes out(80, 0xAB);
    EXPECT_EQ(g3_encrypt_decision_data(out.data(), 80), 0);
    EXPECT_EQ(Bytes(out.begin() + 64, out.end()), Bytes(16, 0xAB));
    Bytes part(40, 0xAB);
    // The first 20 bytes match the full output because the state and key are the same, so a short
    // length only truncates.
    EXPECT_EQ(g3_encrypt_decision_data(part.data(), 20), 0);
    EXPECT_EQ(Bytes(part.begin(), part.begin() + 20), Bytes(out.begin(), out.begin() + 20));
    EXPECT_EQ(Bytes(part.begin() + 20, part.end()), Bytes(20, 0xAB));
    EXPECT_EQ(g3_encrypt_decision_data(nullptr, 64), 0);
    Bytes none(8, 0xAB);
    // A negative length writes nothing, yet still returns 0, as a null buffer does.
    EXPECT_EQ(g3_encrypt_decision_data(none.data(), -5), 0);
    EXPECT_EQ(none, Bytes(8, 0xAB));
}

TEST(DynamicThresholds, DythLevelsAndLearningWindow)
{
    struct {
        int32_t t, s, stateIn, expected, stateOut;
    } cases[] = {
        {50, 80, 0, 49, 1},  // worked example: q = 30 / 16 = 1
        {50, 90, 1, 46, 1},  // q = 40 / 8 = 5, n = 45 is below the lower threshold
        {60, 50, 0, 59, 0},  // q = -10 / 16 = 0, raised to the bound 1
        {60, 30, 1, 63, 0},  // below the lower threshold: q = -30 / 8 = -3
        {75, 0, 1, 79, 0},   // n = 84 capped by the upper threshold
        {40, 40, 0, 46, 1},  // q = 0 -> 1, n = 39 -> lower threshold
    };
    for (const auto &c : cases) {
        int32_t state = c.stateIn;
        EXPECT_EQ(dyth(c.t, c.s, &state), c.expected) << c.t << " " << c.s;
        EXPECT_EQ(state, c.stateOut) << c.t << " " << c.s;
    }

    // 46 is the lower threshold at level 1; one above it counts as an attack.
    EXPECT_EQ(IsUnderAttack(46), 0);
    EXPECT_EQ(IsUnderAttack(47), 1);
    EXPECT_EQ(can_learning(65, 46), 1);
    EXPECT_EQ(can_learning(150, 46), 1);
    EXPECT_EQ(can_learning(151, 46), 0);
    EXPECT_EQ(can_learning(100, 47), 0);

    // Level 2 moves the lower threshold and the matching threshold to 56 and the upper threshold
    // to 86.
    EXPECT_EQ(set_accuracy_level(2), 0);
    EXPECT_EQ(g_lower_threshold, 56);
    EXPECT_EQ(g_matching_threshold, 56);
    EXPECT_EQ(g_upper_threshold, 86);
    EXPECT_EQ(g_accuracy_level, 2);
    // An unknown level such as 9 falls back to level 1 values, 46 and 79.
    EXPECT_EQ(set_accuracy_level(9), 0);
    EXPECT_EQ(g_lower_threshold, 46);
    EXPECT_EQ(g_upper_threshold, 79);
    EXPECT_EQ(g_accuracy_level, 1);
    g_lower_threshold = 7;
    EXPECT_EQ(set_accuracy_level(1), 0) << "the current level changes nothing";
    EXPECT_EQ(g_lower_threshold, 7);
    // This test has no fixture, so the thresholds it changed are set back here for any test that
    // runs later.
    g_lower_threshold = 46;
    g_matching_threshold = 47;
}

} // namespace
