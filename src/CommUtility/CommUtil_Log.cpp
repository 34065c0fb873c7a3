#include "CommUtil_Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "CommUtil_Ret.h"

namespace
{

constexpr const char *kDefaultIdentity = "vorquell";

void syslogSink(const char *identity, int priority, const char *line)
{
    // The log is opened and closed around every message so that no logger
    // state outlives a call and the identity may change from call to call.
    openlog(identity, LOG_CONS | LOG_PID, LOG_SYSLOG);
    syslog(priority, "%s", line);
    closelog();
}

std::atomic<CommUtilLogSink> g_sink{syslogSink};

struct StderrLevel {
    const char *name;
    int priority;
};
constexpr StderrLevel kStderrLevels[] = {{"error", LOG_ERR},
                                         {"warning", LOG_WARNING},
                                         {"notice", LOG_NOTICE},
                                         {"info", LOG_INFO},
                                         {"debug", LOG_DEBUG}};

const char *priorityName(int priority)
{
    if (priority <= LOG_ERR)
        return "error";
    for (const StderrLevel &l : kStderrLevels)
        if (l.priority == priority)
            return l.name;
    return "debug";
}

// The copy to standard error that a host program asked for: one write per
// line, so lines of several threads do not interleave.
void copyToStderr(const char *identity, int priority, const char *line)
{
    const char *wanted = secure_getenv(kCommUtilLogStderrVariable);
    if (wanted == nullptr)
        return;
    int threshold = -1;
    for (const StderrLevel &l : kStderrLevels)
        if (std::strcmp(wanted, l.name) == 0)
            threshold = l.priority;
    if (priority > threshold)
        return;
    const char *level = priorityName(priority);
    const size_t n = std::strlen(identity) + std::strlen(level) + std::strlen(line) + 6;
    char *text = static_cast<char *>(std::malloc(n));
    if (text == nullptr)
        return;
    const int length = std::snprintf(text, n, "%s: %s: %s\n", identity, level, line);
    if (length > 0)
        (void)!::write(STDERR_FILENO, text,
                       static_cast<size_t>(length) < n ? static_cast<size_t>(length) : n - 1);
    std::free(text);
}

// The message block: allocated per call so that no state is shared between
// threads; malloc so an exhausted heap is a return code, not an exception.
// Of the message's own size, kCommUtilLogBlockSize at most (where a message
// is cut): a block of that size for every line would be a fresh mapping of
// memory per line under some allocators.
struct Block {
    explicit Block(size_t wanted)
        : size(wanted == 0                      ? 1
               : wanted < kCommUtilLogBlockSize ? wanted
                                                : kCommUtilLogBlockSize),
          p(static_cast<char *>(std::malloc(size)))
    {
    }
    ~Block() { std::free(p); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    size_t size;
    char *p;
};

// Bytes a formatted text takes with its NUL (1 when it cannot be formatted).
size_t formattedSize(int length)
{
    return length < 0 ? 1 : static_cast<size_t>(length) + 1;
}

// Returns false when the line cannot be built (no memory); nothing is logged then.
bool emit(const char *identity, uint32_t level, const char *file, const char *function, int line,
          const char *message)
{
    // The caller's text is a value of the fixed format, never a format itself.
    const char *f = file ? file : "";
    const char *fn = function ? function : "";
    int n = std::snprintf(nullptr, 0, "%s:%d:%s: %s", f, line, fn, message);
    if (n < 0)
        return true;
    // malloc, not std::string: these functions have C linkage and must report
    // an exhausted heap as a code rather than throw through their callers.
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr)
        return false;
    std::snprintf(text, static_cast<size_t>(n) + 1, "%s:%d:%s: %s", f, line, fn, message);
    const char *who = identity ? identity : kDefaultIdentity;
    const int priority = CommUtil_LogPriority(level);
    g_sink.load()(who, priority, text);
    // A person reads the message itself; the source position is in syslog.
    copyToStderr(who, priority, message);
    std::free(text);
    return true;
}

} // namespace

int CommUtil_LogPriority(uint32_t level)
{
    static constexpr int kPriorities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_DEBUG, LOG_DEBUG};
    return level < sizeof(kPriorities) / sizeof(kPriorities[0]) ? kPriorities[level] : LOG_DEBUG;
}

CommUtilLogSink CommUtil_SetLogSink(CommUtilLogSink sink)
{
    return g_sink.exchange(sink ? sink : syslogSink);
}

extern "C" uint32_t CommUtil_RecLog(const char *identity, uint32_t level, const char *file,
                                    const char *function, int line, const char *format, ...)
{
    size_t wanted = 1;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        wanted = formattedSize(std::vsnprintf(nullptr, 0, format, args));
        va_end(args);
    }
    Block block(wanted);
    if (block.p == nullptr)
        return toU32(UtilRet::HOST_MEMORY);
    block.p[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // vsnprintf cuts an over-long message at the block's end.
        std::vsnprintf(block.p, block.size, format, args);
        va_end(args);
    }
    return emit(identity, level, file, function, line, block.p) ? toU32(UtilRet::OK)
                                                                : toU32(UtilRet::HOST_MEMORY);
}

extern "C" uint32_t CommUtil_RecData(const char *identity, uint32_t level, const char *file,
                                     const char *function, int line, const char *title,
                                     const unsigned char *data, size_t length)
{
    const char *shownTitle = title ? title : "";
    const size_t headerSize = formattedSize(
        std::snprintf(nullptr, 0, "DATA[ %s ] length [ %zd ]: ", shownTitle, static_cast<ssize_t>(length)));
    // Room for the header, two digits per byte and the NUL (the block's
    // limit cuts the digits).
    const size_t digits = data == nullptr                  ? 0
                          : length < kCommUtilLogBlockSize ? 2 * length
                                                           : kCommUtilLogBlockSize;
    Block block(headerSize + digits);
    if (block.p == nullptr)
        return toU32(UtilRet::HOST_MEMORY);
    int header = std::snprintf(block.p, block.size, "DATA[ %s ] length [ %zd ]: ", shownTitle,
                               static_cast<ssize_t>(length));
    if (header < 0)
        header = 0;
    size_t used = static_cast<size_t>(header) < block.size ? static_cast<size_t>(header) : block.size - 1;
    // Only as many bytes as fit before the NUL; the header still tells the
    // true length.
    size_t room = (block.size - 1 - used) / 2;
    size_t shown = data ? (length < room ? length : room) : 0;
    static constexpr char kHex[] = "0123456789abcdef";
    char *out = block.p + used;
    for (size_t i = 0; i < shown; ++i) {
        *out++ = kHex[data[i] >> 4];
        *out++ = kHex[data[i] & 0x0F];
    }
    *out = '\0';
    return emit(identity, level, file, function, line, block.p) ? toU32(UtilRet::OK)
                                                                : toU32(UtilRet::HOST_MEMORY);
}
