/*
 * Tests the mass-storage entry points (enumeration, connect, send, reset) by swapping the seams
 * they read. Enumeration tests build a temporary sysfs-like device tree and a node directory of
 * regular files. A fake lstat makes the registered files look like block or character nodes with
 * chosen numbers and modification times. FakeTree installs these seams when constructed and
 * removes them when destroyed, so the fixture's lifetime bounds the fake. Exchange tests replace
 * the ioctl with a fake SG_IO handler. It records each sg_io_hdr it is given and answers from the
 * shared g_sg record, which the exchange fixture resets before each test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <scsi/sg.h>
#include <string>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "DeviceIo.h"
#include "MassStorage.h"

namespace fs = std::filesystem;

namespace
{

// ---- A fake sysfs tree and device-node directory --------------------------

// What the fake lstat reports for a file of the fake node directory: device
// nodes cannot be made without privilege, so regular files stand in for them.
struct FakeNode {
    // block picks S_IFBLK or S_IFCHR for the reported mode; major and minor become st_rdev.
    bool block;
    unsigned major, minor;
    // Reported as st_mtim seconds with zero nanoseconds; the newest-node test gives three nodes
    // the same numbers and different times here.
    long mtime;
};
// Keyed by the full path string that node() built, so a lookup only matches when lstat is called
// with exactly that path; FakeTree's destructor clears it.
std::map<std::string, FakeNode> g_nodes;

// The real lstat runs first, so a missing file still fails with -1 and the real errno. Only a
// regular file whose path is registered gets its mode, device numbers and time rewritten.
int fakeLstat(const char *path, struct stat *st)
{
    if (::lstat(path, st) != 0)
        return -1;
    auto found = g_nodes.find(path);
    // The S_ISREG test keeps a symlink at a registered path reported as a link, since lstat does
    // not follow it.
    if (found != g_nodes.end() && S_ISREG(st->st_mode)) {
        st->st_mode = (found->second.block ? S_IFBLK : S_IFCHR) | 0600;
        st->st_rdev = makedev(found->second.major, found->second.minor);
        st->st_mtim.tv_sec = found->second.mtime;
        st->st_mtim.tv_nsec = 0;
    }
    return 0;
}

// Parent directories are created first; an empty text leaves an empty file.
void writeFile(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Owns one unique temporary root holding "sys" and "dev" and points the seams at them for its
// whole lifetime.
class FakeTree
{
public:
    FakeTree()
    {
        const char *base = std::getenv("ZEL_TEST_TMP");
        fs::path root = (base != nullptr && *base != '\0') ? base : fs::temp_directory_path();
        fs::create_directories(root);
        std::string pattern = (root / "scsi-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the pattern's own buffer, so the next line takes the
        // created name from pattern; a failure is recorded but the constructor goes on.
        char *made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        m_root = pattern;
        fs::create_directories(sys());
        fs::create_directories(dev());
        // Entries that are never devices.
        fs::create_directories(sys() / "host0");
        // Neither directory gets a type or vendor file, so neither can be listed.
        fs::create_directories(sys() / "target0:0:0");
        // Kept as members so the pointers handed to the seams below stay valid while the tree
        // exists.
        m_sysText = sys().string();
        m_devText = dev().string();
        MassStorage_Seams seams;
        seams.sysfsDevices = m_sysText.c_str();
        seams.devDirectory = m_devText.c_str();
        seams.lstatFn = fakeLstat;
        MassStorage_Inner_SetSeams(&seams);
    }
    ~FakeTree()
    {
        // The seams are reset before the files go, so nothing is left pointing into a removed
        // tree.
        MassStorage_Inner_SetSeams(nullptr);
        g_nodes.clear();
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path sys() const { return m_root / "sys"; }
    fs::path dev() const { return m_root / "dev"; }

    // A node file under the fake "/dev".
    std::string node(const std::string &name, bool block, unsigned major, unsigned minor, long mtime = 100)
    {
        // The file is empty; the fake lstat gives it its node identity through the g_nodes entry
        // under the same path string.
        const fs::path p = dev() / name;
        writeFile(p, "");
        g_nodes[p.string()] = {block, major, minor, mtime};
        return p.string();
    }

    // A SCSI device directory as current sysfs shows a disk: type, vendor,
    // block/<disk>/dev and, when asked, scsi_generic/<sg>/dev, created in the
    // order given.
    fs::path disk(const std::string &hctl, const std::string &type, const std::string &vendor,
                  const std::string &blockName, unsigned major, unsigned minor, bool genericFirst = false)
    {
        // The directory is named by the host:channel:target:lun text, and every file value ends in
        // a newline.
        const fs::path d = sys() / hctl;
        writeFile(d / "type", type + "\n");
        writeFile(d / "vendor", vendor + "\n");
        fs::create_directories(d / "power");
        // Gives each device directory a symlinked subdirectory besides block and scsi_generic.
        fs::create_directory_symlink(d / "power", d / "subsystem");
        // genericFirst only changes which of the two entries is created first. The generic entry
        // always has major 21 and the block's minor, and is named "sg" plus the block name, e.g.
        // "sgsdb".
        if (genericFirst)
            writeFile(d / "scsi_generic" / ("sg" + blockName) / "dev", "21:" + std::to_string(minor) + "\n");
        // An empty block name leaves out the block entry, which gives a device with only its
        // generic entry.
        if (!blockName.empty())
            writeFile(d / "block" / blockName / "dev",
                      std::to_string(major) + ":" + std::to_string(minor) + "\n");
        if (!genericFirst)
            writeFile(d / "scsi_generic" / ("sg" + blockName) / "dev", "21:" + std::to_string(minor) + "\n");
        return d;
    }

private:
    fs::path m_root;
    std::string m_sysText, m_devText;
};

// The paths an enumerator writes, in order, and the checks of its buffer.
std::vector<std::string> enumerate(DeviceIo_EnumDeviceFunc fn, uint32_t *rc = nullptr)
{
    // The buffer is filled with 'x' and count preset to 99, so bytes or counts the enumerator
    // leaves unwritten show up in the checks.
    std::vector<char> buffer(DEVICEIO_ENUM_BUFFER_SIZE, 'x');
    uint64_t length = buffer.size();
    uint64_t count = 99;
    const uint32_t r = fn(nullptr, buffer.data(), &length, &count);
    if (rc != nullptr)
        *rc = r;
    std::vector<std::string> paths;
    // On failure the buffer is not parsed and no layout checks run.
    if (r != 0)
        return paths;
    size_t offset = 0;
    // Reads count NUL-terminated paths back to back. For "/d/sda" and "/d/sdb" the offset ends at
    // 14, so length must be 15 with buffer[14] as the closing NUL.
    for (uint64_t i = 0; i < count; ++i) {
        paths.emplace_back(buffer.data() + offset);
        offset += paths.back().size() + 1;
    }
    EXPECT_EQ(length, offset + 1);
    EXPECT_EQ(buffer[offset], '\0') << "closing NUL";
    return paths;
}

// ---- Enumeration -----------------------------------------------------------

class MassStorageEnumTest : public ::testing::Test
{
protected:
    FakeTree tree;
};

// Nine disks differ only in vendor. The table expects "Generic   " with trailing spaces in the
// common set, "Mevu  " beside "Initio" in the Mevu rows, and "Vrql" only in row 34. It expects
// "generic" and "VRQL2" in no row, and "NUQ" only from the FPDiskLoader enumerator.
TEST_F(MassStorageEnumTest, EachRowAcceptsItsVendorStringsExactly)
{
    struct Device {
        const char *hctl, *vendor, *block;
        unsigned minor;
    };
    const Device devices[] = {
        {"0:0:0:0", "Drun", "sda", 0},        {"0:0:1:0", "VRQL", "sdb", 16},
        {"0:0:2:0", "Generic   ", "sdc", 32}, {"0:0:3:0", "generic", "sdd", 48},
        {"0:0:4:0", "Initio", "sde", 64},     {"0:0:5:0", "Mevu  ", "sdf", 80},
        {"0:0:6:0", "Vrql", "sdg", 96},       {"0:0:7:0", "NUQ", "sdh", 112},
        {"0:0:8:0", "VRQL2", "sdi", 128},
    };
    for (const Device &d : devices) {
        // All are type-0 disks with block major 8, and each has a matching block node.
        tree.disk(d.hctl, "0", d.vendor, d.block, 8, d.minor);
        tree.node(d.block, true, 8, d.minor);
    }
    const std::string dev = tree.dev().string() + "/";
    const std::vector<std::string> common = {dev + "sda", dev + "sdb", dev + "sdc"};
    const std::vector<std::string> vrql = {dev + "sdb"};
    const struct {
        uint32_t type;
        const _deviceFuncList *list;
        std::vector<std::string> expected;
    } rows[] = {
        {16, &g_MassStorage_FuncList, common},
        {17, &g_MassMevu3639_FuncList, {dev + "sde", dev + "sdf"}},
        {18, &g_MassMevu3861_FuncList, {dev + "sde", dev + "sdf"}},
        {19, &g_MassMevu261_FuncList, {dev + "sde", dev + "sdf"}},
        {23, &g_MassKEZUDisk_FuncList, common},
        {24, &g_MassBlockDisk_FuncList, common},
        {27, &g_MassFeLumDisk1_FuncList, common},
        {32, &g_MassFeLumDisk2_FuncList, common},
        {33, &g_MassFeLumDisk3_FuncList, common},
        {31, &g_MassFPDisk_TestCOS_FuncList, common},
        {34, &g_MassFelvoN546_FuncList, {dev + "sdg"}},
        {38, &g_MassTFCard_FuncList, vrql},
        {43, &g_MassToskarDisk_FuncList, common},
        {50, &g_MassTaxDisk_FuncList, vrql},
        {107, &g_MassBlock2Disk_FuncList, common},
        {108, &g_MassVQDisk_FuncList, common},
    };
    // Every row shares the same connect, disconnect, send and reset functions; only its EnumDevice
    // function decides which devices it accepts.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(row.list->Connect, MassStorage_Connect_Ex);
        EXPECT_EQ(row.list->DisConnect, MassStorage_DisConnect_Ex);
        EXPECT_EQ(row.list->SendCmd, MassStorage_SendCmd_Ex);
        EXPECT_EQ(row.list->Reset, MassStorage_Reset_Ex);
        EXPECT_EQ(enumerate(row.list->EnumDevice), row.expected);
    }
    // The FPDiskLoader enumerator is not in the table, and below sdh appears under no registry
    // type.
    EXPECT_EQ(enumerate(MassStorage_EnumDevice_FPDiskLoader_Ex), std::vector<std::string>{dev + "sdh"});

    // Through the registry: each device comes once per row that accepts it,
    // under that row's type.
    std::vector<_deviceEnumElement> elements(256);
    // count goes in as the capacity of 256 elements and comes back as the number written.
    uint64_t count = elements.size();
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count), 0u);
    std::map<std::string, std::vector<uint32_t>> typesOf;
    // Types are gathered per path in the order the registry reports rows. That order puts 31 after
    // 33, unlike the numbers, and the expected vectors follow it.
    for (uint64_t i = 0; i < count; ++i)
        typesOf[elements[i].path].push_back(elements[i].type);
    EXPECT_EQ(typesOf[dev + "sdg"], std::vector<uint32_t>{34});
    EXPECT_EQ(typesOf[dev + "sdb"],
              (std::vector<uint32_t>{16, 23, 24, 27, 32, 33, 31, 38, 43, 50, 107, 108}));
    EXPECT_EQ(typesOf.count(dev + "sdd"), 0u);
    EXPECT_EQ(typesOf.count(dev + "sdh"), 0u);
}

// Both disks must be named by their block node, whether the generic entry was created before or
// after the block entry.
TEST_F(MassStorageEnumTest, DisksAreNamedByTheirBlockNodeWhateverTheEntryOrder)
{
    tree.disk("0:0:0:0", "0", "VRQL", "sdb", 8, 16, /*genericFirst=*/true);
    tree.disk("0:0:1:0", "0", "VRQL", "sdc", 8, 32, /*genericFirst=*/false);
    for (unsigned minor : {16u, 32u})
        tree.node("sg" + std::to_string(minor), false, 21, minor);
    // The generic devices also get character nodes with major 21, so a wrong entry choice would
    // surface as an sg path.
    tree.node("sdb", true, 8, 16);
    tree.node("sdc", true, 8, 32);
    // A character node with the block node's numbers is not a disk node.
    tree.node("chr-sdb", false, 8, 16);
    const std::string dev = tree.dev().string() + "/";
    EXPECT_EQ(enumerate(MassStorage_EnumDevice_TaxDisk_Ex),
              (std::vector<std::string>{dev + "sdb", dev + "sdc"}));
}

