/*
 * Finds, opens and drives SCSI mass-storage devices through sysfs and the SCSI generic SG_IO
 * ioctl. Enumeration lists the HCTL-named entries of the SCSI devices directory in numeric order.
 * For each entry a validator checks the peripheral type and vendor, then follows the device's
 * block or generic entry to its major:minor numbers. It then overwrites the name with the matching
 * node path under the device directory, and the accepted paths are packed into a
 * double-NUL-terminated list. Connect opens a node and pairs it with a named mutex, SendCmd holds
 * that mutex for one SG_IO exchange, and DisConnect releases both.
 */
#include "MassStorage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <scsi/sg.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "CommMutex.h"
#include "CommMutexGuard.h"

namespace
{

// Default roots, used only while the matching seam field is null.
constexpr const char *kSysfsDevices = "/sys/bus/scsi/devices";
constexpr const char *kDevDirectory = "/dev";
constexpr const char *kLockPrefix = "MassStorage_Lock_";
// Values compared against context->direction in MassStorage_SendCmd_Ex; any other value is
// CALL_NOT_SUPPORTED.
constexpr uint32_t kDirectionSendOnly = 1;
constexpr uint32_t kDirectionReceiveOnly = 2;
// Size of the sense buffer handed to the kernel as mx_sb_len.
constexpr unsigned char kSenseLength = 32;
// Room for a name of the maximum path length plus its terminator; the validator rewrites a buffer
// of this size in place.
constexpr size_t kNameSize = DEVICEIO_MAX_PATH_LENGTH + 1;
// SCSI peripheral device types the disks come as.
constexpr long kTypeDisk = 0;
// Peripheral type 5; validate accepts only this and type 0.
constexpr long kTypeOptical = 5;

// ioctl is variadic, so this wrapper gives it the fixed signature the seam's function pointer
// uses.
int systemIoctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}

int systemLstat(const char *path, struct stat *st)
{
    return ::lstat(path, st);
}

// Read at each call by the helpers below, so a MassStorage_Inner_SetSeams call applies to the next
// lookup; all-null fields mean the system calls and default paths.
MassStorage_Seams g_seams;

const char *sysfsDevices()
{
    return g_seams.sysfsDevices != nullptr ? g_seams.sysfsDevices : kSysfsDevices;
}

const char *devDirectory()
{
    return g_seams.devDirectory != nullptr ? g_seams.devDirectory : kDevDirectory;
}

int doIoctl(int fd, unsigned long request, void *arg)
{
    return (g_seams.ioctlFn != nullptr ? g_seams.ioctlFn : systemIoctl)(fd, request, arg);
}

int doLstat(const char *path, struct stat *st)
{
    return (g_seams.lstatFn != nullptr ? g_seams.lstatFn : systemLstat)(path, st);
}

