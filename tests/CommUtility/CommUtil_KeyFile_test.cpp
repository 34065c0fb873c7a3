/*
 * Exercises the key-file loader against a throwaway store. The fixture points
 * ZEL_T7410_STORAGE_DIR at a subdirectory of a fresh temporary directory before each test and
 * unsets it afterwards. CommUtil_LoadOrCreateKeyFile then either creates the named file there,
 * fills it with new key bytes and copies them out, or reads an existing file whose size matches
 * the request exactly. The tests pin down the file mode, reuse across calls, distinct keys per
 * store, refusal of wrong sizes, links, directories and bad names, and the directory used when the
 * variable is unset.
 */
#include "CommUtil_KeyFile.h"

#include "../platform/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Points the store directory at a fresh temporary directory for one test.
class KeyFileTest : public ::testing::Test {
protected:
    // The store subdirectory is not made here, so the first successful load shows that the loader
    // creates it.
    void SetUp() override { useStore(dir_.path() + "/store"); }
    void TearDown() override { unsetenv("ZEL_T7410_STORAGE_DIR"); }
    static void useStore(const std::string &path) { setenv("ZEL_T7410_STORAGE_DIR", path.c_str(), 1); }
    std::string keyPath(const char *name = "test.key") const { return dir_.path() + "/store/" + name; }

    static Bytes readFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    TempDir dir_;
};

TEST_F(KeyFileTest, CreatedOnceWithMode0600AndReusedByteForByte)
{
    // The buffer starts as 0xEE, so the checks below show it was overwritten with fresh key bytes
    // rather than left alone or zeroed.
    Bytes first(88, 0xEE);
    ASSERT_EQ(CommUtil_LoadOrCreateKeyFile("test.key", first.data(), first.size()), KEYFILE_OK);
    struct stat st {};
    ASSERT_EQ(stat(keyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 88);
    EXPECT_EQ(readFile(keyPath()), first);
    EXPECT_NE(first, Bytes(88, 0xEE));
    EXPECT_NE(first, Bytes(88, 0));

    // A second load finds the 88-byte file and hands back its bytes unchanged.
    Bytes again(88, 0);
    ASSERT_EQ(CommUtil_LoadOrCreateKeyFile("test.key", again.data(), again.size()), KEYFILE_OK);
    EXPECT_EQ(again, first);

    // No temporary file stays behind: the store holds the key file alone.
    std::vector<std::string> names;
    DIR *d = opendir((dir_.path() + "/store").c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent *e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"test.key"});
}

TEST_F(KeyFileTest, TwoStoresGetDifferentKeys)
{
    Bytes a(32), b(32);
    ASSERT_EQ(CommUtil_LoadOrCreateKeyFile("test.key", a.data(), a.size()), KEYFILE_OK);
    // Changing the variable mid-test sends the next load to a new, empty store, which has to
    // generate its own key.
    useStore(dir_.path() + "/other");
    ASSERT_EQ(CommUtil_LoadOrCreateKeyFile("test.key", b.data(), b.size()), KEYFILE_OK);
    EXPECT_NE(a, b);
}

TEST_F(KeyFileTest, WrongSizeIsRefusedAndLeftAsItIs)
{
    Bytes key(88);
    // The file is created with 32 bytes. Asking for 88 later gives KEYFILE_WRONG_SIZE, zeroes the
    // caller's buffer (filled with 0x11 to show this) and leaves the file intact.
    ASSERT_EQ(CommUtil_LoadOrCreateKeyFile("test.key", key.data(), 32), KEYFILE_OK);
    const Bytes before = readFile(keyPath());
    key.assign(88, 0x11);
    EXPECT_EQ(CommUtil_LoadOrCreateKeyFile("test.key", key.data(), key.size()), KEYFILE_WRONG_SIZE);
    EXPECT_EQ(key, Bytes(88, 0)) << "nothing of the file is handed out";
    EXPECT_EQ(readFile(keyPath()), before);

    // An empty file is not silently refilled either.
    { std::ofstream(keyPath("empty.key"), std::ios::binary); }
    EXPECT_EQ(CommUtil_LoadOrCreateKeyFile("empty.key", key.data(), key.size()), KEYFILE_WRONG_SIZE);
    EXPECT_TRUE(readFile(keyPath("empty.key")).empty());
}