// The first device has type 5, no block entry and generic entry "sg" with 21:3. The test expects
// the character node "sg", not the block node "blk-21-3" that has the same numbers.
TEST_F(MassStorageEnumTest, GenericOnlyAndOlderSysfsDevicesFindTheirNodes)
{
    // A device with only its generic entry is named by its character node.
    const fs::path generic = tree.disk("0:0:0:0", "5", "VRQL", "", 0, 3);
    tree.node("sg", false, 21, 3);
    tree.node("blk-21-3", true, 21, 3);
    // Older sysfs: "block:sdc" is a link to the disk's own directory.
    const fs::path old = tree.sys() / "0:0:1:0";
    writeFile(old / "type", "0\n");
    writeFile(old / "vendor", "VRQL\n");
    // The link target sits outside the sys tree, so its dev file is only reached through the
    // "block:sdc" link.
    const fs::path target = tree.sys().parent_path() / "class-block" / "sdc";
    writeFile(target / "dev", "8:32\n");
    fs::create_directory_symlink(target, old / "block:sdc");
    tree.node("sdc", true, 8, 32);

    const std::string dev = tree.dev().string() + "/";
    EXPECT_EQ(enumerate(MassStorage_EnumDevice_TFCard_Ex),
              (std::vector<std::string>{dev + "sg", dev + "sdc"}));
}

