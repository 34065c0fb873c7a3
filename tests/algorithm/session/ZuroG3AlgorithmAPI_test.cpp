/*
 * Tests the algorithm's initialisation, uninitialisation, table loading and key file through the
 * AlgoTest fixture. That fixture resets the global state and points the store at a fresh temporary
 * directory. Initialisation picks per-sensor thresholds and geometry, creates or loads the key
 * file and reads a 64-byte record. Uninitialisation writes that record back, encrypted under the
 * store's key, and wipes the keys. Several tests capture stdout to check log lines, including one
 * that scans every log line for key bytes.
 */
#include "dl_api_predict.h"
#include "AlgoFixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

class AlgoInit : public AlgoTest {};

TEST_F(AlgoInit, HostSensorsStartWithTheirDefaultPolicy)
{
    struct {
        uint32_t type;
        int32_t match, learn;
    } cases[] = {{19, 620, 670}, {29, 1000, 1000}};
    for (const auto &c : cases) {
        // Each case needs a fresh, uninitialised state, since a second initialisation is refused.
        reset();
        ASSERT_EQ(init(c.type), 0) << c.type;
        EXPECT_EQ(g_g3_algo_api_state, G3_STATE_IDLE);
        ASSERT_NE(g_opt, nullptr);
        EXPECT_EQ(g_opt->sensor_type, static_cast<int32_t>(c.type));
        EXPECT_EQ(g_g3_sensor_type, static_cast<int32_t>(c.type));
        // RI528 runs the match-prediction network; VO520 has none.
        EXPECT_EQ(g_opt->predict_net, c.type == 29 ? IMLmatch_predict_RI528_50x10 : nullptr);
        EXPECT_EQ(g_learning_policy[0], c.match);
        // Only the low 16 bits of the second policy word are checked.
        EXPECT_EQ(static_cast<int16_t>(g_learning_policy[1]), 2);
        EXPECT_EQ(g_learning_policy[4], c.learn);
    }
    // These globals reflect the last case in the loop, type 29.
    EXPECT_EQ(g_sensor_width, 120);
    EXPECT_EQ(g_sensor_height, 25);
    EXPECT_EQ(g_stretch_width, 218);
    EXPECT_EQ(g_stretch_height, 53);
}

TEST_F(AlgoInit, SecondInitialisationIsRefusedAndChangesNothing)
{
    ASSERT_EQ(init(29), 0);
    g3_option *first = g_opt;
    g_learning_policy[0] = 1234;
    // A refused second call must leave the first call's options, policy and state untouched.
    EXPECT_EQ(init(19), -1022);
    EXPECT_EQ(g_opt, first);
    EXPECT_EQ(g_opt->sensor_type, 29);
    EXPECT_EQ(g_learning_policy[0], 1234);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_IDLE);
}

TEST_F(AlgoInit, OversizedTemplateLimitAndUnsupportedTypes)
{
    // Type 33 is refused outright and allocates no options.
    EXPECT_EQ(init(33), -1023);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_UNINITIALISED);
    EXPECT_EQ(g_opt, nullptr);

    // Type 2 is accepted with its own thresholds but has no sensor geometry, so the sizes stay at
    // -1.
    ASSERT_EQ(init(2), 0);
    EXPECT_EQ(g_opt->sensor_type, 2);
    EXPECT_EQ(g_opt->match_threshold, 660);
    EXPECT_EQ(g_opt->learning_threshold, 735);
    EXPECT_EQ(g_learning_policy[0], 660);
    EXPECT_EQ(g_sensor_width, -1);
    EXPECT_EQ(g_stretch_height, -1);
}

TEST_F(AlgoInit, UninitialisationAlwaysWritesAValidRecord)
{
    ASSERT_EQ(init(29), 0);
    const Bytes first = uninit();
    // A second uninitialisation on an already uninitialised algorithm still writes a record.
    const Bytes second = uninit(); // again, already uninitialised
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_UNINITIALISED);
    EXPECT_EQ(g_opt, nullptr);
    for (const Bytes &record : {first, second}) {
        ASSERT_EQ(init(29), 0);
        // Both records must decrypt under the key of the same store, so a record written after
        // uninitialisation is still valid.
        EXPECT_EQ(g3_decrypt_decision_data(record.data(), 64), 0);
        uninit();
    }
    // A length above 64 writes 64 bytes and no more.
    ASSERT_EQ(init(19), 0);
    Bytes big(100, 0xCC);
    algorithm_uninitialization(big.data(), 100);
    // Bytes past 64 keep their 0xCC fill.
    EXPECT_EQ(Bytes(big.begin() + 64, big.end()), Bytes(36, 0xCC));
}

