// The README's checklist, steps 6 and 7, run as worded on the simulated bus:
// the commands are read from README.md (so a step reworded there is the step
// run here), with the placeholders and system folders it names put where a
// test may write, and the service's user played by nobody. The check must end
// "biohost: OK" without a warning or an error: a configuration copied with
// access the service cannot keep makes the driver's first rewrite of it warn.
// The module holds a template that no feature names, which the check's open
// deletes: step 7 warns of that, and its command must print the notice.
//
// What a test cannot do is left out and said so: "systemctl edit" (there is
// no service here; the environment line it adds is checked to name the file
// step 6 copied). biohost is given the driver built with the simulator's
// firmware image (the step's biohost loads the installed one) and runs under
// the bed (fpsim-run), which plays the module.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/ProgramRun.h"

namespace
{

constexpr uid_t kNobody = 65534;

// The indented command lines of the checklist's steps first..last-1, in order.
std::vector<std::string> stepCommands(const std::string &readme, int first, int last)
{
    const size_t from = readme.find("\n" + std::to_string(first) + ". ");
    const size_t to = readme.find("\n" + std::to_string(last) + ". ", from);
    if (from == std::string::npos || to == std::string::npos)
        return {};
    std::vector<std::string> commands;
    std::istringstream lines(readme.substr(from, to - from));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("       ", 0) != 0) // a code line: indented past the list's text
            continue;
        line = line.substr(line.find_first_not_of(' '));
        if (!line.empty())
            commands.push_back(line);
    }
    return commands;
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line.substr(0, line.find(" #"))); // a comment ends the command
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::string program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    for (const char *dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return name;
}

class Checklist : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the checklist's steps run commands as root (sudo) and as the service's user: the "
                            "test must run as root to play both";
        const std::string why = test_support::unreachableBy(
            kNobody, kNobody, {FPSIM_RUN_PATH, BIOHOST_PATH, DRIVER_SIM_PATH});
        if (!why.empty())
            GTEST_SKIP() << why;
        const passwd *pw = ::getpwuid(kNobody);
        ASSERT_NE(pw, nullptr) << "no account of uid " << kNobody;
        m_user = pw->pw_name;
        m_gid = pw->pw_gid;
        const group *gr = ::getgrgid(m_gid);
        ASSERT_NE(gr, nullptr) << "no group of gid " << m_gid;
        m_group = gr->gr_name;
        char pattern[] = "/tmp/checklist-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << errno;
        m_tmp = pattern;
        ASSERT_EQ(::chmod(m_tmp.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((m_tmp + "/tmp").c_str(), 0700), 0);
        ASSERT_EQ(::chmod((m_tmp + "/tmp").c_str(), 01777), 0);
        config_test::writeText(m_tmp + "/passwd", m_user + ":x:65534:65534::/nonexistent:/bin/sh\n");
        ::chmod((m_tmp + "/passwd").c_str(), 0644);
        ::setenv("ZEL_T7410_PASSWD", (m_tmp + "/passwd").c_str(), 1);
        ::unsetenv("ZEL_T7410_LOG_STDERR"); // biohost's own: warnings and above
    }
    void TearDown() override
    {
        ::unsetenv("ZEL_T7410_PASSWD");
        if (!m_tmp.empty())
            (void)std::system(("rm -rf '" + m_tmp + "'").c_str());
    }

    // A word of a step with its placeholders and system paths made the
    // test's (each word once: the test's own paths lie under /tmp too).
    std::string place(const std::string &word) const
    {
        if (word == "SERVICE_USER")
            return m_user;
        if (word == "SERVICE_GROUP")
            return m_group;
        if (word == "CONFIG")
            return m_config;
        const size_t value = word.rfind('=') == std::string::npos ? 0 : word.rfind('=') + 1;
        const std::string head = word.substr(0, value);
        const std::string path = word.substr(value);
        const std::vector<std::pair<std::string, std::string>> where = {
            {"/usr/lib/biometric-authentication/drivers/t7410/com.zel.t7410.json", SAMPLE_CONFIG},
            {"/var/lib/zel-t7410", m_tmp + "/var-lib-zel-t7410"},
            {"/opt/zel-t7410-check", m_tmp + "/opt-zel-t7410-check"},
            {"/tmp/", m_tmp + "/tmp/"}, // as /tmp: every user's, sticky
            {"build/", std::string(BUILD_DIR) + "/"}, // the build folder of step 2, this test's own
        };
        for (const auto &[from, to] : where)
            if (path.rfind(from, 0) == 0)
                return head + to + path.substr(from.size());
        return word;
    }

    // Runs one command line of a step: sudo as the test itself (root), sudo -u
    // as that user through setpriv.
    test_support::ProgramRun runLine(const std::string &line)
    {
        std::vector<std::string> w = words(line);
        for (std::string &word : w)
            word = place(word);
        std::vector<std::string> args;
        if (!w.empty() && w.front() == "sudo") {
            w.erase(w.begin());
            if (w.size() > 2 && w.front() == "-u") {
                EXPECT_EQ(w[1], m_user) << line;
                // sudo -u: the user with its own groups.
                args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(m_gid),
                        "--init-groups"};
                w.erase(w.begin(), w.begin() + 2);
            }
        }
        // The program run: past "env" and its assignments.
        size_t run = 0;
        while (run < w.size() && (w[run] == "env" || w[run].find('=') != std::string::npos))
            ++run;
        const std::string suffix = "/biohost";
        if (run < w.size() && w[run].size() > suffix.size() &&
            w[run].compare(w[run].size() - suffix.size(), suffix.size(), suffix) == 0) {
            w.insert(w.begin() + static_cast<long>(run) + 1, {"--driver", DRIVER_SIM_PATH});
            // A template in slot 3 that no feature names.
            w.insert(w.begin(), {FPSIM_RUN_PATH, "--enrol=3:7", "--"});
        }
        if (w.empty())
            return {};
        w.front() = program(w.front());
        if (args.empty()) {
            const std::string path = w.front();
            w.erase(w.begin());
            return test_support::runProgram(path, w);
        }
        args.insert(args.end(), w.begin(), w.end());
        return test_support::runProgram("/usr/bin/setpriv", args);
    }

    std::string m_user, m_group, m_tmp, m_config;
    gid_t m_gid = 0;
};