TEST_F(MassStorageEnumTest, OnlyDisksAndOpticalDrivesWithANodeAreListed)
{
    // Of these, only types 0 and 5 with a node are expected; tape, changer, an unparsable type and
    // a disk with no node are not.
    const struct {
        const char *hctl, *type, *block;
        unsigned minor;
        bool node;
    } devices[] = {
        {"0:0:0:0", "0", "sda", 0, true},   // disk
        {"0:0:1:0", "5", "sr0", 16, true},  // CD/DVD
        {"0:0:2:0", "1", "st0", 32, true},  // tape
        {"0:0:3:0", "8", "ch0", 48, true},  // changer
        {"0:0:4:0", "x", "sdx", 64, true},  // type unreadable
        {"0:0:5:0", "0", "sdy", 80, false}, // no node under /dev
    };
    for (const auto &d : devices) {
        tree.disk(d.hctl, d.type, "VRQL", d.block, 8, d.minor);
        if (d.node)
            tree.node(d.block, true, 8, d.minor);
    }
    // A device directory without its type file.
    writeFile(tree.sys() / "0:0:6:0" / "vendor", "VRQL\n");
    // A link to a disk node is not the node.
    fs::create_symlink(tree.dev() / "sda", tree.dev() / "disk-link");
    const std::string dev = tree.dev().string() + "/";
    EXPECT_EQ(enumerate(MassStorage_EnumDevice_TaxDisk_Ex),
              (std::vector<std::string>{dev + "sda", dev + "sr0"}));
}

