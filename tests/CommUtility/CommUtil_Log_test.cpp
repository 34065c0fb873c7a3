/*
 * Checks the logging front end by swapping in a capturing sink. Each test installs captureSink in
 * SetUp, which appends the identity, syslog priority and formatted line to g_lines, and TearDown
 * puts the previous sink back. CommUtil_RecLog formats the message, prefixes it with
 * file:line:function and maps a numeric level to a syslog priority. CommUtil_RecData builds a
 * hex-dump line behind a header that gives the label and the length. The tests cover the prefix
 * layout, the default identity, the level table, cutting at kCommUtilLogBlockSize, dump sizing at
 * the block's edge, the driver macro and the optional standard-error copy driven by an environment
 * variable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <string>
#include <syslog.h>
#include <vector>

#include "CommUtil_Log.h"

namespace
{

// One call's worth of what reached the sink, copied into strings so it outlives the pointers
// passed in.
struct Captured {
    std::string identity;
    int priority;
    std::string line;
};
// Shared by the sink and the tests; SetUp clears it, so each test sees only its own lines.
std::vector<Captured> g_lines;

void captureSink(const char *identity, int priority, const char *line)
{
    g_lines.push_back({identity, priority, line});
}

class LogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        g_lines.clear();
        // CommUtil_SetLogSink returns the sink it replaces, which TearDown reinstalls so that
        // later tests get the earlier output back.
        previous_ = CommUtil_SetLogSink(captureSink);
    }
    void TearDown() override { CommUtil_SetLogSink(previous_); }
    CommUtilLogSink previous_ = nullptr;
};

TEST_F(LogTest, LineCarriesFileLineFunctionAndMessage)
{
    // Level 4 maps to LOG_DEBUG; the line is file:line:function: followed by the formatted
    // message, with %x printing lower case.
    EXPECT_EQ(CommUtil_RecLog("ruvex", 4, "src/ops.cpp", "ops_open", 42,
                              "leave function %s, return code 0x%x", "ops_open", 0x8000000Au),
              0u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].identity, "ruvex");
    EXPECT_EQ(g_lines[0].priority, LOG_DEBUG);
    EXPECT_EQ(g_lines[0].line, "src/ops.cpp:42:ops_open: leave function ops_open, return code 0x8000000a");
}

TEST_F(LogTest, MissingIdentityIsVorquell)
{
    CommUtil_RecLog(nullptr, 1, "f.c", "fn", 1, "x");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].identity, "vorquell");
}

TEST_F(LogTest, LevelMapping)
{
    const struct {
        uint32_t level;
        int priority;
    } rows[] = {{0, LOG_CRIT},  {1, LOG_ERR},   {2, LOG_WARNING}, {3, LOG_NOTICE},
                {4, LOG_DEBUG}, {5, LOG_DEBUG}, {6, LOG_DEBUG},   {0xFFFFFFFFu, LOG_DEBUG}};
    for (const auto &r : rows) {
        g_lines.clear();
        CommUtil_RecLog("ruvex", r.level, "f.c", "fn", 1, "m");
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].priority, r.priority) << "level " << r.level;
    }
}

TEST_F(LogTest, PercentInFormattedTextIsNotFormattedAgain)
{
    // The argument text is inserted as it is, and the result is not run through printf formatting
    // a second time, so its %s and %d stay literal.
    CommUtil_RecLog("ruvex", 4, "f.c", "fn", 7, "%s", "100%s done %d");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].line, "f.c:7:fn: 100%s done %d");
}

TEST_F(LogTest, OverlongMessageIsCutAtTheBlock)
{
    // Only the message is limited to the block size less one byte for the NUL; the
    // file:line:function prefix is added outside that limit.
    std::string big(kCommUtilLogBlockSize + 5000, 'x');
    EXPECT_EQ(CommUtil_RecLog("ruvex", 4, "f.c", "fn", 1, "%s", big.c_str()), 0u);
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string prefix = "f.c:1:fn: ";
    EXPECT_EQ(g_lines[0].line.size(), prefix.size() + kCommUtilLogBlockSize - 1);
    EXPECT_EQ(g_lines[0].line.compare(0, prefix.size(), prefix), 0);
}

TEST_F(LogTest, DataDumps)
{
    const unsigned char bytes[] = {0x0A, 0xFF};
    // A null buffer of length 0 still produces the header, with nothing after it.
    CommUtil_RecData("ruvex", 4, "f.c", "fn", 3, "device sn", bytes, 2);
    CommUtil_RecData("ruvex", 4, "f.c", "fn", 4, "data", nullptr, 0);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].line, "f.c:3:fn: DATA[ device sn ] length [ 2 ]: 0aff");
    EXPECT_EQ(g_lines[1].line, "f.c:4:fn: DATA[ data ] length [ 0 ]: ");
}

TEST_F(LogTest, OversizedDumpKeepsTrueLengthAndStaysInTheBlock)
{
    // 600000 bytes would need 1200000 hex digits, more than the block holds; the header still
    // reports 600000, and only whole bytes are shown.
    std::vector<unsigned char> bytes(600000, 0xAB);
    CommUtil_RecData("ruvex", 4, "f.c", "fn", 1, "data", bytes.data(), bytes.size());
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string header = "DATA[ data ] length [ 600000 ]: ";
    const std::string &line = g_lines[0].line;
    const size_t msgStart = std::string("f.c:1:fn: ").size();
    ASSERT_EQ(line.compare(msgStart, header.size(), header), 0);
    const size_t hexChars = line.size() - msgStart - header.size();
    // The header, the digits and the NUL together stay within one block.
    EXPECT_LE(msgStart + header.size() + hexChars - msgStart + 1, kCommUtilLogBlockSize);
    EXPECT_EQ(hexChars % 2, 0u);
    EXPECT_GT(hexChars, 2 * 500000u);
    // The tail is two whole 0xAB bytes, so the cut falls on a byte boundary.
    EXPECT_EQ(line.substr(line.size() - 4), "abab");
}

// At the block's edge: a dump that just fits is shown whole, one byte more
// is cut to what fits (the header's 32 characters, two digits a byte, the NUL).
TEST_F(LogTest, ADumpAtTheBlocksEdgeIsWholeOrCutToWhatFits)
{
    struct Case {
        size_t length;
        size_t shown;
    };
    // fits is how many bytes print in full: the block less the NUL and the 32-character header,
    // halved because each byte takes two digits, so for a block of B bytes it is (B - 33) / 2.
    const size_t fits = (kCommUtilLogBlockSize - 1 - 32) / 2;
    for (const Case c :
         {Case{fits - 1, fits - 1}, Case{fits, fits}, Case{fits + 1, fits}, Case{fits + 2, fits}}) {
        g_lines.clear();
        std::vector<unsigned char> bytes(c.length, 0x5C);
        CommUtil_RecData("ruvex", 4, "f.c", "fn", 1, "data", bytes.data(), bytes.size());
        ASSERT_EQ(g_lines.size(), 1u);
        const std::string header = "DATA[ data ] length [ " + std::to_string(c.length) + " ]: ";
        // The header is 26 fixed characters plus the length's digits, so 32 holds only for
        // six-digit lengths; this assertion guards the arithmetic of fits.
        ASSERT_EQ(header.size(), 32u);
        const std::string &line = g_lines[0].line;
        const size_t msgStart = std::string("f.c:1:fn: ").size();
        EXPECT_EQ(line.compare(msgStart, header.size(), header), 0) << c.length;
        EXPECT_EQ(line.size() - msgStart - header.size(), 2 * c.shown) << c.length;
    }
}

TEST_F(LogTest, DriverMacrosUseRuvexAtDebug)
{
    // The macro supplies ruvex as identity, the debug level and the current file, line and
    // function; inside a gtest body the function is TestBody.
    RUVEX_LOG("enter function %s", "ops_discover");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].identity, "ruvex");
    EXPECT_EQ(g_lines[0].priority, LOG_DEBUG);
    EXPECT_NE(g_lines[0].line.find(":TestBody: enter function ops_discover"), std::string::npos);
}

// What a host program asks for in the variable reaches standard error as
// "identity: level: message", every line at or above the level; the sink
// gets every line whatever the variable says.
TEST_F(LogTest, StandardErrorCopyFollowsTheVariable)
{
    struct Case {
        const char *wanted; // null: unset
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"nonsense", ""},
        {"error", "ruvex: error: crit\nruvex: error: err\n"},
        {"warning", "ruvex: error: crit\nruvex: error: err\nruvex: warning: warn\n"},
        {"notice", "ruvex: error: crit\nruvex: error: err\nruvex: warning: warn\nruvex: notice: notice\n"},
        {"info", "ruvex: error: crit\nruvex: error: err\nruvex: warning: warn\nruvex: notice: notice\n"},
        {"debug", "ruvex: error: crit\nruvex: error: err\nruvex: warning: warn\nruvex: notice: notice\n"
                  "ruvex: debug: debug\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted != nullptr ? c.wanted : "(unset)");
        // The expected output differs from case to case within one process, so the library has to
        // take the variable's new value into account after it changes.
        if (c.wanted != nullptr)
            ::setenv(kCommUtilLogStderrVariable, c.wanted, 1);
        else
            ::unsetenv(kCommUtilLogStderrVariable);
        std::FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        // Standard error is flushed and its descriptor saved, then pointed at a temporary file so
        // that everything written during the five calls lands there; the original is restored
        // before the file is read back.
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file), STDERR_FILENO);
        g_lines.clear();
        // Levels 0 to 4 log crit, err, warn, notice and debug; the copy labels both 0 and 1 as
        // error, and info admits the same lines as notice because no level maps to info.
        const char *names[] = {"crit", "err", "warn", "notice", "debug"};
        for (uint32_t level = 0; level < 5; ++level)
            CommUtil_RecLog("ruvex", level, "src/x.cpp", "fn", 7, "%s", names[level]);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        // Up to 4096 bytes are read, more than the longest expected text.
        std::string got(4096, '\0');
        std::rewind(file);
        got.resize(std::fread(&got[0], 1, got.size(), file));
        std::fclose(file);
        EXPECT_EQ(got, c.expected);
        // The sink still receives all five lines whatever the variable says.
        EXPECT_EQ(g_lines.size(), 5u);
    }
    ::unsetenv(kCommUtilLogStderrVariable);
}

} // namespace
