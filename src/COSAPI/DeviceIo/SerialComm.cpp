/*
 * Lists, opens and drives serial ports behind the device layer's function table. Enumeration scans
 * the tty class directory under an optional test root and keeps entries that have a driver link,
 * probing legacy-UART entries for real hardware. Connect resolves the path, opens the node
 * non-blocking and applies raw line settings taken from the context. It also creates a named lock
 * shared by every name of that node. SendCmd holds that lock while it either writes the request or
 * reads exactly the asked length, within a timeout the context gives or the rate implies.
 */
#include "SerialComm.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "CommMutex.h"
#include "CommMutexGuard.h"
#include "CommUtil_Helper.h"

namespace
{

// SendCmd compares the context's direction with these two values; any other direction is rejected
// as ARGUMENTBAD.
constexpr uint32_t kDirectionWrite = 1;
constexpr uint32_t kDirectionRead = 2;
// Prefixed to the resolved node path to name the port's lock.
constexpr const char *kLockPrefix = "SerialComm_Lock_";
// Compared with the last component of a tty's driver link, as get_driver returns it.
constexpr const char *kLegacyUartDriver = "serial8250";
// Size of the readlink buffer. get_driver treats a target of 1024 bytes or more as unreadable.
constexpr size_t kDriverLinkSize = 1024;
// Used when a requested rate is not in kRates, and by the timeout estimate when the port has no
// rate recorded.
constexpr uint32_t kFallbackRate = 9600;
// Default transfer timeout: length x kBitsPerByteBudget / rate seconds, plus
// kTimeoutMarginSeconds.
constexpr uint64_t kBitsPerByteBudget = 20;
// For example, 100 bytes at 9600 give 100 × 20 / 9600 = 0 in integer division, plus 5, so 5 s or
// 5000 ms. 1024 bytes at 2400 give 20480 / 2400 = 8, plus 5, so 13000 ms.
constexpr uint64_t kTimeoutMarginSeconds = 5;
// Opens the resolved port node only, never a link put in its place, and
// keeps it out of programs this process starts.
constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Pairs a numeric rate with the termios speed constant that selects it.
struct RateRow {
    uint32_t rate;
    speed_t speed;
};
// Only these rates can be applied. Any other request is mapped to the 9600 row.
constexpr RateRow kRates[] = {
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Returns the row for an exact match, else the 9600 row. For example, 14400 has no row, so the
// 9600 row is returned.
const RateRow &rateRow(uint32_t rate)
{
    for (const RateRow &row : kRates)
        if (row.rate == rate)
            return row;
    for (const RateRow &row : kRates)
        if (row.rate == kFallbackRate)
            return row;
    return kRates[0]; // not reached: the fallback is in the table
}

// The enumerator's file-system root: empty for the system's own.
std::string g_root;

// With root "/tmp/t" this gives "/tmp/t/sys/class/tty/". With the empty default it gives
// "/sys/class/tty/".
std::string ttyClassDir()
{
    return g_root + "/sys/class/tty/";
}

std::string devDir()
{
    return g_root + "/dev/";
}

// A legacy-UART node is listed only when its driver reports a port type:
// the 8250 driver registers ttys for every possible port, present or not.
bool legacyUartPresent(const std::string &path)
{
    // The non-blocking flag in kOpenFlags keeps the open from waiting on the line. A node that
    // fails to open counts as absent.
    const int fd = open(path.c_str(), kOpenFlags);
    if (fd < 0)
        return false;
    serial_struct info{};
    // A failed ioctl counts as absent, as does a port whose type is PORT_UNKNOWN.
    const bool present = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    close(fd);
    return present;
}

// Entry names of a directory in the order it lists them, unsorted; a
// directory that cannot be listed is reported and counts as empty.
std::vector<std::string> listNames(const std::string &dir)
{
    dirent **entries = nullptr;
    // No filter and no comparator are passed, so every entry comes back, including "." and "..",
    // in directory order.
    const int n = scandir(dir.c_str(), &entries, nullptr, nullptr);
    if (n < 0) {
        perror("scandir");
        return {};
    }
    std::vector<std::string> names;
    bool complete = true;
    // Names are copied out before scandir's entries are freed. On allocation failure the entries
    // are still freed, and then bad_alloc is rethrown for SerialComm_Inner_EnumDevice to turn into
    // HOST_MEMORY.
    try {
        names.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            names.emplace_back(entries[i]->d_name);
    } catch (const std::bad_alloc &) {
        complete = false;
    }
    for (int i = 0; i < n; ++i)
        free(entries[i]);
    free(entries);
    if (!complete)
        throw std::bad_alloc();
    return names;
}

// Ports on drivers other than the legacy UART come first, in reverse directory order. They are
// followed by the legacy-UART nodes that answer the probe, also in reverse order. Only those
// legacy nodes are opened during enumeration.
std::vector<std::string> listPorts()
{
    const std::string classDir = ttyClassDir();
    const std::vector<std::string> names = listNames(classDir);
    std::vector<std::string> ports;
    std::vector<std::string> legacy;
    // Visited from the last listed to the first.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (*name == "." || *name == "..")
            continue;
        // For example, the entry ttyS0 is looked up as "<classDir>ttyS0", and get_driver then
        // reads its device/driver link.
        const std::string driver = get_driver(classDir + *name);
        if (driver.empty())
            continue; // virtual consoles, pseudo-terminals
        (driver == kLegacyUartDriver ? legacy : ports).push_back(devDir() + *name);
    }
    for (const std::string &candidate : legacy)
        if (legacyUartPresent(candidate))
            ports.push_back(candidate);
    return ports;
}

// Both transfer loops compare the result with their millisecond timeout. A clock that went
// backwards yields 0, so the wait restarts rather than ending at once.
uint64_t elapsedSince(uint64_t start)
{
    const uint64_t now = CommUtil_GetTickCount();
    return now >= start ? now - start : 0; // the clock was set back: count from now
}

// poll takes an int; a longer remaining time is clamped, and the loops simply poll again.
int pollSlice(uint64_t remainingMs)
{
    return remainingMs > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(remainingMs);
}

// The reply staging block may hold template or key bytes.
struct WipedBlock {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size;
    ~WipedBlock()
    {
        if (bytes)
            explicit_bzero(bytes.get(), size);
    }
};

// Resets each field after releasing it, so a second call does nothing. It serves both a failed
// Connect and DisConnect.
void closePort(SerialComm_Port *port)
{
    if (port->fd != -1) {
        close(port->fd);
        port->fd = -1;
    }
    if (port->lock != nullptr) {
        CommMutex::getInstance()->destroy(port->lock);
        port->lock = nullptr;
    }
}

} // namespace