// The expected order compares fields as numbers: 0:0:2:0 before 0:0:10:0 before 1:0:0:0. Of three
// nodes with 8:48 and times 100, 200 and 50, the one at 200, "sdd", must be the one named.
TEST_F(MassStorageEnumTest, DevicesComeInHostChannelTargetLunOrderAndTheNewestNodeWins)
{
    tree.disk("1:0:0:0", "0", "VRQL", "sdd", 8, 48);
    tree.disk("0:0:10:0", "0", "VRQL", "sdc", 8, 32);
    tree.disk("0:0:2:0", "0", "VRQL", "sdb", 8, 16);
    tree.node("sdb", true, 8, 16);
    tree.node("sdc", true, 8, 32);
    tree.node("sdd-old", true, 8, 48, 100);
    tree.node("sdd", true, 8, 48, 200);
    tree.node("sdd-older", true, 8, 48, 50);
    const std::string dev = tree.dev().string() + "/";
    EXPECT_EQ(enumerate(MassStorage_EnumDevice_TaxDisk_Ex),
              (std::vector<std::string>{dev + "sdb", dev + "sdc", dev + "sdd"}));
}

TEST_F(MassStorageEnumTest, BufferRules)
{
    // count starts at 7 so the 0 written for an empty tree is visible.
    uint64_t length = 0, count = 7;
    // No matching disk: count 0, length 1, a lone NUL.
    char one[4] = {'x', 'x', 'x', 'x'};
    length = sizeof one;
    ASSERT_EQ(MassStorage_EnumDevice_Ex(nullptr, one, &length, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(one[0], '\0');

    tree.disk("0:0:0:0", "0", "VRQL", "sdb", 8, 16);
    tree.node("sdb", true, 8, 16);
    const std::string path = tree.dev().string() + "/sdb";
    // One NUL ends the path and one more closes the list: a 14-character path needs 16 bytes.
    const uint64_t needed = path.size() + 2;

    // Without a buffer only the length and count.
    length = 0;
    // A null buffer asks only for the length and count, and must succeed.
    ASSERT_EQ(MassStorage_EnumDevice_Ex(nullptr, nullptr, &length, &count), 0u);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(count, 1u);

    // One byte short: BUFFER_TOO_SMALL with the length needed.
    std::vector<char> buffer(needed, 'x');
    length = needed - 1;
    // Too small a buffer still reports the needed length and the count, so a caller can retry with
    // the right size.
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, buffer.data(), &length, &count), 0x80000006u);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(count, 1u);

    // Exactly enough.
    length = needed;
    ASSERT_EQ(MassStorage_EnumDevice_Ex(nullptr, buffer.data(), &length, &count), 0u);
    EXPECT_EQ(std::string(buffer.data()), path);
    EXPECT_EQ(buffer[needed - 1], '\0');

    // A null length or a null count pointer is refused with 0x80000002.
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, buffer.data(), nullptr, &count), 0x80000002u);
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, buffer.data(), &length, nullptr), 0x80000002u);
}

