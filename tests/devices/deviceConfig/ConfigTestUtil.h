// Shared helpers of the configuration tests: a scratch directory, file
// helpers, a captured log and a valid configuration document to vary.
#pragma once
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CommUtil_Log.h"

namespace config_test
{

// Lets unique_ptr free a parsed tree with cJSON_Delete; a Doc owns its whole tree, including every
// item attached to it later.
struct DocDeleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using Doc = std::unique_ptr<cJSON, DocDeleter>;

inline std::string print(const cJSON *item)
{
    // cJSON_Print allocates the text; a null result becomes an empty string, and the buffer is
    // released with cJSON_free after the copy.
    char *text = cJSON_Print(item);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

inline Doc parse(const std::string &text)
{
    // A null Doc on a parse failure, so callers ASSERT_TRUE it before editing.
    return Doc(cJSON_Parse(text.c_str()));
}

// A configuration with every required key, one element in each list and a
// key the driver does not know at the top and inside an element.
inline std::string baseConfigText()
{
    // ConfigManagerTest expects a store without appends to write this text back unchanged, while
    // an append rewrites it in cJSON's printed layout.
    return R"({
	"hw_type":	"usb",
	"usb_id_table":	[{"vid": "4B9D", "pid": "7410", "description": "ZEL T7410"}],
	"driver_config":	{"device_name": "t7410", "full_name": "ZEL T7410 Fingerprint Module",
		"biotype": 0, "stotype": 2, "eigtype": 0, "vertype": 3, "idtype": 4, "bustype": 1},
	"support_pids":	[29712, 5],
	"support_cos_types":	[{"cos_type": 202, "sn_binding": 1, "max_user_record_count": 10,
		"max_total_record_count": 0, "update_firmware_valid": 1, "loader_cos_type": 204, "vendor_note": "kept"}],
	"operation_logs":	[{"device_sn": "0000000000000000", "operation": "rotate_keys", "timestamp": "2020-01-01 00:00:00:000"}],
	"uart_baudrate":	115200,
	"uart_paths":	["/dev/ttyS0", "/dev/ttyS1"],
	"x_vendor":	{"keep": [1, 2, 3]}
})";
}

// A fresh directory below $ZEL_TEST_TMP (or /tmp), removed at the end.
class TempDir
{
public:
    TempDir()
    {
        const char *base = std::getenv("ZEL_TEST_TMP");
        // An empty ZEL_TEST_TMP counts as unset; the mkdir below fails harmlessly when the root
        // already exists.
        std::string root = (base && *base) ? base : "/tmp";
        ::mkdir(root.c_str(), 0700);
        std::string pattern = root + "/config-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        // mkdtemp replaces the six X's in place, so it needs a writable buffer that ends in a NUL.
        const char *made = ::mkdtemp(buf.data());
        EXPECT_NE(made, nullptr) << "mkdtemp in " << root << ": " << errno;
        m_path = made ? made : root;
    }
    ~TempDir()
    {
        // Removes the directory and everything left in it through the shell.
        std::string cmd = "rm -rf '" + m_path + "'";
        (void)std::system(cmd.c_str());
    }
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void writeText(const std::string &path, const std::string &text)
{
    // trunc replaces any earlier contents; binary keeps NUL bytes and exact lengths.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened gives an empty string, not an error.
    out << in.rdbuf();
    return out.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    // lstat, so a symlink counts as existing even when its target is missing.
    return ::lstat(path.c_str(), &st) == 0;
}

// Every log line of the driver layer while the capture lives.
class LogCapture
{
public:
    LogCapture()
    {
        // Keeps the previous sink so the destructor can restore it. The lines are shared statics,
        // so a new capture clears whatever an outer capture had seen.
        m_previous = CommUtil_SetLogSink(&LogCapture::sink);
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
        priorities().clear();
    }
    ~LogCapture() { CommUtil_SetLogSink(m_previous); }
    bool contains(const std::string &text) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto &line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // A line holding `text` logged at that syslog priority.
    bool containsAt(int priority, const std::string &text) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (size_t i = 0; i < lines().size(); ++i)
            if (priorities()[i] == priority && lines()[i].find(text) != std::string::npos)
                return true;
        return false;
    }
    // A line that begins with `prefix`.
    bool startsWith(const std::string &prefix) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto &line : lines())
            if (line.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }
    // Lines holding `text`.
    size_t count(const std::string &text) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        size_t n = 0;
        for (const auto &line : lines())
            if (line.find(text) != std::string::npos)
                ++n;
        return n;
    }

private:
    // Function-local statics shared by every capture, since sink is a plain function with no
    // object to write into.
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> all;
        return all;
    }
    static std::vector<int> &priorities()
    {
        static std::vector<int> all;
        return all;
    }
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    // A line and its priority are appended together under the lock, so index i of one list always
    // matches index i of the other.
    static void sink(const char *, int priority, const char *line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(line);
        priorities().push_back(priority);
    }
    CommUtilLogSink m_previous = nullptr;
};

} // namespace config_test
