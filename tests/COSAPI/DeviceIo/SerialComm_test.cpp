// The serial-line transport over a pseudo-terminal: the library opens the
// terminal side as its port, the test (or a peer thread) plays the module on
// the other side. Enumeration reads a fake sysfs tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fpsim/Wire.h>

#include "CmdProtocal_SerialFPModule.h"
#include "COSCommon.h"
#include "DeviceIo.h"
#include "DeviceIo_Ret.h"
#include "SerialComm.h"
#include "SerialTestUtil.h"

namespace
{

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using serialtest::exchange;
using serialtest::exchangeContext;

// Every transport entry tested here returns 0 on success, and the registry calls are compared
// against the same 0.
constexpr uint32_t kOk = 0;

// The controlling side of a pseudo-terminal; its terminal side stands in
// for a serial port.
class Pty
{
public:
    Pty()
    {
        // O_NOCTTY keeps the test process from taking this terminal as its controlling terminal,
        // and O_CLOEXEC keeps the descriptor out of the child that the permission test forks.
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(m_master, 0) << std::strerror(errno);
        EXPECT_EQ(grantpt(m_master), 0);
        EXPECT_EQ(unlockpt(m_master), 0);
        // If any step fails, the path stays empty, so a later connect to it fails on its own
        // instead of the constructor stopping the test.
        const char *name = ptsname(m_master);
        m_path = name != nullptr ? name : "";
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return m_path; }

    // Setting the descriptor to -1 after closing lets the destructor run after an explicit close
    // without closing a second time.
    void closeMaster()
    {
        if (m_master >= 0)
            close(m_master);
        m_master = -1;
    }

    // A write to the controlling side may take only part of the buffer, so the loop resumes at the
    // offset already written. The ASSERT returns from this void helper on the first failed write.
    void send(const Bytes &bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<size_t>(n);
        }
    }

    // Exactly `n` bytes, or fewer when none come for 2 s.
    Bytes receive(size_t n) const
    {
        // Each poll waits at most 2000 ms, and each read asks for no more than is still missing.
        // An 8-byte request that gets 3 bytes and then silence returns those 3 bytes after about 2
        // s, and a read error or hang-up stops the loop early.
        Bytes out;
        while (out.size() < n) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            uint8_t chunk[4096];
            const ssize_t got = read(m_master, chunk, std::min(sizeof chunk, n - out.size()));
            if (got <= 0)
                break;
            out.insert(out.end(), chunk, chunk + got);
        }
        return out;
    }

private:
    int m_master = -1;
    std::string m_path;
};

// The numeric codes are the transport's own. In the cases below, data code 0..3 means 5..8 bits,
// parity 1 is odd and 2 is even, stop code 1 means two stop bits, and flow 1 is hardware and 2 is
// software. Any other code falls back to the default.
_cosDeviceContext lineContext(uint32_t rate, uint8_t flow, uint8_t data, uint8_t parity, uint8_t stop)
{
    _cosDeviceContext c{};
    c.baudRate = rate;
    c.flowControl = flow;
    c.dataBits = data;
    c.parity = parity;
    c.stopBits = stop;
    return c;
}

// One connection through the transport's own entries, closed at the end.
class Port
{
public:
    // Only the return code is kept here. A failed connect leaves m_handle null, so the destructor
    // then has nothing to disconnect.
    explicit Port(const std::string &path, const _cosDeviceContext *context = nullptr)
    {
        m_rc = SerialComm_Connect_Ex(path.c_str(), context, &m_handle);
    }
    ~Port()
    {
        // Disconnecting is checked here, so every test that uses a Port also checks that the port
        // closes cleanly.
        if (m_handle != nullptr) {
            EXPECT_EQ(SerialComm_DisConnect_Ex(m_handle, nullptr), kOk);
        }
    }
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    uint32_t rc() const { return m_rc; }
    void *handle() const { return m_handle; }
    // The handle is the transport's own port object. The tests read its descriptor and stored rate
    // through this cast.
    SerialComm_Port *port() const { return static_cast<SerialComm_Port *>(m_handle); }

    uint32_t write(const Bytes &bytes, uint64_t timeoutMs = 0) const
    {
        // Direction code 1 makes the exchange send only. Request bytes go out and no reply is
        // taken.
        const _deviceContext c = exchangeContext(1, timeoutMs);
        return SerialComm_SendCmd_Ex(m_handle, &c, bytes.data(), bytes.size(), nullptr, nullptr);
    }
    uint32_t read(Bytes &into, uint64_t timeoutMs = 0) const
    {
        // Direction code 2 makes the exchange receive only. It reads exactly into.size() bytes
        // into the buffer.
        const _deviceContext c = exchangeContext(2, timeoutMs);
        uint64_t length = into.size();
        const uint32_t rc = SerialComm_SendCmd_Ex(m_handle, &c, nullptr, 0, into.data(), &length);
        EXPECT_EQ(length, into.size()) << "the reply length keeps the requested value";
        return rc;
    }

private:
    void *m_handle = nullptr;
    uint32_t m_rc = 0;
};

// The settings are read back from the port's own descriptor, so they show what the transport
// applied to the terminal and not what it computed.
termios settingsOf(const Port &port)
{
    termios t{};
    EXPECT_EQ(tcgetattr(port.port()->fd, &t), 0);
    return t;
}

uint64_t msSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// ---- Line settings -------------------------------------------------------