bool startsWith(const std::string &s, const char *prefix)
{
    // compare with the prefix's length: a string shorter than the prefix compares unequal and
    // yields false.
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// One directory entry as a scan sees it.
struct Entry {
    std::string name;
    unsigned char type; // DT_*
};

// Lists a directory in its own order, without "." and "..". The entry type
// comes from the listing, or from lstat where the file system gives none.
bool listDirectory(const std::string &dir, std::vector<Entry> &entries)
{
    // Fails only when the directory cannot be opened; entries are appended, so callers pass an
    // empty vector.
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    // push_back can throw bad_alloc; the handler closes the directory before rethrowing, and the
    // public entry points turn bad_alloc into HOST_MEMORY.
    try {
        while (const dirent *e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            unsigned char type = e->d_type;
            // Where lstat also fails the entry stays DT_UNKNOWN and is still listed, but
            // linkOrDirectory rejects it. This lstat is called directly, so the seam's lstatFn
            // does not reach it.
            if (type == DT_UNKNOWN) {
                struct stat st {
                };
                if (::lstat((dir + "/" + e->d_name).c_str(), &st) == 0)
                    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            entries.push_back({e->d_name, type});
        }
    } catch (...) {
        ::closedir(d);
        throw;
    }
    ::closedir(d);
    return true;
}

// The node entry picked in a device directory: kind 0 a block entry, 1 a
// generic, tape or changer entry, -1 none yet. Local to one validation.
struct ScanPick {
    std::string name;
    int kind = -1;
    unsigned char type = DT_UNKNOWN;
};

// Kind of a device directory's entry, or -1 when it names no node.
int nodeKind(const std::string &name)
{
    // Any name starting with "block" is kind 0, as in "block" or "block:sda".
    if (startsWith(name, "block"))
        return 0;
    if (startsWith(name, "scsi_changer") || name == "scsi_generic" || name == "tape" ||
        startsWith(name, "onstream_tape:os"))
        return 1;
    // Needs at least one character after the prefix and a trailing digit: "scsi_tape:st0" is kind
    // 1, "scsi_tape:st0a" is not.
    if (startsWith(name, "scsi_tape:st") && name.size() > std::strlen("scsi_tape:st") && name.back() >= '0' &&
        name.back() <= '9')
        return 1;
    return -1;
}

bool linkOrDirectory(const Entry &e)
{
    // Names starting with a dot are skipped along with every entry that is neither a link nor a
    // directory.
    return (e.type == DT_LNK || e.type == DT_DIR) && !e.name.empty() && e.name[0] != '.';
}

// Picks the node entry of a device directory: the first that qualifies, which
// a later one replaces only while the pick is the generic entry, so a disk is
// named by its block node whatever the directory order.
bool MassStorage_Inner_non_sg_scan(const std::string &dir, ScanPick &pick)
{
    std::vector<Entry> entries;
    if (!listDirectory(dir, entries))
        return false;
    for (const Entry &e : entries) {
        if (!linkOrDirectory(e))
            continue;
        const int kind = nodeKind(e.name);
        if (kind < 0)
            continue;
        // Listed as scsi_generic then block, the block entry replaces the generic pick; listed as
        // block then scsi_generic, block stays. Any later node entry, a tape one too, replaces a
        // scsi_generic pick. The pick must come in with kind -1.
        if (pick.kind == -1 || pick.name == "scsi_generic")
            pick = {e.name, kind, e.type};
    }
    return pick.kind != -1;
}

// First link or directory of `dir` (the node's own directory below "block").
bool MassStorage_Inner_first_sg_scan(const std::string &dir, std::string &first)
{
    std::vector<Entry> entries;
    if (!listDirectory(dir, entries))
        return false;
    for (const Entry &e : entries) {
        // Takes the first link or directory in listing order, with no sorting.
        if (linkOrDirectory(e)) {
            first = e.name;
            return true;
        }
    }
    return false;
}

// The canonical path of a node directory; a path that is no directory stands
// for its parent.
std::string canonicalNodeDirectory(const std::string &path)
{
    struct stat st {
    };
    // stat follows links, so a link to a directory counts as a directory. If realpath fails the
    // path is returned as given.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        char *resolved = ::realpath(path.c_str(), nullptr);
        if (resolved != nullptr) {
            std::string out(resolved);
            std::free(resolved);
            return out;
        }
        return path;
    }
    // Strips the last component, for example "a/b/c" gives "a/b"; a path with no slash is returned
    // unchanged.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

bool parseMajorMinor(const char *text, unsigned *major, unsigned *minor)
{
    char tail = 0;
    // The trailing %c makes any text after the numbers count as a third conversion: "8:0" gives 2
    // and passes, "8:0x" gives 3 and fails.
    return std::sscanf(text, "%u:%u%c", major, minor, &tail) == 2;
}

// The node under the device-node directory with the given numbers: block
// nodes for kind 0, character nodes for kind 1, links not followed. Among
// several, the latest modified wins (on a tie the one listed last).
uint32_t MassStorage_Inner_get_dev_node(unsigned major, unsigned minor, int kind, char *name, size_t size)
{
    // On failure name is left unchanged; on success it is overwritten with the node path.
    const std::string dir = devDirectory();
    std::vector<Entry> entries;
    if (!listDirectory(dir, entries))
        return toU32(DevRet::ENUM_FAIL);
    std::string best;
    struct timespec bestTime {
    };
    for (const Entry &e : entries) {
        const std::string path = dir + "/" + e.name;
        struct stat st {
        };
        // doLstat does not follow links, so a link in the device directory is never taken for a
        // node, and the seam's lstat applies.
        if (doLstat(path.c_str(), &st) != 0)
            continue;
        if (kind == 0 ? !S_ISBLK(st.st_mode) : !S_ISCHR(st.st_mode))
            continue;
        if (::major(st.st_rdev) != major || ::minor(st.st_rdev) != minor)
            continue;
        // bestTime starts at zero and the comparison uses >=, so among matches with equal times
        // the one listed last replaces the earlier one.
        const bool later = st.st_mtim.tv_sec > bestTime.tv_sec ||
                           (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec >= bestTime.tv_nsec);
        if (best.empty() || later) {
            best = path;
            bestTime = st.st_mtim;
        }
    }
    // A path that does not fit would name another node: leave the device out.
    if (best.empty() || best.size() >= size)
        return toU32(DevRet::ENUM_FAIL);
    std::memcpy(name, best.c_str(), best.size() + 1);
    return toU32(DevRet::OK);
}

bool readInteger(const std::string &path, long *value)
{
    // GetFileValue strips only the line ending, so trailing spaces survive and fail the check
    // below.
    char text[64];
    if (MassStorage_Inner_GetFileValue(path.c_str(), text, sizeof text) != 0)
        return false;
    char *end = nullptr;
    errno = 0;
    *value = std::strtol(text, &end, 10);
    // The whole text must be a decimal number: "0" gives 0 and succeeds, while "0 " or "" fails.
    return errno == 0 && end != text && *end == '\0';
}

uint32_t validate(char *name, size_t size, const char *const *vendors, size_t count)
{
    // name comes in as an entry of the SCSI devices directory, such as "0:0:0:0", and leaves as a
    // node path when the result is OK.
    const std::string device = std::string(sysfsDevices()) + "/" + name;

    long type = -1;
    if (!readInteger(device + "/type", &type) || (type != kTypeDisk && type != kTypeOptical))
        return toU32(DevRet::ENUM_FAIL);

    char vendor[256];
    if (MassStorage_Inner_GetFileValue((device + "/vendor").c_str(), vendor, sizeof vendor) != 0)
        return toU32(DevRet::ENUM_FAIL);
    // Strips trailing spaces, so a padded value such as "VRQL    " matches "VRQL". The match is
    // exact and case-sensitive, and with count 0 no vendor is accepted.
    for (size_t n = std::strlen(vendor); n > 0 && vendor[n - 1] == ' '; --n)
        vendor[n - 1] = '\0';
    bool accepted = false;
    for (size_t i = 0; i < count && !accepted; ++i)
        accepted = std::strcmp(vendor, vendors[i]) == 0;
    if (!accepted)
        return toU32(DevRet::ENUM_FAIL);

    ScanPick pick;
    if (!MassStorage_Inner_non_sg_scan(device, pick))
        return toU32(DevRet::ENUM_FAIL);
    std::string nodeDir = device + "/" + pick.name;
    // A directory pick, such as "block", holds the node's own directory one level down; its first
    // link or directory, in listing order, is used.
    if (pick.type == DT_DIR) {
        std::string first;
        if (!MassStorage_Inner_first_sg_scan(nodeDir, first))
            return toU32(DevRet::ENUM_FAIL);
        nodeDir += "/" + first;
    }
    // Resolves the node directory whose "dev" file holds the "major:minor" pair read next.
    nodeDir = canonicalNodeDirectory(nodeDir);

    char numbers[64];
    unsigned major = 0, minor = 0;
    if (MassStorage_Inner_GetFileValue((nodeDir + "/dev").c_str(), numbers, sizeof numbers) != 0 ||
        !parseMajorMinor(numbers, &major, &minor))
        return toU32(DevRet::ENUM_FAIL);
    return MassStorage_Inner_get_dev_node(major, minor, pick.kind, name, size);
}

// Names of the SCSI device directory that stand for devices ("H:C:T:L").
bool scsiDeviceName(const std::string &name)
{
    // A name must contain a colon. It is rejected if it contains "mt", "ot" or "gen" anywhere or
    // starts with "host" or "target": "0:0:0:0" passes, "host0" does not.
    return name.find(':') != std::string::npos && name.find("mt") == std::string::npos &&
           name.find("ot") == std::string::npos && name.find("gen") == std::string::npos &&
           !startsWith(name, "host") && !startsWith(name, "target");
}

uint32_t MassStorage_Inner_ScanDevice(const char *dir, MassStorage_Validator validator, char *buffer,
                                      uint64_t *length, uint64_t *count)
{
    // buffer may be null; the call then only reports the length and count needed.
    if (dir == nullptr || dir[0] == '\0' || validator == nullptr || length == nullptr || count == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    std::vector<Entry> entries;
    if (!listDirectory(dir, entries))
        return toU32(DevRet::ENUM_FAIL);
    std::vector<std::string> names;
    for (const Entry &e : entries)
        if (scsiDeviceName(e.name))
            names.push_back(e.name);
    // Sorted numerically by H:C:T:L, so "2:0:0:0" precedes "10:0:0:0". Names that do not parse
    // sort before all parsed ones, and the stable sort keeps their listing order.
    std::stable_sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return MassStorage_Inner_cmp_hctl(a.c_str(), b.c_str()) < 0;
    });

    const uint64_t capacity = *length;
    uint64_t used = 0;
    uint64_t found = 0;
    for (const std::string &n : names) {
        if (n.size() > DEVICEIO_MAX_PATH_LENGTH)
            continue;
        // A fresh zeroed copy for each name, because the validator overwrites it with the node
        // path.
        char work[kNameSize] = {};
        std::memcpy(work, n.c_str(), n.size() + 1);
        if (validator(work, sizeof work) != 0)
            continue;
        const uint64_t pathLength = std::strlen(work);
        // used grows for each accepted path even when nothing is copied, so *length always reports
        // the full size needed.
        used += pathLength + 1;
        // Copies only while at least one byte is left for the final terminator. Capacity 10 with
        // "/dev/sda" (8 characters) gives used 9; the path is copied, buffer[9] ends the list and
        // *length is 10. Capacity 9 copies nothing and returns BUFFER_TOO_SMALL with *length 10.
        if (buffer != nullptr && capacity > used)
            std::memcpy(buffer + used - pathLength - 1, work, pathLength + 1);
        ++found;
    }
    *length = used + 1;
    *count = found;
    if (buffer == nullptr)
        return toU32(DevRet::OK);
    // With nothing found, used is 0 and *length is 1; a buffer with room gets a single terminator,
    // while a non-null buffer of capacity 0 gets BUFFER_TOO_SMALL.
    if (capacity <= used)
        return toU32(DevRet::BUFFER_TOO_SMALL);
    buffer[used] = '\0';
    return toU32(DevRet::OK);
}

// Length of the command block a request starts with, checked against the
// request: ARGUMENTBAD for a block of 0 or more than 16 bytes (the kernel
// takes at most 16) or one the request does not hold.
DevRet commandBlockLength(const uint8_t *request, uint64_t requestLength, uint64_t *n)
{
    if (request == nullptr || requestLength == 0)
        return DevRet::ARGUMENTBAD;
    *n = request[0];
    if (*n == 0 || *n > kMassStorageMaxCdbLength || requestLength < 1 + *n)
        return DevRet::ARGUMENTBAD;
    return DevRet::OK;
}

// One SG_IO command. All failures are COMMUNICATE_FAIL: the request itself
// failed, the kernel flagged a check condition (also a timeout or a host
// error), or the SCSI status is not GOOD. *transferred receives the bytes the
// device actually moved: the length asked for less the residue.
DevRet MassStorage_Inner_SendCommand(int fd, const uint8_t *cdb, uint8_t cdbLength, bool toDevice,
                                     uint8_t *data, unsigned dataLength, unsigned timeout,
                                     uint64_t *transferred)
{
    // The command is copied into a zeroed block of the maximum size; the caller has already
    // bounded cdbLength through commandBlockLength.
    uint8_t block[kMassStorageMaxCdbLength] = {};
    std::memcpy(block, cdb, cdbLength);
    uint8_t sense[kSenseLength] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = toDevice ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    io.cmd_len = cdbLength;
    io.mx_sb_len = kSenseLength;
    io.sbp = sense;
    // Without data the transfer pointer stays null and the length 0, though the direction is still
    // set.
    if (data != nullptr && dataLength != 0) {
        io.dxferp = data;
        io.dxfer_len = dataLength;
    }
    io.cmdp = block;
    // sg_io_hdr takes the timeout in milliseconds.
    io.timeout = timeout;
    if (doIoctl(fd, SG_IO, &io) < 0)
        return DevRet::COMMUNICATE_FAIL;
    if ((io.info & SG_INFO_CHECK) != 0 || io.status != 0)
        return DevRet::COMMUNICATE_FAIL;
    // A negative residue counts as 0 and one above the requested length is clamped, so the
    // subtraction never wraps: 512 requested with residue 12 gives 500. On failure *transferred is
    // not written.
    const uint64_t residue =
        io.resid <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(io.resid), io.dxfer_len);
    *transferred = io.dxfer_len - residue;
    return DevRet::OK;
}