// Returns the driver's name, or an empty string when the tty has no device link or the driver link
// cannot be read. For example, a target "../../drivers/serial8250" gives "serial8250"; a target
// with no slash is returned whole.
std::string get_driver(const std::string &sysfsPath)
{
    const std::string device = sysfsPath + "/device";
    struct stat st;
    if (lstat(device.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::string();
    char target[kDriverLinkSize];
    const ssize_t n = readlink((device + "/driver").c_str(), target, sizeof target);
    // A target that fills the buffer may have been cut short: its last
    // component would be a wrong name, so it counts as unreadable.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
        return std::string();
    const std::string link(target, static_cast<size_t>(n));
    const size_t slash = link.find_last_of('/');
    return slash == std::string::npos ? link : link.substr(slash + 1);
}

// A null root means the system's own file system. Trailing slashes are stripped so the fixed paths
// join with one slash; for example, "/tmp/t/" becomes "/tmp/t", and "/" becomes empty.
extern "C" void SerialComm_Inner_SetRoot(const char *root)
{
    g_root = root != nullptr ? root : "";
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
}

// Size-query contract: *length is always set to the bytes needed and *count to the number of
// ports, even when the buffer is null or too small. For example, "/dev/ttyS0" and "/dev/ttyUSB0"
// need 11 + 13 + 1 = 25 bytes. With no ports, 1 byte is needed and the buffer receives a single
// NUL.
extern "C" uint32_t SerialComm_Inner_EnumDevice(char *buffer, uint64_t *length, uint64_t *count)
{
    if (length == nullptr || count == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    std::vector<std::string> ports;
    try {
        ports = listPorts();
    } catch (const std::bad_alloc &) {
        return toU32(DevRet::HOST_MEMORY);
    }

    uint64_t total = 1; // the closing NUL
    for (const std::string &p : ports)
        total += p.size() + 1;
    // *length is both input and output, so the capacity is read before it is overwritten.
    const uint64_t capacity = *length;
    *length = total;
    *count = ports.size();
    if (buffer == nullptr)
        return toU32(DevRet::OK);
    if (capacity < total)
        return toU32(DevRet::BUFFER_TOO_SMALL);
    char *at = buffer;
    for (const std::string &p : ports) {
        std::memcpy(at, p.c_str(), p.size() + 1);
        at += p.size() + 1;
    }
    *at = '\0';
    return toU32(DevRet::OK);
}

extern "C" uint32_t SerialComm_EnumDevice_Ex(const _cosDeviceContext *, char *buffer, uint64_t *length,
                                             uint64_t *count)
{
    return SerialComm_Inner_EnumDevice(buffer, length, count);
}

// Reports the rate that will actually be applied; for example, 14400 yields 9600.
uint32_t SerialComm_Inner_SelectSpeed(uint32_t rate)
{
    return rateRow(rate).rate;
}

// A context with timeoutGiven set supplies the timeout as is. Otherwise the timeout is estimated
// from the port's recorded rate, or from 9600 when none is recorded.
uint64_t SerialComm_Inner_Timeout(const SerialComm_Port *port, const _deviceContext *context, uint64_t length)
{
    if (context != nullptr && context->timeoutGiven != 0)
        return context->timeout;
    const uint64_t rate = port != nullptr && port->baudRate != 0 ? port->baudRate : kFallbackRate;
    return (length * kBitsPerByteBudget / rate + kTimeoutMarginSeconds) * 1000;
}

uint32_t SerialComm_Inner_MakeTermios(const SerialComm_LineSettings *settings, termios *out)
{
    if (settings == nullptr || out == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    termios &t = *out;
    t = termios{};
    // The result is built from zero and then made raw, so no setting of the port's current state
    // carries over.
    cfmakeraw(&t);
    const speed_t speed = rateRow(settings->baudRate).speed;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0)
        return toU32(DevRet::UNKOWN);

    // flowControl 1 selects RTS/CTS, 2 selects XON/XOFF in both directions, and any other value
    // selects none. Every choice sets CLOCAL and CREAD.
    switch (settings->flowControl) {
    case 1:
        t.c_cflag |= CRTSCTS | CLOCAL | CREAD;
        break;
    case 2:
        t.c_cflag |= CLOCAL | CREAD;
        t.c_iflag |= IXON | IXOFF | IXANY;
        break;
    default:
        t.c_cflag &= ~CRTSCTS;
        t.c_cflag |= CLOCAL | CREAD;
        break;
    }

    // dataBits 0, 1 and 2 select 5, 6 and 7 bits; any other value selects 8.
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7};
    t.c_cflag &= ~CSIZE;
    t.c_cflag |= settings->dataBits < 3 ? kSizes[settings->dataBits] : CS8;

    // parity 1 is odd, 2 is even, and any other value is none.
    switch (settings->parity) {
    case 1:
        t.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        t.c_cflag |= PARENB;
        t.c_cflag &= ~PARODD;
        break;
    default:
        t.c_cflag &= ~(PARENB | PARODD);
        break;
    }

    // stopBits 1 selects two stop bits; any other value selects one.
    if (settings->stopBits == 1)
        t.c_cflag |= CSTOPB;
    else
        t.c_cflag &= ~CSTOPB;

    t.c_oflag &= ~OPOST;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 1;

    return toU32(DevRet::OK);
}

uint32_t SerialComm_Inner_SetPort(SerialComm_Port *port, const SerialComm_LineSettings *settings)
{
    if (port == nullptr || settings == nullptr || port->fd < 0)
        return toU32(DevRet::ARGUMENTBAD);
    // Only a terminal has settings to read.
    termios current{};
    // The fetched settings are not used: a failure here only shows that the descriptor is not a
    // terminal.
    if (tcgetattr(port->fd, &current) != 0)
        return toU32(DevRet::UNKOWN);

    termios t{};
    if (SerialComm_Inner_MakeTermios(settings, &t) != 0)
        return toU32(DevRet::UNKOWN);

    // Input already queued under the old settings is discarded before the new ones take effect.
    // The rate is recorded only after both calls succeed.
    if (tcflush(port->fd, TCIFLUSH) != 0 || tcsetattr(port->fd, TCSANOW, &t) != 0)
        return toU32(DevRet::UNKOWN);
    port->baudRate = settings->baudRate;
    return toU32(DevRet::OK);
}

// *handle is cleared before any check, so every failure leaves the caller with a null handle.
extern "C" uint32_t SerialComm_Connect_Ex(const char *path, const _cosDeviceContext *context, void **handle)
{
    if (handle != nullptr)
        *handle = nullptr;
    if (path == nullptr || handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // The length is checked on the given path and again on the resolved one, which a link can make
    // longer.
    if (strnlen(path, DEVICEIO_MAX_PATH_LENGTH + 1) > DEVICEIO_MAX_PATH_LENGTH)
        return toU32(DevRet::DEVNAME_TOO_LONG);

    SerialComm_LineSettings settings = kSerialCommDefaultSettings;
    if (context != nullptr)
        settings = {context->baudRate, context->flowControl, context->dataBits, context->parity,
                    context->stopBits};

    std::unique_ptr<SerialComm_Port> port(new (std::nothrow) SerialComm_Port());
    if (!port)
        return toU32(DevRet::HOST_MEMORY);
    // The stable names udev makes (/dev/serial/by-id/..., by-path/...) are
    // links: the name is resolved once, and the node it names is opened
    // without following a link put there since.
    const std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
    // EACCES maps to PERMISSION_INVALID. Any other failure, such as a missing path, maps to
    // CONNECT_FAIL.
    if (!resolved)
        return toU32(errno == EACCES ? DevRet::PERMISSION_INVALID : DevRet::CONNECT_FAIL);
    if (strnlen(resolved.get(), DEVICEIO_MAX_PATH_LENGTH + 1) > DEVICEIO_MAX_PATH_LENGTH)
        return toU32(DevRet::DEVNAME_TOO_LONG);
    port->fd = open(resolved.get(), kOpenFlags);
    if (port->fd < 0)
        return toU32(errno == EACCES ? DevRet::PERMISSION_INVALID : DevRet::CONNECT_FAIL);

    // Only a character device that is a terminal is a port: a file, a pipe or
    // a socket put in the path's place is not written to.
    struct stat st;
    // rc collects the first failure so that a single cleanup path follows. A node that is not a
    // character device gives CONNECT_FAIL; one that is not a terminal, or rejects the settings,
    // gives LIB3RD_INIT_FAIL.
    DevRet rc = DevRet::OK;
    if (fstat(port->fd, &st) != 0 || !S_ISCHR(st.st_mode))
        rc = DevRet::CONNECT_FAIL;
    else if (!isatty(port->fd) || SerialComm_Inner_SetPort(port.get(), &settings) != 0)
        rc = DevRet::LIB3RD_INIT_FAIL;
    if (rc == DevRet::OK) {
        // Every name of one port shares its lock.
        const std::string name = std::string(kLockPrefix) + resolved.get();
        // The name comes from the resolved path. For example, "/dev/ttyUSB0" and any link
        // resolving to it both use "SerialComm_Lock_/dev/ttyUSB0".
        const UtilRet made = CommMutex::getInstance()->create(name.c_str(), &port->lock);
        if (made != UtilRet::OK) {
            port->lock = nullptr;
            rc = DEVComm_ConvertRet(made);
        }
    }
    // closePort releases the descriptor and any lock, and the unique_ptr then frees the port
    // itself.
    if (rc != DevRet::OK) {
        closePort(port.get());
        return toU32(rc);
    }
    *handle = port.release();
    return toU32(DevRet::OK);
}

extern "C" uint32_t SerialComm_DisConnect_Ex(void *handle, const _cosDeviceContext *)
{
    // The handle must come from SerialComm_Connect_Ex. No lock is taken here.
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    auto *port = static_cast<SerialComm_Port *>(handle);
    closePort(port);
    delete port;
    return toU32(DevRet::OK);
}

// Writes all `length` bytes, resuming after partial writes. When the line takes nothing, it waits
// for room with poll. The timeout counts from the first write and is checked only when a write
// makes no progress. Lengths above kSerialCommMaxTransfer are refused as BUFFER_TOO_SMALL.
uint32_t SerialComm_Inner_Output(SerialComm_Port *port, const _deviceContext *context, const uint8_t *data,
                                 uint64_t length)
{
    if (port == nullptr || data == nullptr || length == 0)
        return toU32(DevRet::ARGUMENTBAD);
    if (length > kSerialCommMaxTransfer)
        return toU32(DevRet::BUFFER_TOO_SMALL);

    const uint64_t timeout = SerialComm_Inner_Timeout(port, context, length);
    const uint64_t start = CommUtil_GetTickCount();
    uint64_t sent = 0;
    while (sent < length) {
        const ssize_t n = write(port->fd, data + sent, length - sent);
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return toU32(DevRet::COMMUNICATE_FAIL);
        // The line takes no more for now: wait for room, within the timeout.
        const uint64_t elapsed = elapsedSince(start);
        if (elapsed >= timeout) {
            errno = ETIMEDOUT;
            return toU32(DevRet::TIMEOUT);
        }
        pollfd p{port->fd, POLLOUT, 0};
        const int r = poll(&p, 1, pollSlice(timeout - elapsed));
        // A poll that times out or is interrupted loops back to write again; the elapsed check
        // then ends the transfer.
        if (r < 0 && errno != EINTR && errno != EAGAIN)
            return toU32(DevRet::COMMUNICATE_FAIL);
        // Error flags without POLLOUT mean the line can take nothing more.
        if (r > 0 && (p.revents & POLLOUT) == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return toU32(DevRet::COMMUNICATE_FAIL);
    }
    return toU32(DevRet::OK);
}

// Reads exactly `length` bytes into a staging block and copies them to the caller only once all
// have arrived. On timeout or failure the caller's buffer is left untouched and the partial bytes
// are wiped.
uint32_t SerialComm_Inner_Input(SerialComm_Port *port, const _deviceContext *context, uint8_t *buffer,
                                uint64_t length)
{
    if (port == nullptr || buffer == nullptr || length == 0)
        return toU32(DevRet::ARGUMENTBAD);
    if (length > kSerialCommMaxTransfer)
        return toU32(DevRet::BUFFER_TOO_SMALL);
    WipedBlock staging{std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[length]), length};
    if (!staging.bytes)
        return toU32(DevRet::HOST_MEMORY);

    const uint64_t timeout = SerialComm_Inner_Timeout(port, context, length);
    const uint64_t start = CommUtil_GetTickCount();
    uint64_t got = 0;
    while (got < length) {
        const uint64_t elapsed = elapsedSince(start);
        if (elapsed >= timeout) {
            errno = ETIMEDOUT;
            return toU32(DevRet::TIMEOUT);
        }
        pollfd p{port->fd, POLLIN, 0};
        const int r = poll(&p, 1, pollSlice(timeout - elapsed));
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return toU32(DevRet::COMMUNICATE_FAIL);
        }
        if (r == 0)
            continue; // the time check above ends the read
        // Woken without readable data: error flags end the read; otherwise the loop polls again.
        if ((p.revents & POLLIN) == 0) {
            // Hung up or failed with nothing left to read: no byte will come.
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return toU32(DevRet::COMMUNICATE_FAIL);
            continue;
        }
        const ssize_t n = read(port->fd, staging.bytes.get() + got, length - got);
        if (n > 0) {
            got += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0)
            return toU32(DevRet::COMMUNICATE_FAIL); // end of file: the line was hung up
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return toU32(DevRet::COMMUNICATE_FAIL);
    }
    std::memcpy(buffer, staging.bytes.get(), length);
    return toU32(DevRet::OK);
}

// The port's lock is taken before the context is checked, so every transfer on that node is
// serialized. Direction 1 writes the request. Direction 2 reads exactly *replyLength bytes, and
// *replyLength is not changed afterwards.
extern "C" uint32_t SerialComm_SendCmd_Ex(void *handle, const _deviceContext *context, const uint8_t *request,
                                          uint64_t requestLength, uint8_t *reply, uint64_t *replyLength)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    auto *port = static_cast<SerialComm_Port *>(handle);
    CommMutexGuard guard(port->lock);
    if (guard.result() != UtilRet::OK)
        return toU32(DEVComm_ConvertRet(guard.result()));
    if (context == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    if (context->direction == kDirectionWrite)
        return SerialComm_Inner_Output(port, context, request, requestLength);
    if (context->direction == kDirectionRead) {
        if (reply == nullptr || replyLength == nullptr)
            return toU32(DevRet::ARGUMENTBAD);
        return SerialComm_Inner_Input(port, context, reply, *replyLength);
    }
    return toU32(DevRet::ARGUMENTBAD);
}

// Does nothing and always reports OK.
extern "C" uint32_t SerialComm_Reset_Ex(void *, const _deviceContext *, uint8_t *, uint64_t *)
{
    return toU32(DevRet::OK);
}

// Entries in the table's order: enumerate, connect, disconnect, send and reset, the same order as
// the mass-storage loader's list.
extern "C" const _deviceFuncList g_SerailComm_FuncList = {
    SerialComm_EnumDevice_Ex, SerialComm_Connect_Ex, SerialComm_DisConnect_Ex,
    SerialComm_SendCmd_Ex,    SerialComm_Reset_Ex,
};