TEST(SerialCommLine, ConnectWithoutContextRunsRaw115200EightNoneOne)
{
    Pty pty;
    Port port(pty.path());
    ASSERT_EQ(port.rc(), kOk);
    // With no context, the port stores 115200 as its rate, and the terminal is set raw. There is
    // no echo, no signals, no output processing and no software flow. VMIN 1 and VTIME 1 make a
    // read return once a byte has come, plus an inter-byte gap.
    EXPECT_EQ(port.port()->baudRate, 115200u);
    const termios t = settingsOf(port);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 1);
}

// One row gives a context and the flags it must produce. The set and clear masks are checked only
// where a test's observable mask lets them through.
struct SettingsCase {
    const char *what;
    _cosDeviceContext context;
    speed_t speed;
    tcflag_t cflagSet;   // bits that must be set
    tcflag_t cflagClear; // bits that must be clear
    tcflag_t iflagSet;   // the software flow-control bits expected
};

// The first three rows give rates that are not in the table, so the line falls back to 9600. The
// flow, data, parity and stop rows each give an unknown code that must fall back to the same flags
// as the default code.
const SettingsCase kSettingsCases[] = {
    {"unlisted 1200 runs at 9600", lineContext(1200, 0, 3, 0, 0), B9600, CS8, PARENB | CRTSCTS | CSTOPB, 0},
    {"rate 0 runs at 9600", lineContext(0, 0, 3, 0, 0), B9600, CS8, PARENB, 0},
    {"unlisted 115201 runs at 9600", lineContext(115201, 0, 3, 0, 0), B9600, CS8, 0, 0},
    {"listed 4000000", lineContext(4000000, 0, 3, 0, 0), B4000000, CS8, 0, 0},
    {"software flow keeps the speed", lineContext(57600, 2, 3, 0, 0), B57600, CLOCAL | CREAD, CRTSCTS,
     IXON | IXOFF | IXANY},
    {"hardware flow", lineContext(19200, 1, 3, 0, 0), B19200, CRTSCTS | CLOCAL | CREAD, 0, 0},
    {"unknown flow code is none", lineContext(9600, 7, 3, 0, 0), B9600, CLOCAL | CREAD, CRTSCTS, 0},
    {"5 data bits", lineContext(9600, 0, 0, 0, 0), B9600, CS5, CS8 & ~CS5, 0},
    {"6 data bits", lineContext(9600, 0, 1, 0, 0), B9600, CS6, CS8 & ~CS6, 0},
    {"7 data bits", lineContext(9600, 0, 2, 0, 0), B9600, CS7, CS8 & ~CS7, 0},
    {"unknown data code is 8 bits", lineContext(9600, 0, 200, 0, 0), B9600, CS8, 0, 0},
    {"odd parity", lineContext(9600, 0, 3, 1, 0), B9600, PARENB | PARODD, 0, 0},
    {"even parity", lineContext(9600, 0, 3, 2, 0), B9600, PARENB, PARODD, 0},
    {"unknown parity is none", lineContext(9600, 0, 3, 9, 0), B9600, 0, PARENB | PARODD, 0},
    {"two stop bits", lineContext(9600, 0, 3, 0, 1), B9600, CSTOPB, 0, 0},
    {"unknown stop code is one", lineContext(9600, 0, 3, 0, 2), B9600, 0, CSTOPB, 0},
};

// The observable mask limits the cflag checks to bits the terminal really keeps. The iflag, lflag,
// oflag and control characters are always checked in full.
void expectSettings(const SettingsCase &c, const termios &t, tcflag_t observable)
{
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.what;
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.what;
    EXPECT_EQ(t.c_cflag & c.cflagSet & observable, c.cflagSet & observable) << c.what;
    EXPECT_EQ(t.c_cflag & c.cflagClear & observable, 0u) << c.what;
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), c.iflagSet) << c.what;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.what;
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.what;
    EXPECT_EQ(t.c_cc[VMIN], 1) << c.what;
    EXPECT_EQ(t.c_cc[VTIME], 1) << c.what;
}