uint32_t enumerateWith(MassStorage_Validator validator, char *buffer, uint64_t *length, uint64_t *count)
{
    return MassStorage_Inner_EnumDevice_Ex(validator, buffer, length, count);
}

// N is deduced from the vendor array, so each validator passes its own list length.
template <size_t N> uint32_t validateFor(const char *const (&vendors)[N], char *name, size_t size)
{
    return MassStorage_Inner_IsValidDevice(name, size, vendors, N);
}

// Compared exactly, after trailing spaces are trimmed, with the sysfs vendor field; "Vrql" and
// "VRQL" are different entries.
constexpr const char *kCommonVendors[] = {"Drun", "VRQL", "Generic"};
constexpr const char *kMevuVendors[] = {"Initio", "Mevu"};
constexpr const char *kFelvoVendors[] = {"Vrql"};
constexpr const char *kVrqlVendors[] = {"VRQL"};
constexpr const char *kNuqVendors[] = {"NUQ"};

} // namespace

void MassStorage_Inner_SetSeams(const MassStorage_Seams *seams)
{
    // Copies the given set; null restores the defaults.
    g_seams = seams != nullptr ? *seams : MassStorage_Seams{};
}

extern "C" uint32_t MassStorage_Inner_GetFileValue(const char *path, char *value, size_t size)
{
    // A size below 2 leaves fgets no room for even one character besides the terminator.
    if (path == nullptr || value == nullptr || size < 2)
        return toU32(DevRet::ARGUMENTBAD);
    // The "e" mode flag opens the file close-on-exec.
    FILE *f = std::fopen(path, "re");
    if (f == nullptr)
        return toU32(DevRet::ENUM_FAIL);
    // fgets takes an int size, hence the clamp; only the first line is read.
    const bool read = std::fgets(value, static_cast<int>(std::min<size_t>(size, INT_MAX)), f) != nullptr;
    std::fclose(f);
    if (!read)
        return toU32(DevRet::ENUM_FAIL);
    value[std::strcspn(value, "\r\n")] = '\0';
    // A file whose first line is empty counts as a failure, not as an empty value.
    return value[0] != '\0' ? toU32(DevRet::OK) : toU32(DevRet::ENUM_FAIL);
}