// Installs its own seams rather than a FakeTree. EXPECT failures do not stop the test, so the
// reset at its end always runs.
TEST(MassStorageEnum, UnreadableDeviceDirectoryFailsAndTheRegistrySkipsTheRows)
{
    MassStorage_Seams seams;
    seams.sysfsDevices = "/nonexistent/scsi/devices";
    MassStorage_Inner_SetSeams(&seams);
    uint64_t length = 16, count = 0;
    char buffer[16];
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, buffer, &length, &count), 0x8000000Eu);
    uint64_t total = 0;
    // Even though the enumerator fails, the registry call with no element buffer still returns 0.
    EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &total), 0u);
    MassStorage_Inner_SetSeams(nullptr);
}

// The cases expect numeric field order, a non-numeric field before 0, fewer fields before more,
// and two all-text names as equal.
TEST(MassStorageEnum, HostChannelTargetLunComparison)
{
    const struct {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"0:0:2:0", "0:0:10:0", -1},
        {"1:0:0:0", "0:9:9:9", 1},
        {"0:0:0:1", "0:0:0:1", 0},
        {"x:0:0:0", "0:0:0:0", -1},
        {"0:0:0", "0:0:0:0", -1},
        {"0:0:0:0", "0:0:0:0:0", 1},
        {"a", "b", 0},
    };
    for (const auto &c : cases) {
        const int r = MassStorage_Inner_cmp_hctl(c.a, c.b);
        // Reduces any result to -1, 0 or 1, because only the sign of the comparison is checked.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

// ---- Exchanges through the ioctl seam -------------------------------------

// What the fake SG_IO saw, and how it answers.
struct FakeSg {
    // Counts every SG_IO request, failed ones too, which lets tests prove a malformed request
    // never reached the ioctl.
    int calls = 0;
    // A copy of the whole header. Its cmdp, sbp and dxferp still point at the caller's memory and
    // are only compared afterwards.
    sg_io_hdr_t seen{};
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> dataOut; // what the device received
    // The answer.
    int result = 0;
    int error = 0;
    std::vector<uint8_t> dataIn; // what the device sends (direction from)
    uint8_t status = 0;
    uint16_t hostStatus = 0;
    // Copied into the header's info field; the failure table sets SG_INFO_CHECK through it.
    unsigned info = 0;
};
FakeSg g_sg;

// Anything but SG_IO returns -1 and leaves errno unchanged.
int fakeIoctl(int, unsigned long request, void *arg)
{
    if (request != SG_IO)
        return -1;
    auto *io = static_cast<sg_io_hdr_t *>(arg);
    // Counting and recording happen before the forced failure, so failed calls are recorded too.
    ++g_sg.calls;
    g_sg.seen = *io;
    g_sg.cdb.assign(io->cmdp, io->cmdp + io->cmd_len);
    if (io->dxfer_direction == SG_DXFER_TO_DEV && io->dxferp != nullptr)
        g_sg.dataOut.assign(static_cast<uint8_t *>(io->dxferp),
                            static_cast<uint8_t *>(io->dxferp) + io->dxfer_len);
    if (g_sg.result != 0) {
        errno = g_sg.error;
        return g_sg.result;
    }
    size_t moved = 0;
    if (io->dxfer_direction == SG_DXFER_FROM_DEV && io->dxferp != nullptr) {
        // Copies at most the buffer length and reports the rest in resid. 11 bytes into 1000
        // leaves resid 989, and the receive test expects a reply length of 11.
        moved = std::min<size_t>(g_sg.dataIn.size(), io->dxfer_len);
        std::memcpy(io->dxferp, g_sg.dataIn.data(), moved);
        io->resid = static_cast<int>(io->dxfer_len - moved);
    }
    // The status fields are written on every successful call, in both directions.
    io->status = g_sg.status;
    io->host_status = g_sg.hostStatus;
    io->info = g_sg.info;
    return 0;
}

class MassStorageExchangeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears counts and answers left by a previous test before the seams point at fakeIoctl.
        g_sg = FakeSg{};
        MassStorage_Seams seams;
        seams.ioctlFn = fakeIoctl;
        MassStorage_Inner_SetSeams(&seams);
        const char *base = std::getenv("ZEL_TEST_TMP");
        fs::path root = (base != nullptr && *base != '\0') ? base : fs::temp_directory_path();
        fs::create_directories(root);
        m_node = (root / ("scsi-node-" + std::to_string(::getpid()))).string();
        writeFile(m_node, "");
        // The node is a plain empty file; connecting to it must still succeed while the ioctl is
        // faked.
        ASSERT_EQ(MassStorage_Connect_Ex(m_node.c_str(), nullptr, &m_handle), 0u);
        ASSERT_NE(m_handle, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(MassStorage_DisConnect_Ex(m_handle, nullptr), 0u);
        MassStorage_Inner_SetSeams(nullptr);
        std::error_code ec;
        fs::remove(m_node, ec);
    }

    // Builds a context with just the direction unless one is given. A null reply passes a null
    // buffer, and a null replyLength passes a null length.
    uint32_t send(uint32_t direction, const std::vector<uint8_t> &request,
                  std::vector<uint8_t> *reply = nullptr, uint64_t *replyLength = nullptr,
                  const _deviceContext *given = nullptr)
    {
        _deviceContext ctx{};
        ctx.direction = direction;
        return MassStorage_SendCmd_Ex(m_handle, given != nullptr ? given : &ctx, request.data(),
                                      request.size(), reply != nullptr ? reply->data() : nullptr,
                                      replyLength);
    }

    void *m_handle = nullptr;
    std::string m_node;
};