TEST_F(KeyFileTest, SymlinkAndOtherFileKindsAreRefused)
{
    Bytes key(16);
    ASSERT_EQ(CommUtil_LoadOrCreateKeyFile("real.key", key.data(), key.size()), KEYFILE_OK);
    // test.key is made a symlink to a valid key file; the loader refuses it rather than following
    // it.
    ASSERT_EQ(symlink(keyPath("real.key").c_str(), keyPath().c_str()), 0);
    EXPECT_EQ(CommUtil_LoadOrCreateKeyFile("test.key", key.data(), key.size()), KEYFILE_NOT_REGULAR);
    // A dangling link is not followed to create its target.
    ASSERT_EQ(symlink((dir_.path() + "/elsewhere.key").c_str(), keyPath("dangling.key").c_str()), 0);
    EXPECT_EQ(CommUtil_LoadOrCreateKeyFile("dangling.key", key.data(), key.size()), KEYFILE_NOT_REGULAR);
    EXPECT_NE(access((dir_.path() + "/elsewhere.key").c_str(), F_OK), 0);

    // A directory at the key's name is refused the same way.
    ASSERT_EQ(mkdir(keyPath("dir.key").c_str(), 0700), 0);
    EXPECT_EQ(CommUtil_LoadOrCreateKeyFile("dir.key", key.data(), key.size()), KEYFILE_NOT_REGULAR);
}

TEST_F(KeyFileTest, UnusableStoreAndBadArguments)
{
    // The store path runs through a regular file: it can be neither read nor made.
    { std::ofstream(dir_.path() + "/plain", std::ios::binary) << "x"; }
    useStore(dir_.path() + "/plain/store");
    Bytes key(24, 0x33);
    EXPECT_EQ(CommUtil_LoadOrCreateKeyFile("test.key", key.data(), key.size()), KEYFILE_IO);
    EXPECT_EQ(key, Bytes(24, 0));

    // A directory with mode 0500 can be read, but no file can be created in it.
    if (geteuid() != 0) { // root writes anywhere
        const std::string ro = dir_.path() + "/readonly";
        ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
        useStore(ro);
        EXPECT_EQ(CommUtil_LoadOrCreateKeyFile("test.key", key.data(), key.size()), KEYFILE_IO);
    }

    // Names that are empty, are dot entries or contain a slash are refused, as are a null name, a
    // null buffer and a zero size.
    for (const char *name : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_EQ(CommUtil_LoadOrCreateKeyFile(name, key.data(), key.size()), KEYFILE_BAD_ARGUMENT) << name;
    }
    EXPECT_EQ(CommUtil_LoadOrCreateKeyFile(nullptr, key.data(), key.size()), KEYFILE_BAD_ARGUMENT);
    EXPECT_EQ(CommUtil_LoadOrCreateKeyFile("k", nullptr, 4), KEYFILE_BAD_ARGUMENT);
    EXPECT_EQ(CommUtil_LoadOrCreateKeyFile("k", key.data(), 0), KEYFILE_BAD_ARGUMENT);
}

TEST_F(KeyFileTest, DefaultStoreDirectory)
{
    // With the variable unset the built-in directory is returned; once set, its value comes back
    // exactly as given, with no trailing slash added.
    unsetenv("ZEL_T7410_STORAGE_DIR");
    EXPECT_STREQ(CommUtil_StoreDir(), "/etc/vqfingers/com.zel.t7410/");
    useStore("/some/where");
    EXPECT_STREQ(CommUtil_StoreDir(), "/some/where");
}

} // namespace