extern "C" int MassStorage_Inner_cmp_hctl(const char *a, const char *b)
{
    // Requires exactly four decimal fields separated by colons with nothing after. Each field must
    // start with a digit, which keeps strtoul from accepting leading spaces or signs.
    auto parse = [](const char *s, unsigned long v[4]) {
        for (int i = 0; i < 4; ++i) {
            if (*s < '0' || *s > '9')
                return false;
            char *end = nullptr;
            errno = 0;
            v[i] = std::strtoul(s, &end, 10);
            if (errno != 0)
                return false;
            s = end;
            if (i < 3 && *s++ != ':')
                return false;
        }
        return *s == '\0';
    };
    unsigned long va[4], vb[4];
    const bool pa = parse(a, va);
    const bool pb = parse(b, vb);
    // If only a parses it compares greater (1); if only b parses, less (-1); two unparseable names
    // are equal.
    if (!pa || !pb)
        return pa == pb ? 0 : (pa ? 1 : -1);
    for (int i = 0; i < 4; ++i)
        if (va[i] != vb[i])
            return va[i] < vb[i] ? -1 : 1;
    return 0;
}

extern "C" uint32_t MassStorage_Inner_IsValidDevice(char *name, size_t size, const char *const *vendors,
                                                    size_t count)
{
    // memchr makes sure name has a terminator within size before it is read as a string.
    if (name == nullptr || size == 0 || vendors == nullptr || std::memchr(name, '\0', size) == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    try {
        return validate(name, size, vendors, count);
    } catch (const std::bad_alloc &) {
        return toU32(DevRet::HOST_MEMORY);
    }
}

extern "C" uint32_t MassStorage_Inner_EnumDevice_Ex(MassStorage_Validator validator, char *buffer,
                                                    uint64_t *length, uint64_t *count)
{
    try {
        // The devices directory is looked up at call time, so a seam set before the call applies.
        return MassStorage_Inner_ScanDevice(sysfsDevices(), validator, buffer, length, count);
    } catch (const std::bad_alloc &) {
        return toU32(DevRet::HOST_MEMORY);
    }
}

#define MASS_VALIDATOR(family, vendors)                                                                      \
    extern "C" uint32_t MassStorage_Inner_IsValidDevice_##family(char *name, size_t size)                    \
    {                                                                                                        \
        return validateFor(vendors, name, size);                                                             \
    }

// TFCard, TaxDisk and VorQuell use the same single-vendor list and so accept the same devices.
MASS_VALIDATOR(Common, kCommonVendors)
MASS_VALIDATOR(Mevu, kMevuVendors)
MASS_VALIDATOR(FelvoN546, kFelvoVendors)
MASS_VALIDATOR(TFCard, kVrqlVendors)
MASS_VALIDATOR(TaxDisk, kVrqlVendors)
MASS_VALIDATOR(VorQuell, kVrqlVendors)
MASS_VALIDATOR(NUQ, kNuqVendors)

#define MASS_ENUMERATOR(function, validator)                                                                 \
    extern "C" uint32_t function(const _cosDeviceContext *, char *buffer, uint64_t *length, uint64_t *count) \
    {                                                                                                        \
        return enumerateWith(MassStorage_Inner_IsValidDevice_##validator, buffer, length, count);            \
    }

#define MASS_ROW(list, function, validator)                                                                  \
    MASS_ENUMERATOR(function, validator)                                                                     \
    extern "C" const _deviceFuncList list = {function, MassStorage_Connect_Ex, MassStorage_DisConnect_Ex,    \
                                             MassStorage_SendCmd_Ex, MassStorage_Reset_Ex};

MASS_ROW(g_MassStorage_FuncList, MassStorage_EnumDevice_Ex, Common)
MASS_ROW(g_MassMevu3639_FuncList, MassStorage_EnumDevice_3639_Ex, Mevu)
MASS_ROW(g_MassMevu3861_FuncList, MassStorage_EnumDevice_3861_Ex, Mevu)
MASS_ROW(g_MassMevu261_FuncList, MassStorage_EnumDevice_261_Ex, Mevu)
MASS_ROW(g_MassKEZUDisk_FuncList, MassStorage_EnumDevice_KEZUDisk_Ex, Common)
MASS_ROW(g_MassBlockDisk_FuncList, MassStorage_EnumDevice_BlockDisk_Ex, Common)
MASS_ROW(g_MassFeLumDisk1_FuncList, MassStorage_EnumDevice_FeLumDisk1_Ex, Common)
MASS_ROW(g_MassFeLumDisk2_FuncList, MassStorage_EnumDevice_FeLumDisk2_Ex, Common)
MASS_ROW(g_MassFeLumDisk3_FuncList, MassStorage_EnumDevice_FeLumDisk3_Ex, Common)
MASS_ROW(g_MassFPDisk_TestCOS_FuncList, MassStorage_EnumDevice_FPDisk_TestCOS_Ex, Common)
MASS_ROW(g_MassFelvoN546_FuncList, MassStorage_EnumDevice_FelvoN546_Ex, FelvoN546)
MASS_ROW(g_MassTFCard_FuncList, MassStorage_EnumDevice_TFCard_Ex, TFCard)
MASS_ROW(g_MassToskarDisk_FuncList, MassStorage_EnumDevice_ToskarDisk_Ex, Common)
MASS_ROW(g_MassTaxDisk_FuncList, MassStorage_EnumDevice_TaxDisk_Ex, TaxDisk)
MASS_ROW(g_MassBlock2Disk_FuncList, MassStorage_EnumDevice_Block2Disk_Ex, Common)
MASS_ROW(g_MassVQDisk_FuncList, MassStorage_EnumDevice_VQDisk_Ex, Common)
MASS_ENUMERATOR(MassStorage_EnumDevice_FPDiskLoader_Ex, NUQ)

extern "C" uint32_t MassStorage_Connect_Ex(const char *path, const _cosDeviceContext *, void **handle)
{
    // Cleared first, so every failure leaves the caller with a null handle.
    if (handle != nullptr)
        *handle = nullptr;
    if (path == nullptr || path[0] == '\0' || handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return toU32(DevRet::CONNECT_FAIL);
    auto *dev = new (std::nothrow) SCSI_GENERIC_DEVICE();
    if (dev == nullptr) {
        ::close(fd);
        return toU32(DevRet::HOST_MEMORY);
    }
    dev->fd = fd;
    uint32_t rc;
    try {
        // The mutex name is the prefix plus the path exactly as given, so two connections opened
        // with the same path string use the same name.
        const std::string name = std::string(kLockPrefix) + path;
        rc = DEVComm_CommUtilRetConvert(CommUtil_Mutex_Init(name.c_str(), &dev->lock));
    } catch (const std::bad_alloc &) {
        rc = toU32(DevRet::HOST_MEMORY);
    }
    // On failure the descriptor is closed and the device freed, so nothing from this attempt
    // outlives the call.
    if (rc != 0) {
        ::close(fd);
        delete dev;
        return rc;
    }
    *handle = dev;
    return toU32(DevRet::OK);
}

extern "C" uint32_t MassStorage_DisConnect_Ex(void *handle, const _cosDeviceContext *)
{
    auto *dev = static_cast<SCSI_GENERIC_DEVICE *>(handle);
    if (dev == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // After this call the handle is freed and must not be used again.
    if (dev->fd >= 0) {
        ::close(dev->fd);
        dev->fd = -1;
    }
    if (dev->lock != nullptr)
        CommUtil_Mutex_Destroy(dev->lock);
    delete dev;
    return toU32(DevRet::OK);
}

extern "C" uint32_t MassStorage_SendCmd_Ex(void *handle, const _deviceContext *context,
                                           const uint8_t *request, uint64_t requestLength, uint8_t *reply,
                                           uint64_t *replyLength)
{
    auto *dev = static_cast<SCSI_GENERIC_DEVICE *>(handle);
    if (dev == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // The lock is held for the rest of the call, so exchanges on one connection do not interleave.
    CommMutexGuard guard(dev->lock);
    if (guard.result() != UtilRet::OK)
        return toU32(DEVComm_ConvertRet(guard.result()));
    // Checked after the lock is taken, so a failed lock reports its own error first.
    if (context == nullptr)
        return toU32(DevRet::CALL_NOT_SUPPORTED);
    const unsigned timeout = DeviceIo_TransferTimeout(context, kMassStorageDefaultTimeoutMs);

    uint64_t n = 0;
    uint64_t transferred = 0;
    if (context->direction == kDirectionSendOnly) {
        DevRet rc = commandBlockLength(request, requestLength, &n);
        if (rc != DevRet::OK)
            return toU32(rc);
        // Everything after the command block is outgoing data: requestLength 523 with n 10 sends
        // 512 bytes. reply and replyLength are not used on this path.
        const uint64_t dataLength = requestLength - 1 - n;
        if (dataLength > UINT_MAX)
            return toU32(DevRet::ARGUMENTBAD);
        // SG_IO only reads the outgoing data; the pointer is not const there.
        uint8_t *data = const_cast<uint8_t *>(request + 1 + n);
        rc = MassStorage_Inner_SendCommand(dev->fd, request + 1, static_cast<uint8_t>(n), true, data,
                                           static_cast<unsigned>(dataLength), timeout, &transferred);
        return toU32(rc);
    }
    if (context->direction == kDirectionReceiveOnly) {
        if (reply == nullptr || replyLength == nullptr)
            return toU32(DevRet::ARGUMENTBAD);
        DevRet rc = commandBlockLength(request, requestLength, &n);
        if (rc != DevRet::OK)
            return toU32(rc);
        // A receive request carries only the length byte and the command block, with no trailing
        // data.
        if (requestLength != 1 + n)
            return toU32(DevRet::ARGUMENTBAD);
        // *replyLength is the reply capacity going in and is clamped to what sg_io_hdr can carry.
        // On success it is replaced by the bytes received; on failure it is left unchanged.
        const unsigned capacity = *replyLength > UINT_MAX ? UINT_MAX : static_cast<unsigned>(*replyLength);
        rc = MassStorage_Inner_SendCommand(dev->fd, request + 1, static_cast<uint8_t>(n), false, reply,
                                           capacity, timeout, &transferred);
        if (rc == DevRet::OK)
            *replyLength = transferred;
        return toU32(rc);
    }
    return toU32(DevRet::CALL_NOT_SUPPORTED);
}

extern "C" uint32_t MassStorage_Reset_Ex(void *, const _deviceContext *, uint8_t *, uint64_t *)
{
    // Performs no device action and always reports success.
    return toU32(DevRet::OK);
}