TEST_F(Checklist, StepsSixAndSevenAsWordedEndWithoutAWarning)
{
    const std::string readme = config_test::readText(README_PATH);
    const std::vector<std::string> six = stepCommands(readme, 6, 7);
    const std::vector<std::string> seven = stepCommands(readme, 7, 8);
    ASSERT_GE(six.size(), 3u) << "step 6's commands were not found in " << README_PATH;
    ASSERT_GE(seven.size(), 3u) << "step 7's commands were not found in " << README_PATH;

    // The environment line step 6 adds names the configuration step 7 uses.
    const std::string mark = "Environment=ZEL_T7410_CONFIG=";
    for (const std::string &line : six)
        if (line.find(mark) != std::string::npos)
            m_config = place(line.substr(line.find(mark) + mark.size()));
    ASSERT_FALSE(m_config.empty()) << "step 6 names no " << mark;

    bool ranHost = false;
    for (const std::vector<std::string> *step : {&six, &seven}) {
        for (const std::string &line : *step) {
            if (line.rfind("#", 0) == 0 || line.find("systemctl") != std::string::npos)
                continue; // the service's unit: not here (see the top of this file)
            const test_support::ProgramRun r = runLine(line);
            EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
            if (line.find("biohost") == std::string::npos || line.find("install") != std::string::npos)
                continue;
            ranHost = true;
            EXPECT_NE(r.out.find("biohost: OK: 3 commands succeeded"), std::string::npos) << r.out;
            for (const char *bad : {"ruvex: warning: ", "ruvex: error: ", "cosapi: warning: ", "cosapi: error: ",
                                    "biometric: error: "})
                EXPECT_EQ(r.out.find(bad), std::string::npos) << line << "\n" << r.out;
            // What the step warns of shows in what its command prints.
            EXPECT_NE(r.out.find("ruvex: notice: synchronisation deleted 1 template from the module that no "
                                 "feature of its recorded owner or of the accounts the system lists names (slots "
                                 "3)"),
                      std::string::npos)
                << line << "\n" << r.out;
        }
        if (step == &six) {
            // What step 6 made is the service's, as the driver keeps it.
            struct stat st {
            };
            ASSERT_EQ(::stat(m_config.c_str(), &st), 0) << m_config << ": " << errno;
            EXPECT_EQ(st.st_uid, kNobody);
            EXPECT_EQ(st.st_gid, m_gid);
        }
    }
    EXPECT_TRUE(ranHost) << "step 7 runs no biohost";
    // And the check left the file as step 6 made it, rewritten (the
    // calibration's entry) or not.
    struct stat st {
    };
    ASSERT_EQ(::stat(m_config.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, m_gid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(config_test::readText(m_config).find("\"calibrate\""), std::string::npos)
        << "the open recorded no calibration: the file was never rewritten, so the check proves nothing";
}

} // namespace