TEST(SerialCommLine, EverySettingCodeGivesItsTerminalFlags)
{
    for (const SettingsCase &c : kSettingsCases) {
        const SerialComm_LineSettings settings{c.context.baudRate, c.context.flowControl, c.context.dataBits,
                                               c.context.parity, c.context.stopBits};
        termios t;
        // Filling the struct with 0xA5 means any flag the function does not set or clear on
        // purpose shows up as a stray bit in the checks that follow.
        std::memset(&t, 0xA5, sizeof t); // nothing of what was there survives
        ASSERT_EQ(SerialComm_Inner_MakeTermios(&settings, &t), kOk) << c.what;
        // An all-ones mask checks every cflag bit, because this termios is the computed one and
        // not one read back from a terminal.
        expectSettings(c, t, ~tcflag_t{0});
    }
    termios t{};
    // A null settings pointer or a null output both give ARGUMENTBAD.
    EXPECT_EQ(SerialComm_Inner_MakeTermios(nullptr, &t), toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(SerialComm_Inner_MakeTermios(&kSerialCommDefaultSettings, nullptr), toU32(DevRet::ARGUMENTBAD));
}

TEST(SerialCommLine, ContextSettingsReachTheLine)
{
    // A pseudo-terminal always keeps 8 bits without parity: those two are
    // checked on the flags above, the rest on the line itself.
    const tcflag_t observable = ~(CSIZE | PARENB | PARODD);
    // A fresh pseudo-terminal is made for each row, so settings from one row cannot carry over to
    // the next.
    for (const SettingsCase &c : kSettingsCases) {
        Pty pty;
        Port port(pty.path(), &c.context);
        ASSERT_EQ(port.rc(), kOk) << c.what;
        // The rate is kept as asked for, also when the line runs at 9600.
        EXPECT_EQ(port.port()->baudRate, c.context.baudRate) << c.what;
        expectSettings(c, settingsOf(port), observable);
    }
}

TEST(SerialCommLine, RateTableAndDefaultTimeouts)
{
    // Each listed rate comes back unchanged from SelectSpeed.
    for (uint32_t rate : {2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 500000u,
                          576000u, 921600u, 1000000u, 1152000u, 1500000u, 2000000u, 2500000u, 3000000u,
                          3500000u, 4000000u})
        EXPECT_EQ(SerialComm_Inner_SelectSpeed(rate), rate);
    // Every unlisted rate falls back to 9600: zero, rates below the table, rates between entries,
    // and rates above the top entry up to the largest 32-bit value.
    for (uint32_t rate : {0u, 300u, 1200u, 14400u, 115201u, 4000001u, 0xFFFFFFFFu})
        EXPECT_EQ(SerialComm_Inner_SelectSpeed(rate), 9600u) << rate;

    struct Case {
        uint32_t rate;
        uint8_t flag;
        uint64_t given;
        uint64_t length;
        uint64_t expectMs;
    };
    // When no timeout is given, the expected values fit 5 s plus length times 20 divided by the
    // stored rate, in whole seconds. For example, 100 bytes at 1200 gives 2000 / 1200 = 1, so 6 s
    // is 6000 ms. For 102400 bytes at rate 0, 2048000 / 9600 = 213, so 218 s. With timeoutGiven
    // set, the context's value is used as it is.
    const Case cases[] = {
        {115200, 0, 0, 100, 5000},       // 2000 / 115200 = 0, plus 5 s
        {115200, 1, 1500, 100, 1500},    // the context's timeout
        {1200, 0, 0, 100, 6000},         // computed with the rate asked for, not 9600
        {9600, 0, 0, 4800, 15000},       // 96000 / 9600 = 10
        {0, 0, 0, 102400, 218000},       // rate 0 counts as 9600 instead of dividing by it
        {0xFFFFFFFF, 0, 0, 102400, 5000}, // no overflow at the ends of the ranges
    };
    for (const Case &c : cases) {
        // Only baudRate is filled in, because that is the only field the timeout computation is
        // given to read here.
        SerialComm_Port port;
        port.baudRate = c.rate;
        _deviceContext context = exchangeContext(2, 0);
        context.timeoutGiven = c.flag;
        context.timeout = c.given;
        EXPECT_EQ(SerialComm_Inner_Timeout(&port, &context, c.length), c.expectMs) << c.rate << " " << c.length;
    }
}

// ---- Connecting ------------------------------------------------------------

class TempTree
{
public:
    TempTree()
    {
        const char *base = std::getenv("ZEL_TEST_TMP");
        // ZEL_TEST_TMP chooses the base directory when it is set and not empty. Otherwise the
        // system temporary directory is used.
        fs::path root = (base != nullptr && *base != '\0') ? fs::path(base) : fs::temp_directory_path();
        fs::create_directories(root);
        std::string pattern = (root / "serial-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern string's own
        // writable buffer is passed and then kept as the path.
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        m_path = pattern;
    }
    ~TempTree()
    {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path &path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(SerialCommConnect, RefusesMissingArgumentsAndClearsTheHandle)
{
    // The handle starts with a non-null marker, so the check below proves that a refused connect
    // writes null into it.
    void *handle = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(SerialComm_Connect_Ex(nullptr, nullptr, &handle), toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(handle, nullptr);
    // A null handle pointer is refused before the path is even looked at.
    EXPECT_EQ(SerialComm_Connect_Ex("/dev/null", nullptr, nullptr), toU32(DevRet::ARGUMENTBAD));
    const std::string longPath(600, 'a');
    handle = reinterpret_cast<void *>(0x1);
    // A 600-character path gets this return code and not CONNECT_FAIL. The handle is still
    // cleared.
    EXPECT_EQ(SerialComm_Connect_Ex(longPath.c_str(), nullptr, &handle), 0x8000000Fu);
    EXPECT_EQ(handle, nullptr);
}

TEST(SerialCommConnect, OnlyATerminalDeviceIsOpenedAsAPort)
{
    TempTree tree;
    Pty pty;
    const fs::path file = tree.path() / "file";
    std::ofstream(file) << "keep";
    const fs::path fifo = tree.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Links as udev makes them: /dev/serial/by-id/NAME -> ../../ttyUSB0.
    const fs::path byId = tree.path() / "serial" / "by-id";
    fs::create_directories(byId);
    const auto link = [&](const std::string &name, const fs::path &target) {
        fs::create_symlink(target, byId / name);
        return (byId / name).string();
    };
    const std::string toPty = link("usb-pty", pty.path());
    const std::string chained = link("usb-chain", byId / "usb-pty");
    // The target is relative to the link's own directory, so the resolver must read it against the
    // by-id directory and not against the working directory.
    const std::string relative = link("usb-relative", fs::relative(tree.path() / "file", byId));
    const std::string toFile = link("usb-file", file);
    const std::string toFifo = link("usb-fifo", fifo);
    const std::string toNull = link("usb-null", "/dev/null");
    const std::string toDir = link("usb-dir", tree.path());
    const std::string dangling = link("usb-gone", tree.path() / "missing");
    // A link to itself can never resolve, so it has to fail rather than be followed without end.
    const std::string loop = link("usb-loop", byId / "usb-loop");

    struct Case {
        std::string path;
        uint32_t rc;
    };
    // Anything that does not resolve to a character device gives CONNECT_FAIL. A character device
    // that rejects terminal settings, such as /dev/null, gives LIB3RD_INIT_FAIL instead.
    const Case cases[] = {
        {(tree.path() / "missing").string(), toU32(DevRet::CONNECT_FAIL)},
        {file.string(), toU32(DevRet::CONNECT_FAIL)},    // a regular file
        {fifo.string(), toU32(DevRet::CONNECT_FAIL)},    // a pipe
        {toPty, kOk},                     // a link is followed to its terminal
        {chained, kOk},                   // through a chain of links
        {relative, toU32(DevRet::CONNECT_FAIL)},         // a relative link to a file
        {toFile, toU32(DevRet::CONNECT_FAIL)},           // a link to a file
        {toFifo, toU32(DevRet::CONNECT_FAIL)},           // a link to a pipe
        {toNull, toU32(DevRet::LIB3RD_INIT_FAIL)},              // a link to a device that is no terminal
        {toDir, toU32(DevRet::CONNECT_FAIL)},            // a link to a directory
        {dangling, toU32(DevRet::CONNECT_FAIL)},         // a link to nothing
        {loop, toU32(DevRet::CONNECT_FAIL)},             // a link to itself
        {tree.path().string(), toU32(DevRet::CONNECT_FAIL)}, // a directory
        {"/dev/null", toU32(DevRet::LIB3RD_INIT_FAIL)},         // a character device that is no terminal
        {pty.path(), kOk},
    };
    for (const Case &c : cases) {
        void *handle = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(SerialComm_Connect_Ex(c.path.c_str(), nullptr, &handle), c.rc) << c.path;
        // A successful connect must also disconnect cleanly. A failed one must leave the marker
        // replaced by null.
        if (c.rc == kOk) {
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(SerialComm_DisConnect_Ex(handle, nullptr), kOk);
        } else {
            EXPECT_EQ(handle, nullptr) << c.path;
        }
    }
    // Nothing was written to the file in the port's place.
    std::ifstream in(file);
    std::string text;
    in >> text;
    // If the file still holds its text, no connect attempt opened it for writing or truncated it.
    EXPECT_EQ(text, "keep");
}

TEST(SerialCommConnect, APortTheUserMayNotOpenIsAPermissionFailure)
{
    Pty pty;
    // Mode 0600 first gives a known owner-only starting point before access is taken away.
    ASSERT_EQ(chmod(pty.path().c_str(), 0600), 0);
    if (geteuid() != 0) {
        // Owned by this user: take its own access away.
        ASSERT_EQ(chmod(pty.path().c_str(), 0000), 0);
        void *handle = nullptr;
        EXPECT_EQ(SerialComm_Connect_Ex(pty.path().c_str(), nullptr, &handle),
                  toU32(DevRet::PERMISSION_INVALID));
        return;
    }
    // Running as root, which may open anything: try as an unprivileged user.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, because once the user id is no longer root the
        // process may not change its group. Exit code 2 marks a failure to drop privileges, and it
        // is told apart from a wrong return code (1).
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        void *handle = nullptr;
        // _exit ends the forked copy of the test runner without running its exit handlers or
        // flushing its buffers twice.
        _exit(SerialComm_Connect_Ex(pty.path().c_str(), nullptr,
                                    &handle) == toU32(DevRet::PERMISSION_INVALID) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Only exit status 0, meaning PERMISSION_INVALID was returned to the unprivileged child,
    // passes.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Exchanges -------------------------------------------------------------

TEST(SerialCommExchange, BytesCrossTheLineUnchangedBothWays)
{
    Pty pty;
    Port port(pty.path());
    ASSERT_EQ(port.rc(), kOk);

    // Every byte value, including those a cooked line would translate.
    Bytes all(256);
    // All 256 byte values are sent, so a line left in cooked mode would show itself through a
    // translated CR, NL, flow-control or signal character.
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(port.write(all), kOk);
    EXPECT_EQ(pty.receive(all.size()), all);

    pty.send(all);
    Bytes got(all.size(), 0);
    ASSERT_EQ(port.read(got), kOk);
    EXPECT_EQ(got, all);
}

TEST(SerialCommExchange, AReadGathersBytesThatArriveOneByOne)
{
    Pty pty;
    Port port(pty.path());
    ASSERT_EQ(port.rc(), kOk);
    const Bytes frame = fpsim::moduleFrame(0x00, Bytes{0x00, 0x11, 0x22, 0x33});
    // The peer sends one byte every 2 ms. The transport must keep reading until the whole frame
    // has come, not return after the first read.
    std::thread peer([&] {
        for (uint8_t b : frame) {
            pty.send(Bytes{b});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Bytes got(frame.size());
    EXPECT_EQ(port.read(got, 3000), kOk);
    peer.join();
    // The frame is compared only after join, so the peer thread has finished using the
    // pseudo-terminal before the test ends.
    EXPECT_EQ(got, frame);
}

TEST(SerialCommExchange, AReadThatDoesNotCompleteTimesOutAndDeliversNothing)
{
    Pty pty;
    Port port(pty.path());
    ASSERT_EQ(port.rc(), kOk);

    // The first round sends nothing and the second sends 3 of the 8 bytes asked for. Both must end
    // in TIMEOUT after the 150 ms given.
    for (const Bytes &partial : {Bytes{}, Bytes{0xEF, 0x01, 0xFF}}) {
        pty.send(partial);
        Bytes got(8, 0x5A);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.read(got, 150), toU32(DevRet::TIMEOUT));
        // The check allows 10 ms less than the timeout, to leave room for clock granularity.
        EXPECT_GE(msSince(start), 140u);
        EXPECT_EQ(got, Bytes(8, 0x5A)) << "partial reply bytes are not handed over";
    }
}

TEST(SerialCommExchange, AWriteTheLineNeverTakesTimesOut)
{
    Pty pty;
    Port port(pty.path());
    ASSERT_EQ(port.rc(), kOk);
    // Nobody reads the other side: the terminal's buffers fill and stay full.
    const Bytes big(kSerialCommMaxTransfer, 0x55);
    // Each write is as large as the transport allows, and the loop stops at the first write that
    // does not return OK. Within eight tries, the buffers of an unread terminal fill, and a write
    // must then time out after its 200 ms.
    uint32_t rc = kOk;
    for (int i = 0; i < 8 && rc == kOk; ++i)
        rc = port.write(big, 200);
    EXPECT_EQ(rc, toU32(DevRet::TIMEOUT));
}

TEST(SerialCommExchange, AClosedPeerEndsReadsAndWritesWithoutWaitingOutTheTimeout)
{
    Pty pty;
    Port port(pty.path());
    ASSERT_EQ(port.rc(), kOk);
    // Closing the controlling side hangs up the terminal side, so the port's reads and writes fail
    // at once instead of waiting.
    pty.closeMaster();

    Bytes got(4, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read(got, 10000), toU32(DevRet::COMMUNICATE_FAIL));
    EXPECT_EQ(port.write(Bytes{0x01, 0x02}, 10000), toU32(DevRet::COMMUNICATE_FAIL));
    // The 5000 ms limit is half of each 10000 ms timeout. Passing it shows the hang-up was
    // reported at once, not waited out.
    EXPECT_LT(msSince(start), 5000u);
    EXPECT_EQ(got, Bytes(4, 0x5A));
}

TEST(SerialCommExchange, ArgumentsAreCheckedBeforeTheLineIsTouched)
{
    Pty pty;
    Port port(pty.path());
    ASSERT_EQ(port.rc(), kOk);
    const Bytes one{0x01};
    const Bytes tooBig(kSerialCommMaxTransfer + 1, 0x00);
    Bytes reply(kSerialCommMaxTransfer + 1);
    // Direction 1 is write only and 2 is read only. Both 0 and 3 are refused in this transport, as
    // the table below shows.
    const _deviceContext write = exchangeContext(1, 100);
    const _deviceContext read = exchangeContext(2, 100);
    const _deviceContext both = exchangeContext(0, 100);
    const _deviceContext other = exchangeContext(3, 100);
    uint64_t zero = 0;
    uint64_t some = 4;
    uint64_t tooMany = kSerialCommMaxTransfer + 1;

    struct Case {
        const char *what;
        void *handle;
        const _deviceContext *context;
        const uint8_t *request;
        uint64_t requestLength;
        uint8_t *reply;
        uint64_t *replyLength;
        uint32_t rc;
    };
    // A length over kSerialCommMaxTransfer gives BUFFER_TOO_SMALL. A missing pointer, a zero
    // length or an unsupported direction gives ARGUMENTBAD.
    const Case cases[] = {
        {"no handle", nullptr, &write, one.data(), 1, nullptr, nullptr, toU32(DevRet::ARGUMENTBAD)},
        {"no context", port.handle(), nullptr, one.data(), 1, reply.data(), &some,
         toU32(DevRet::ARGUMENTBAD)},
        {"send then receive", port.handle(), &both, one.data(), 1, reply.data(), &some,
         toU32(DevRet::ARGUMENTBAD)},
        {"unknown direction", port.handle(), &other, one.data(), 1, reply.data(), &some,
         toU32(DevRet::ARGUMENTBAD)},
        {"no request", port.handle(), &write, nullptr, 1, nullptr, nullptr, toU32(DevRet::ARGUMENTBAD)},
        {"empty request", port.handle(), &write, one.data(), 0, nullptr, nullptr, toU32(DevRet::ARGUMENTBAD)},
        {"request too long", port.handle(), &write, tooBig.data(), tooBig.size(), nullptr, nullptr,
         toU32(DevRet::BUFFER_TOO_SMALL)},
        {"no reply buffer", port.handle(), &read, nullptr, 0, nullptr, &some, toU32(DevRet::ARGUMENTBAD)},
        {"no reply length", port.handle(), &read, nullptr, 0, reply.data(), nullptr,
         toU32(DevRet::ARGUMENTBAD)},
        {"zero reply length", port.handle(), &read, nullptr, 0, reply.data(), &zero,
         toU32(DevRet::ARGUMENTBAD)},
        {"read too long", port.handle(), &read, nullptr, 0, reply.data(), &tooMany,
         toU32(DevRet::BUFFER_TOO_SMALL)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SerialComm_SendCmd_Ex(c.handle, c.context, c.request, c.requestLength, c.reply, c.replyLength),
                  c.rc)
            << c.what;
    // None of them wrote a byte.
    pty.send(Bytes{0x7E});
    Bytes got(1);
    ASSERT_EQ(port.read(got, 1000), kOk);
    EXPECT_EQ(got, Bytes{0x7E});

    EXPECT_EQ(SerialComm_DisConnect_Ex(nullptr, nullptr), toU32(DevRet::ARGUMENTBAD));
    uint64_t length = 4;
    // Reset returns OK both for a live port and with every argument null.
    EXPECT_EQ(SerialComm_Reset_Ex(port.handle(), &read, reply.data(), &length), kOk);
    EXPECT_EQ(SerialComm_Reset_Ex(nullptr, nullptr, nullptr, nullptr), kOk);
}

// A module on the far side of the line, answering each request with the
// frames the test scripted, after some line noise.
class ModulePeer
{
public:
    ModulePeer(const Pty &pty, std::vector<Bytes> replies) : m_pty(pty), m_replies(std::move(replies))
    {
        // The thread starts in the constructor body, after every member, including requests, has
        // been constructed, so run never sees a half-built object.
        m_thread = std::thread([this] { run(); });
    }
    // Joining in the destructor means a test that leaves scope early still waits for the peer
    // before the Pty it refers to goes away.
    ~ModulePeer() { join(); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    ModulePeer(const ModulePeer &) = delete;
    ModulePeer &operator=(const ModulePeer &) = delete;

    std::vector<Bytes> requests; // read by the test after the peer is done

private:
    void run()
    {
        // Each scripted reply is sent only after one whole request has been read, so replies and
        // requests pair up in order.
        for (const Bytes &reply : m_replies) {
            // A request: the header, then LEN payload bytes and the CRC.
            Bytes request = m_pty.receive(fpsim::kFrameOverhead - 2);
            // If a full header does not come within receive's 2 s, the peer stops and sends no
            // more replies.
            if (request.size() < fpsim::kFrameOverhead - 2)
                return;
            const size_t len = static_cast<size_t>(request[6] << 8 | request[7]);
            const Bytes rest = m_pty.receive(len + 2);
            request.insert(request.end(), rest.begin(), rest.end());
            // requests is filled on this thread without a lock, so the test may read it only after
            // join.
            requests.push_back(request);
            m_pty.send(reply);
        }
    }

    const Pty &m_pty;
    std::vector<Bytes> m_replies;
    std::thread m_thread;
};

TEST(SerialCommExchange, ModuleFramesCrossTheRegistryRowWithNoiseBeforeTheReply)
{
    Pty pty;
    _deviceEnumElement element{};
    element.type = 20;
    // The copy includes the terminating NUL, so the element's path is a complete C string.
    std::memcpy(element.path, pty.path().c_str(), pty.path().size() + 1);
    void *handle = nullptr;
    // Device type 20 routes the registry's connect to this serial transport, as the calls below
    // rely on.
    ASSERT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0u);

    const Bytes noise{0x00, 0xEF, 0xEF, 0x01, 0xFF, 0x13, 0xEF, 0x01};
    // The first reply puts stray bytes before the frame, some of which repeat the frame's opening
    // bytes. The protocol must skip past them to find the real frame.
    Bytes okReply = noise;
    const Bytes okFrame = fpsim::moduleFrame(0x00, Bytes{0x00, 0xA1, 0xB2});
    okReply.insert(okReply.end(), okFrame.begin(), okFrame.end());
    Bytes badCrc = fpsim::moduleFrame(0x00, Bytes{0x00, 0x01});
    // Flipping the low bit of the last CRC byte spoils the checksum and leaves the length and
    // payload intact.
    badCrc.back() ^= 0x01;
    const Bytes apduReply = fpsim::moduleFrame(0x00, Bytes{0x01, 0x02, 0x90, 0x00});

    CmdProtocal_SerialFPModule protocol;
    {
        // The peer lives in this inner scope, so it is joined before the handle is disconnected
        // below.
        ModulePeer peer(pty, {okReply, badCrc, apduReply});
        CmdSet_SModule request, reply;
        ASSERT_EQ(request.compose(0x0C, nullptr, 0), CosRet::OK);
        ASSERT_EQ(exchange(handle, protocol, request, reply, 3000), CosRet::OK);
        EXPECT_EQ(reply.m_status, 0x00);
        EXPECT_EQ(Bytes(reply.m_inData, reply.m_inData + reply.m_inDataLen), (Bytes{0xA1, 0xB2}));

        // A frame spoilt on the line is refused.
        EXPECT_EQ(exchange(handle, protocol, request, reply, 3000), CosRet::RECEIVE_DATA_INVALID);

        CmdSet_UKeyEx apdu;
        CmdSet_UKeyEx apduIn;
        ASSERT_EQ(apdu.compose(0x80, 0xCA, 0x00, 0x00, 2), CosRet::OK);
        ASSERT_EQ(exchange(handle, protocol, apdu, apduIn, 3000), CosRet::OK);
        EXPECT_EQ(apduIn.m_sw, 0x9000);
        EXPECT_EQ(Bytes(apduIn.m_inData, apduIn.m_inData + apduIn.m_inDataLen), (Bytes{0x01, 0x02}));
    }
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
}

TEST(SerialCommExchange, TheModuleSeesByteExactFrames)
{
    Pty pty;
    Port port(pty.path());
    ASSERT_EQ(port.rc(), kOk);
    CmdProtocal_SerialFPModule protocol;
    ModulePeer peer(pty, {fpsim::moduleFrame(0x00, Bytes{0x00}), fpsim::moduleFrame(0x00, Bytes{0x90, 0x00})});
    // The registry handle is built by hand around the Port's connection, so the protocol runs over
    // the transport's function list without a registry connect. The Port keeps ownership and
    // disconnects it.
    _deviceHandle wrapped{20, port.handle(), &g_SerailComm_FuncList};

    CmdSet_SModule request, in;
    ASSERT_EQ(request.compose(0x0C, nullptr, 0), CosRet::OK);
    EXPECT_EQ(exchange(&wrapped, protocol, request, in, 3000), CosRet::OK);
    EXPECT_EQ(in.m_status, 0x00);
    EXPECT_EQ(in.m_inDataLen, 0u);

    CmdSet_UKeyBin raw, rawIn;
    ASSERT_EQ(raw.compose(Bytes{0x00, 0xA4, 0x04, 0x00}.data(), 4), CosRet::OK);
    EXPECT_EQ(exchange(&wrapped, protocol, raw, rawIn, 3000), CosRet::OK);
    EXPECT_EQ(Bytes(rawIn.m_inData, rawIn.m_inData + rawIn.m_inDataLen), (Bytes{0x90, 0x00}));

    // Joining first is needed before requests can be read, because the peer thread fills it.
    peer.join();
    // The CRC is computed over the payload bytes only, and it is sent high byte first after the
    // payload.
    const uint16_t crc0C = fpsim::crc16Kermit(Bytes{0x0C});
    const uint16_t crcApdu = fpsim::crc16Kermit(Bytes{0x00, 0xA4, 0x04, 0x00});
    ASSERT_EQ(peer.requests.size(), 2u);
    // The length field at bytes 6 and 7 is 0x0001 for the single command byte and 0x0004 for the
    // four raw bytes. These are the same two bytes ModulePeer reads to know how much follows.
    EXPECT_EQ(peer.requests[0], (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x0C,
                                       static_cast<uint8_t>(crc0C >> 8), static_cast<uint8_t>(crc0C)}));
    EXPECT_EQ(peer.requests[1],
              (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x04, 0x00, 0xA4, 0x04, 0x00,
                     static_cast<uint8_t>(crcApdu >> 8), static_cast<uint8_t>(crcApdu)}));
}

} // namespace

// ---- Enumeration -------------------------------------------------------------

namespace
{

// A fake sysfs tty class under a temporary root:
//   ttyUSB0, ttyACM0   USB adapters: listed without probing
//   ttyS0              legacy UART without a node to probe: dropped
//   tty0               no device link (virtual console): skipped
//   ttyNoDrv           device link, but no driver link: skipped
//   ttyDir             device is a directory, not a link: skipped
//   ttyLong            driver link target too long to trust: skipped
class FakeSysfs
{
public:
    FakeSysfs()
    {
        // Every entry gets a class directory. What differs is whether it has a device link and a
        // driver link, and how those look.
        fs::create_directories(classDir());
        addTty("tty0", nullptr);
        addTty("ttyUSB0", "../../../bus/usb-serial/drivers/ftdi_sio");
        addTty("ttyACM0", "../../../bus/usb/drivers/cdc_acm");
        addTty("ttyS0", "../../../bus/platform/drivers/serial8250");
        addTty("ttyNoDrv", "");
        // A target of 1100 characters is still created as a link, so the driver lookup has to
        // handle it.
        addTty("ttyLong", std::string(1100, 'x').c_str());
        const fs::path dir = classDir() / "ttyDir";
        fs::create_directories(dir / "device");
        // Here device is a real directory holding a driver link, so only the link form of device
        // can give a driver name.
        fs::create_symlink("../../../bus/usb/drivers/cdc_acm", dir / "device" / "driver");
    }

    fs::path root() const { return m_tree.path(); }
    fs::path classDir() const { return m_tree.path() / "sys" / "class" / "tty"; }
    // Only the path is built. No node is created under dev, so the enumerator has to list adapters
    // by name without opening them.
    std::string dev(const std::string &name) const { return (m_tree.path() / "dev" / name).string(); }

private:
    // driver: null for no device link, empty for a device without a driver link.
    void addTty(const std::string &name, const char *driver)
    {
        fs::create_directories(classDir() / name);
        if (driver == nullptr)
            return;
        // The device link is absolute and points into the fake tree. The driver link stays
        // relative, as given, and resolves against the device directory.
        const fs::path device = m_tree.path() / "sys" / "devices" / name;
        fs::create_directories(device);
        fs::create_symlink(device, classDir() / name / "device");
        if (*driver != '\0')
            fs::create_symlink(driver, device / "driver");
    }

    TempTree m_tree;
};

// Points the enumerator at a tree for one scope.
class RootOverride
{
public:
    // A null root in the destructor restores the enumerator's default, so a later test is not left
    // pointed at a deleted tree.
    explicit RootOverride(const fs::path &root) { SerialComm_Inner_SetRoot(root.c_str()); }
    ~RootOverride() { SerialComm_Inner_SetRoot(nullptr); }
};

// The buffer holds NUL-terminated paths followed by one more NUL, and the loop stops at the first
// empty string. For example, "a\0b\0\0" gives {"a", "b"}.
std::vector<std::string> splitPaths(const std::string &buffer)
{
    std::vector<std::string> paths;
    size_t at = 0;
    while (at < buffer.size() && buffer[at] != '\0') {
        const size_t end = buffer.find('\0', at);
        paths.push_back(buffer.substr(at, end - at));
        at = end + 1;
    }
    return paths;
}

} // namespace

TEST(SerialCommEnum, DriverNamesComeFromTheDeviceLink)
{
    FakeSysfs sysfs;
    struct Case {
        const char *tty;
        const char *driver;
    };
    // The driver name is the last part of the device's driver link target. Every entry without a
    // usable device link or driver link gives an empty string.
    const Case cases[] = {
        {"ttyUSB0", "ftdi_sio"}, {"ttyACM0", "cdc_acm"}, {"ttyS0", "serial8250"}, {"tty0", ""},
        {"ttyNoDrv", ""},        {"ttyDir", ""},        {"ttyLong", ""},         {"missing", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(get_driver((sysfs.classDir() / c.tty).string()), c.driver) << c.tty;
}

TEST(SerialCommEnum, ListsAdaptersAndDropsWhatIsNoPort)
{
    FakeSysfs sysfs;
    RootOverride root(sysfs.root());

    uint64_t length = 0;
    uint64_t count = 0;
    // With a null buffer, the call only reports the length and count needed, and still returns OK.
    ASSERT_EQ(SerialComm_EnumDevice_Ex(nullptr, nullptr, &length, &count), kOk);
    const std::vector<std::string> expected = {sysfs.dev("ttyACM0"), sysfs.dev("ttyUSB0")};
    EXPECT_EQ(count, 2u);
    // Each path takes its own NUL and the list ends with one more. For two paths of 30 characters,
    // that is 30 + 1 + 30 + 1 + 1 = 63.
    EXPECT_EQ(length, expected[0].size() + expected[1].size() + 3);

    // Too small by one: the length needed and the count, and BUFFER_TOO_SMALL.
    std::string buffer(length, '\x7F');
    uint64_t small = length - 1;
    // A buffer one byte short is refused, and the needed length and the count are still written
    // back.
    EXPECT_EQ(SerialComm_EnumDevice_Ex(nullptr, buffer.data(), &small, &count),
              toU32(DevRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(small, length);
    EXPECT_EQ(count, 2u);

    uint64_t room = buffer.size();
    ASSERT_EQ(SerialComm_EnumDevice_Ex(nullptr, buffer.data(), &room, &count), kOk);
    EXPECT_EQ(room, length);
    // The last two bytes are both NUL: one ends the final path and one ends the list.
    EXPECT_EQ(buffer.back(), '\0');
    EXPECT_EQ(buffer[buffer.size() - 2], '\0');
    std::vector<std::string> paths = splitPaths(buffer);
    std::sort(paths.begin(), paths.end()); // the directory's own order is kept, whatever it is
    EXPECT_EQ(paths, expected);

    // A missing length or count pointer is refused even when a buffer is given.
    EXPECT_EQ(SerialComm_EnumDevice_Ex(nullptr, buffer.data(), nullptr, &count), toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(SerialComm_EnumDevice_Ex(nullptr, buffer.data(), &room, nullptr), toU32(DevRet::ARGUMENTBAD));
}

TEST(SerialCommEnum, NoPortIsALoneNul)
{
    TempTree empty;
    fs::create_directories(empty.path() / "sys" / "class" / "tty");
    // The second tree has no sys directory, so the enumerator's directory scan fails outright.
    TempTree missing; // no sysfs at all: reported on standard error, then an empty list
    for (const fs::path &root : {empty.path(), missing.path()}) {
        RootOverride override(root);
        testing::internal::CaptureStderr();
        char buffer[4] = {'x', 'x', 'x', 'x'};
        uint64_t length = sizeof buffer;
        // The count starts at 9, so the check below proves the call resets it to 0.
        uint64_t count = 9;
        EXPECT_EQ(SerialComm_EnumDevice_Ex(nullptr, buffer, &length, &count), kOk);
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(buffer[0], '\0');
        // Only the single NUL is written. The byte after it keeps its old value.
        EXPECT_EQ(buffer[1], 'x');
        length = 0;
        // A zero length cannot hold even the lone NUL, so the call is refused and the needed
        // length, 1, is written back.
        EXPECT_EQ(SerialComm_EnumDevice_Ex(nullptr, buffer, &length, &count),
                  toU32(DevRet::BUFFER_TOO_SMALL));
        EXPECT_EQ(length, 1u);
        const std::string err = testing::internal::GetCapturedStderr();
        // Only the missing tree writes a message, and it begins with "scandir". An empty but
        // present class directory stays silent.
        EXPECT_EQ(err.rfind("scandir", 0) == 0, root == missing.path()) << err;
    }
}

TEST(SerialCommEnum, TheRegistryListsTheSerialRowsPortsUnderDeviceType20)
{
    FakeSysfs sysfs;
    RootOverride root(sysfs.root());
    uint64_t count = 0;
    // The registry uses the same two calls: first the count, then the elements into a buffer of
    // that size.
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &count), 0u);
    std::vector<_deviceEnumElement> elements(count);
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count), 0u);
    std::vector<std::string> serial;
    // Only type-20 rows are kept. Whatever other transports list alongside them is not compared.
    for (const _deviceEnumElement &e : elements)
        if (e.type == 20)
            serial.emplace_back(e.path);
    std::sort(serial.begin(), serial.end());
    EXPECT_EQ(serial, (std::vector<std::string>{sysfs.dev("ttyACM0"), sysfs.dev("ttyUSB0")}));
}