TEST_F(AlgoInit, LoadTable)
{
    ASSERT_EQ(init(29), 0);
    // At threshold 3 the load logs are shown, so an unknown id that prints nothing is told apart
    // from a silent filter.
    g_log_level = 3;
    std::string out = printed([] { EXPECT_EQ(g3api_load_table(2101, nullptr), -1028); });
    EXPECT_EQ(out, "");
    const int32_t table[6] = {11, -12, 13, 14, 15, 16};
    // Id 2100 is accepted and logged (the first five values after 995402, then a 9954FF line) but
    // leaves predict_weights unset.
    out = printed([&] { EXPECT_EQ(g3api_load_table(2100, table), 0); });
    EXPECT_EQ(g_opt->predict_weights, nullptr);
    EXPECT_NE(out.find("995402==>11 -12 13 14 15 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("9954FF==>"), std::string::npos) << out;
    // The pointer itself is kept, not a copy, so the table must outlive its use.
    EXPECT_EQ(g3api_load_table(G3_TABLE_MATCH_PREDICT, table), 0);
    EXPECT_EQ(g_opt->predict_weights, table);
}

TEST_F(AlgoInit, InitialisationLogLines)
{
    std::string out = printed([] { init(29); });
    EXPECT_NE(out.find("[ZuroAlgorithmAPI.cpp] [algorithm_initialization_by_sensor:"), std::string::npos) << out;
    EXPECT_NE(out.find("] 131001 ==> 29 25 53 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("[g3api_algorithm_initialization_by_sensor:"), std::string::npos) << out;
    EXPECT_NE(out.find("] 990701==>RI528 non-neon \n"), std::string::npos) << out;
    uninit();
    out = printed([] { init(150); });
    // Type 150 lies past the name table and logs as Unknow. 0xFFFFFFFF does too, and its geometry
    // logs as -1.
    EXPECT_NE(out.find("] 990701==>Unknow non-neon \n"), std::string::npos) << out;
    uninit();
    out = printed([] { init(0xFFFFFFFFu); });
    EXPECT_NE(out.find("] 990701==>Unknow non-neon \n"), std::string::npos) << out;
    EXPECT_NE(out.find("] 131001 ==> -1 -1 -1 \n"), std::string::npos) << out;
}

TEST_F(AlgoInit, FailedOptionAllocationLeavesItUninitialised)
{
    // The first allocation of initialisation is the option block; failing it gives -1000 and
    // leaves no options behind.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(init(29), -1000);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_UNINITIALISED);
    EXPECT_EQ(g_opt, nullptr);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(init(29), 0);
}

TEST_F(AlgoInit, AccuracyLevelAndSensorTypeSwitch)
{
    ASSERT_EQ(init(29), 0);
    EXPECT_EQ(g3api_set_accuracy_level(), 0);
    // Switching the sensor type in place updates the threshold and geometry without a new
    // initialisation.
    EXPECT_EQ(algoAPI_set_sensor_type(19), 0);
    EXPECT_EQ(g_opt->match_threshold, 620);
    EXPECT_EQ(g_sensor_width, 57);
}

TEST(SensorName, ThirtySevenNamesIndexedByType)
{
    const char *expected[G3_SENSOR_NAME_COUNT] = {
        "Unknow", "ET300", "ET310", "ET320", "ET505", "ET510", "ET511", "ET516", "ET516M", "ET512",
        "ET519", "ET702old", "ET517", "ET518", "ET538", "SP", "ET725", "ET600", "ET601", "VO520",
        "ET727", "ET523", "ET522", "ZA616", "ET613", "ET516M0", "VO520M0", "ET613Q", "ET525", "RI528",
        "RI528_G6", "ET713", "ET701", "ET702", "ET602", "ET617", "ET617_G6"};
    // SENSOR_NAME is indexed by sensor type, e.g. 19 is VO520 and 29 is RI528.
    for (int i = 0; i < G3_SENSOR_NAME_COUNT; ++i) {
        ASSERT_NE(SENSOR_NAME[i], nullptr) << i;
        EXPECT_STREQ(SENSOR_NAME[i], expected[i]) << i;
    }
}

class AlgoKeyFile : public AlgoTest {};

TEST_F(AlgoKeyFile, CreatedAtFirstInitialisationAndReused)
{
    ASSERT_EQ(init(29), 0);
    struct stat st {};
    ASSERT_EQ(stat(keyFile().c_str(), &st), 0);
    // Only the owner may read or write the key file.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, G3_KEY_FILE_SIZE);
    const Bytes key = readFile(keyFile());
    g_learning_policy[0] = 1500;
    const Bytes record = uninit();
    reset();
    ASSERT_EQ(init(29, record), 0);
    // A record written under this key loads and restores the 1500 that was set before
    // uninitialisation.
    EXPECT_EQ(g_learning_policy[0], 1500) << "the record written before loads as valid";
    EXPECT_EQ(readFile(keyFile()), key);
    EXPECT_EQ(Bytes(g3_decision_data_key(), g3_decision_data_key() + 24), Bytes(key.begin(), key.begin() + 24));
    EXPECT_EQ(Bytes(g3_template_key(), g3_template_key() + 32), Bytes(key.begin() + 24, key.begin() + 56));
    // The key file holds, in order, 24 bytes of decision-data key, 32 of template key and the rest
    // as probe key. Since the last slice must equal 32 bytes, the file holds 88 bytes.
    EXPECT_EQ(Bytes(g3_probe_key(), g3_probe_key() + 32), Bytes(key.begin() + 56, key.end()));
    uninit();
    EXPECT_EQ(g3_keys_loaded(), 0);
    EXPECT_EQ(Bytes(g3_decision_data_key(), g3_decision_data_key() + 24), Bytes(24, 0)) << "wiped";

    // Another installation: another key, and this record is foreign there.
    useStore(tmp_.path() + "/other");
    // A new store makes a new key. The old record fails to load there, yet initialisation succeeds
    // with the default policy 1000.
    ASSERT_EQ(init(29, record), 0);
    EXPECT_EQ(g_learning_policy[0], 1000);
    EXPECT_NE(readFile(tmp_.path() + "/other/" G3_KEY_FILE_NAME), key);
}

TEST_F(AlgoKeyFile, UnusableKeyFileFailsInitialisation)
{
    // Store path through a regular file: the key can be neither read nor made.
    { std::ofstream(tmp_.path() + "/plain") << "x"; }
    useStore(tmp_.path() + "/plain/store");
    // The key file can be neither created nor read under a regular file, so initialisation fails
    // with -1000 and nothing is set up.
    EXPECT_EQ(init(29), -1000);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_UNINITIALISED);
    EXPECT_EQ(g_opt, nullptr);

    // Wrong size: refused, left as it is.
    useStore(tmp_.path() + "/store");
    mkdir((tmp_.path() + "/store").c_str(), 0700);
    { std::ofstream(keyFile(), std::ios::binary) << std::string(24, 'k'); }
    EXPECT_EQ(init(29), -1000);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_UNINITIALISED);
    // A key file of the wrong size is neither used nor overwritten.
    EXPECT_EQ(readFile(keyFile()), Bytes(24, 'k'));

    // A symbolic link in its place is not followed.
    unlink(keyFile().c_str());
    { std::ofstream(tmp_.path() + "/target", std::ios::binary) << std::string(G3_KEY_FILE_SIZE, 't'); }
    ASSERT_EQ(symlink((tmp_.path() + "/target").c_str(), keyFile().c_str()), 0);
    // The link points at a file of the right size, so the failure shows the link is refused, not
    // the contents.
    EXPECT_EQ(init(29), -1000);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_UNINITIALISED);
}

TEST_F(AlgoKeyFile, NoKeyByteInAnyLogLine)
{
    // Threshold 0 prints every level, so no log path escapes the scan.
    g_log_level = 0; // everything
    const std::string out = printed([] {
        init(29);
        const int32_t table[5] = {1, 2, 3, 4, 5};
        g3api_load_table(G3_TABLE_MATCH_PREDICT, table);
        g_learning_policy[0] = 1200;
        Bytes rec = uninit();
        init(29, rec);
        g3_decrypt_decision_data(Bytes(64, 0).data(), 64);
        uninit();
        // Also takes the refusal path for an unsupported type.
        init(33);
    });
    ASSERT_FALSE(out.empty());
    const Bytes key = readFile(keyFile());
    ASSERT_EQ(key.size(), static_cast<size_t>(G3_KEY_FILE_SIZE));
    // Neither raw key bytes nor their hex or decimal forms, in windows of 3 bytes.
    for (size_t i = 0; i + 3 <= key.size(); ++i) {
        // Three-byte windows catch a key byte run printed raw, or as lower- or upper-case hex.
        const std::string raw(key.begin() + static_cast<long>(i), key.begin() + static_cast<long>(i) + 3);
        char hexLower[8], hexUpper[8];
        snprintf(hexLower, sizeof hexLower, "%02x%02x%02x", key[i], key[i + 1], key[i + 2]);
        snprintf(hexUpper, sizeof hexUpper, "%02X%02X%02X", key[i], key[i + 1], key[i + 2]);
        EXPECT_EQ(out.find(raw), std::string::npos) << i;
        EXPECT_EQ(out.find(hexLower), std::string::npos) << i;
        EXPECT_EQ(out.find(hexUpper), std::string::npos) << i;
    }
    for (size_t i = 0; i + 4 <= key.size(); i += 4) {
        int32_t word = 0;
        // Each four-byte word is read in native byte order and searched for as a space-delimited
        // decimal number, like the values in the log lines.
        memcpy(&word, key.data() + i, 4);
        EXPECT_EQ(out.find(" " + std::to_string(word) + " "), std::string::npos) << i;
    }
}

} // namespace