// The first byte, 0x10, is the command block's length: the tests expect the next 16 bytes as the
// CDB and any bytes after them as data.
const std::vector<uint8_t> kWriteBlock = {0x10, 0xEF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kReadBlock = {0x10, 0xEF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(MassStorageExchangeTest, SendDirectionCarriesTheBlockAndTheDataThatFollows)
{
    std::vector<uint8_t> request = kWriteBlock;
    const std::vector<uint8_t> data = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x0C, 0xCA, 0x6C};
    request.insert(request.end(), data.begin(), data.end());
    // Direction 1 must become SG_DXFER_TO_DEV, with the 11 bytes after the block sent as data.
    ASSERT_EQ(send(1, request), 0u);
    ASSERT_EQ(g_sg.calls, 1);
    EXPECT_EQ(g_sg.seen.interface_id, 'S');
    EXPECT_EQ(g_sg.seen.dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(g_sg.seen.cmd_len, 16);
    EXPECT_EQ(g_sg.cdb, std::vector<uint8_t>(kWriteBlock.begin() + 1, kWriteBlock.end()));
    EXPECT_EQ(g_sg.seen.mx_sb_len, 32);
    EXPECT_NE(g_sg.seen.sbp, nullptr);
    EXPECT_EQ(g_sg.seen.timeout, kMassStorageDefaultTimeoutMs);
    EXPECT_EQ(g_sg.seen.dxfer_len, data.size());
    EXPECT_EQ(g_sg.dataOut, data);
    EXPECT_EQ(g_sg.seen.iovec_count, 0);
    EXPECT_EQ(g_sg.seen.flags, 0u);

    // A block with nothing after it sends no data, still towards the device.
    g_sg = FakeSg{};
    // A first byte of 6 followed by exactly six bytes gives a 6-byte CDB with a null data pointer
    // and length 0.
    ASSERT_EQ(send(1, {0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), 0u);
    EXPECT_EQ(g_sg.seen.dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(g_sg.seen.cmd_len, 6);
    EXPECT_EQ(g_sg.seen.dxferp, nullptr);
    EXPECT_EQ(g_sg.seen.dxfer_len, 0u);
}

TEST_F(MassStorageExchangeTest, ReceiveDirectionReportsTheBytesTheDeviceTransferred)
{
    g_sg.dataIn = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    std::vector<uint8_t> reply(1000, 0xAA);
    uint64_t replyLength = reply.size();
    // Direction 2 becomes SG_DXFER_FROM_DEV, and the whole caller length (1000) is offered to the
    // device.
    ASSERT_EQ(send(2, kReadBlock, &reply, &replyLength), 0u);
    EXPECT_EQ(g_sg.seen.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(g_sg.seen.dxfer_len, 1000u);
    EXPECT_EQ(g_sg.cdb, std::vector<uint8_t>(kReadBlock.begin() + 1, kReadBlock.end()));
    // A short transfer: only the bytes the device sent count.
    EXPECT_EQ(replyLength, g_sg.dataIn.size());
    EXPECT_TRUE(std::equal(g_sg.dataIn.begin(), g_sg.dataIn.end(), reply.begin()));

    // The whole length when the device fills it.
    g_sg.dataIn.assign(1000, 0x5A);
    replyLength = reply.size();
    ASSERT_EQ(send(2, kReadBlock, &reply, &replyLength), 0u);
    EXPECT_EQ(replyLength, 1000u);
}

// Each case must give 0x80000003 in both directions: an ioctl error, a nonzero SCSI status with or
// without the check flag, or a host timeout.
TEST_F(MassStorageExchangeTest, FailedCommandsAndTimeoutsAreCommunicationFailures)
{
    const struct {
        const char *what;
        int result, error;
        uint8_t status;
        uint16_t host;
        unsigned info;
    } failures[] = {
        {"request refused", -1, EIO, 0, 0, 0},
        {"timed out in the request", -1, ETIMEDOUT, 0, 0, 0},
        {"check condition", 0, 0, 0x02, 0, SG_INFO_CHECK},
        {"status without the check flag", 0, 0, 0x08, 0, 0},
        {"host timeout", 0, 0, 0, 0x03 /* DID_TIME_OUT */, SG_INFO_CHECK},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.what);
        g_sg = FakeSg{};
        g_sg.result = f.result;
        g_sg.error = f.error;
        g_sg.status = f.status;
        g_sg.hostStatus = f.host;
        g_sg.info = f.info;
        // dataIn is set, but every case fails before any copy, so replyLength must keep its 64.
        g_sg.dataIn = {1, 2, 3};
        std::vector<uint8_t> reply(64, 0);
        uint64_t replyLength = reply.size();
        EXPECT_EQ(send(2, kReadBlock, &reply, &replyLength), 0x80000003u);
        EXPECT_EQ(replyLength, 64u) << "no length is reported for a failed command";
        EXPECT_EQ(send(1, kWriteBlock), 0x80000003u);
    }
}

// With timeoutGiven, the context's timeout is used as is. 1<<40 does not fit the 32-bit header
// field and is expected to become 0xFFFFFFFF. Without timeoutGiven the default constant is used.
TEST_F(MassStorageExchangeTest, TimeoutComesFromTheContextWhenGiven)
{
    _deviceContext ctx{};
    ctx.direction = 1;
    ctx.timeoutGiven = 1;
    ctx.timeout = 1500;
    ASSERT_EQ(send(1, kWriteBlock, nullptr, nullptr, &ctx), 0u);
    EXPECT_EQ(g_sg.seen.timeout, 1500u);
    ctx.timeout = 1ull << 40;
    ASSERT_EQ(send(1, kWriteBlock, nullptr, nullptr, &ctx), 0u);
    EXPECT_EQ(g_sg.seen.timeout, 0xFFFFFFFFu);
    ctx.timeoutGiven = 0;
    ASSERT_EQ(send(1, kWriteBlock, nullptr, nullptr, &ctx), 0u);
    EXPECT_EQ(g_sg.seen.timeout, kMassStorageDefaultTimeoutMs);
}

TEST_F(MassStorageExchangeTest, MalformedRequestsNeverReachTheKernel)
{
    std::vector<uint8_t> reply(16);
    uint64_t replyLength = reply.size();
    // A first byte of 16 with 16 bytes after it is the largest block accepted; 17 is refused.
    std::vector<uint8_t> longest(17, 0);
    longest[0] = 16;
    std::vector<uint8_t> tooLong(18, 0);
    tooLong[0] = 17;
    std::vector<uint8_t> readPlusOne = kReadBlock;
    readPlusOne.push_back(0);
    const struct {
        const char *what;
        uint32_t direction;
        std::vector<uint8_t> request;
        uint32_t expected;
    } cases[] = {
        {"block length 0", 1, {0x00, 0x12}, 0x80000002},
        {"block length 0, receive", 2, {0x00}, 0x80000002},
        {"block length 17", 1, tooLong, 0x80000002},
        {"block length 17, receive", 2, tooLong, 0x80000002},
        {"shorter than its block", 1, {0x06, 0x00, 0x00}, 0x80000002},
        {"receive with data after the block", 2, readPlusOne, 0x80000002},
        {"empty request", 1, {}, 0x80000002},
        {"direction 0", 0, kWriteBlock, 0x8000000A},
        {"direction 3", 3, kWriteBlock, 0x8000000A},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(c.direction, c.request, &reply, &replyLength), c.expected);
    }
    // None of the refused cases may reach fakeIoctl.
    EXPECT_EQ(g_sg.calls, 0);
    EXPECT_EQ(send(1, longest), 0u) << "16 bytes is the longest block";
    EXPECT_EQ(g_sg.cdb.size(), 16u);

    // Missing arguments.
    EXPECT_EQ(
        MassStorage_SendCmd_Ex(m_handle, nullptr, kWriteBlock.data(), kWriteBlock.size(), nullptr, nullptr),
        0x8000000Au);
    _deviceContext ctx{};
    ctx.direction = 2;
    EXPECT_EQ(
        MassStorage_SendCmd_Ex(m_handle, &ctx, kReadBlock.data(), kReadBlock.size(), nullptr, &replyLength),
        0x80000002u);
    EXPECT_EQ(
        MassStorage_SendCmd_Ex(m_handle, &ctx, kReadBlock.data(), kReadBlock.size(), reply.data(), nullptr),
        0x80000002u);
    EXPECT_EQ(MassStorage_SendCmd_Ex(m_handle, &ctx, nullptr, 17, reply.data(), &replyLength), 0x80000002u);
    EXPECT_EQ(MassStorage_SendCmd_Ex(nullptr, &ctx, kReadBlock.data(), kReadBlock.size(), reply.data(),
                                     &replyLength),
              0x80000002u);
    EXPECT_EQ(MassStorage_Reset_Ex(m_handle, &ctx, nullptr, nullptr), 0u);
}

TEST(MassStorageConnect, ArgumentsAndMissingNodes)
{
    // The handle is preset to a non-null value, so the check can see it cleared to null on
    // failure.
    void *handle = reinterpret_cast<void *>(1);
    // A missing node gives 0x80000008; an empty or null path and a null handle pointer give
    // 0x80000002.
    EXPECT_EQ(MassStorage_Connect_Ex("/nonexistent/sdz", nullptr, &handle), 0x80000008u);
    EXPECT_EQ(handle, nullptr);
    handle = reinterpret_cast<void *>(1);
    EXPECT_EQ(MassStorage_Connect_Ex("", nullptr, &handle), 0x80000002u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(MassStorage_Connect_Ex(nullptr, nullptr, &handle), 0x80000002u);
    EXPECT_EQ(MassStorage_Connect_Ex("/dev/null", nullptr, nullptr), 0x80000002u);
    EXPECT_EQ(MassStorage_DisConnect_Ex(nullptr, nullptr), 0x80000002u);
}

} // namespace
