/*
 * Tests LocalStorage's static file helpers and path resolution inside a scratch root given by the
 * StoreTest fixture. getRealPath keeps absolute paths as given and takes relative ones from the
 * executable's directory, with any prefix set by setRootPrefix placed in front, and no result may
 * exceed 2047 characters. On top of that sit whole-file reading and writing (0600, and a failed
 * write keeps the old file), mkdirs and rmdirs, SM4-CBC file encryption under a 16-byte key made
 * once per installation, and stream variants on an open FILE*. Readers follow a size-query
 * convention: a null buffer returns only the needed length.
 */
#include "COSCommon.h"
#include "LocalStorage.h"

#include "StorageTestUtil.h"

#include <climits>
#include <cstdio>
#include <cstring>

using namespace storagetest;

namespace
{


// Directory of the running executable, with its trailing slash, read from /proc/self/exe. readlink
// does not terminate the string, so n bounds it; a failed read gives an empty string, and a name
// without '/' also gives one because rfind's npos plus one wraps to 0.
std::string exeDir()
{
    char link[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
    std::string s(link, n > 0 ? static_cast<size_t>(n) : 0);
    return s.substr(0, s.rfind('/') + 1);
}

using HostFileStore = StoreTest;

TEST_F(HostFileStore, PathsAbsoluteRelativeAndPrefixed)
{
    char out[2048];
    LocalStorage::setRootPrefix("");
    // With an empty prefix an absolute path comes back unchanged.
    ASSERT_EQ(LocalStorage::getRealPath("/etc/vqbiometric/enroll/", out, sizeof out), 0u);
    EXPECT_STREQ(out, "/etc/vqbiometric/enroll/");
    ASSERT_EQ(LocalStorage::getRealPath("templates/", out, sizeof out), 0u);
    // Relative paths resolve against the executable's directory, not the working directory.
    EXPECT_EQ(std::string(out), exeDir() + "templates/");
    ASSERT_EQ(LocalStorage::getAbsolutePath(out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), exeDir());

    // The prefix goes in front of every resolved path; the rest is composed
    // exactly, doubled "/" and "." included.
    LocalStorage::setRootPrefix(root_.c_str());
    ASSERT_EQ(LocalStorage::getRealPath("/etc/vqfingeralg//x/./VO520//", out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), root_ + "/etc/vqfingeralg//x/./VO520//");
    // The store's directory combines both rules: the prefix, then the executable's directory, then
    // the relative path.
    LocalStorage store("templates/");
    EXPECT_TRUE(store.isValid());
    EXPECT_EQ(store.getDirPath(), root_ + exeDir() + "templates/");
}

TEST_F(HostFileStore, PathsThatDoNotFit)
{
    LocalStorage::setRootPrefix("");
    char small[8];
    std::memset(small, 'x', sizeof small);
    // Eight characters need nine bytes with the terminator, one more than the buffer holds; the
    // seven characters of "/a/b/c/" fit exactly.
    EXPECT_EQ(LocalStorage::getRealPath("/a/b/c/d", small, sizeof small), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(small[0], 'x'); // nothing written
    EXPECT_EQ(LocalStorage::getRealPath("/a/b/c/", small, sizeof small), 0u);
    EXPECT_EQ(LocalStorage::getRealPath(nullptr, small, sizeof small), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(LocalStorage::getRealPath("/a", nullptr, 8), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(LocalStorage::getAbsolutePath(small, 2), toU32(CosRet::BUFFER_TOO_SMALL));

    // 2047 characters is the longest path; a bigger caller buffer changes nothing.
    std::vector<char> big(8192);
    // 1 + 2046 = 2047 characters passes. Adding 'b' makes 2048, which fails even though the
    // 8192-byte buffer could hold it.
    const std::string longest = "/" + std::string(2046, 'a');
    EXPECT_EQ(LocalStorage::getRealPath(longest.c_str(), big.data(), big.size()), 0u);
    EXPECT_EQ(LocalStorage::getRealPath((longest + "b").c_str(), big.data(), big.size()),
              toU32(CosRet::BUFFER_TOO_SMALL));

    // Every path operation refuses a longer one before touching anything.
    const std::string tooLong = root_ + "/" + std::string(2100, 'p');
    uint64_t len = 0;
    EXPECT_EQ(LocalStorage::mkdirs(tooLong.c_str()), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(LocalStorage::rmdirs(tooLong.c_str()), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(LocalStorage::fileExists(tooLong.c_str()), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(LocalStorage::removeFile(tooLong.c_str()), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(LocalStorage::readFile(tooLong.c_str(), nullptr, &len), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(LocalStorage::writeFile(tooLong.c_str(), reinterpret_cast<unsigned char *>(small), 1),
              toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(LocalStorage::encryptFile(tooLong.c_str(), tooLong.c_str()), toU32(CosRet::BUFFER_TOO_SMALL));

    // A store whose path cannot be resolved is invalid, not relative to the
    // working directory.
    LocalStorage invalid(std::string(2100, 'r').c_str());
    // An unresolvable path leaves getDirPath empty, and a null path also makes the store invalid.
    EXPECT_FALSE(invalid.isValid());
    EXPECT_EQ(invalid.getDirPath(), "");
    EXPECT_FALSE(LocalStorage(nullptr).isValid());
}

TEST_F(HostFileStore, ReadFileSizesAndFailures)
{
    const std::string f = root_ + "/f.bin";
    const Bytes content = pattern(37);
    writeBytes(f, content);

    uint64_t len = 0;
    // A null buffer is a size query: len receives the file size.
    ASSERT_EQ(LocalStorage::readFile(f.c_str(), nullptr, &len), 0u);
    EXPECT_EQ(len, 37u);

    Bytes buf(64, 0xEE);
    len = 36;
    // A too-small buffer sets len to the size needed (37), and not one byte of the buffer is
    // written.
    EXPECT_EQ(LocalStorage::readFile(f.c_str(), buf.data(), &len), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(len, 37u);
    EXPECT_EQ(buf[0], 0xEE);

    len = buf.size();
    ASSERT_EQ(LocalStorage::readFile(f.c_str(), buf.data(), &len), 0u);
    EXPECT_EQ(len, 37u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 37), content);

    writeBytes(root_ + "/empty", {});
    len = buf.size();
    // An empty file reads successfully with length 0.
    EXPECT_EQ(LocalStorage::readFile((root_ + "/empty").c_str(), buf.data(), &len), 0u);
    EXPECT_EQ(len, 0u);

    EXPECT_EQ(LocalStorage::readFile((root_ + "/missing").c_str(), buf.data(), &len),
              toU32(CosRet::FILE_NOT_FOUND));
    // For readFile a directory counts as missing.
    EXPECT_EQ(LocalStorage::readFile(root_.c_str(), nullptr, &len),
              toU32(CosRet::FILE_NOT_FOUND)); // a directory
    EXPECT_EQ(LocalStorage::readFile(f.c_str(), buf.data(), nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(LocalStorage::readFile(nullptr, buf.data(), &len), toU32(CosRet::ARGUMENTBAD));
}

TEST_F(HostFileStore, ExistenceAndRemoval)
{
    const std::string f = root_ + "/f";
    EXPECT_EQ(LocalStorage::fileExists(f.c_str()), toU32(CosRet::FILE_NOT_FOUND));
    // Removing a file that is not there succeeds.
    EXPECT_EQ(LocalStorage::removeFile(f.c_str()), 0u);
    writeBytes(f, {1});
    EXPECT_EQ(LocalStorage::fileExists(f.c_str()), 0u);
    // fileExists also accepts a directory.
    EXPECT_EQ(LocalStorage::fileExists(root_.c_str()), 0u);
    EXPECT_EQ(LocalStorage::removeFile(f.c_str()), 0u);
    EXPECT_FALSE(exists(f));
    // removeFile refuses a directory with this nonzero code.
    EXPECT_EQ(LocalStorage::removeFile(root_.c_str()), 0x80000001u); // a directory is no file
    EXPECT_EQ(LocalStorage::fileExists(nullptr), toU32(CosRet::ARGUMENTBAD));
}

TEST_F(HostFileStore, MkdirsMakesEachPrefixWithMode0700)
{
    const std::string tree = root_ + "/a/b/c/";
    // Each component is created in turn with mode 0700. Calling again on existing directories
    // succeeds, and an empty path does nothing.
    ASSERT_EQ(LocalStorage::mkdirs(tree.c_str()), 0u);
    for (const char *d : {"/a", "/a/b", "/a/b/c"}) {
        EXPECT_TRUE(isDir(root_ + d)) << d;
        EXPECT_EQ(modeOf(root_ + d), 0700u) << d;
    }
    EXPECT_EQ(LocalStorage::mkdirs(tree.c_str()), 0u); // existing: nothing changes
    EXPECT_EQ(LocalStorage::mkdirs(""), 0u);

    // A backslash ends a prefix as a "/" does.
    ASSERT_EQ(LocalStorage::mkdirs((root_ + "/x\\y/z").c_str()), 0u);
    // "/x\\y/z" yields /x, then a directory named "x\y" beside it in root_, then z inside that
    // one.
    EXPECT_TRUE(isDir(root_ + "/x"));
    EXPECT_TRUE(isDir(root_ + "/x\\y"));
    EXPECT_TRUE(isDir(root_ + "/x\\y/z"));

    writeBytes(root_ + "/file", {1});
    // A regular file in the way cannot become a directory, so mkdirs fails with FILE_NOT_FOUND.
    EXPECT_EQ(LocalStorage::mkdirs((root_ + "/file/sub").c_str()), toU32(CosRet::FILE_NOT_FOUND));
}

TEST_F(HostFileStore, RmdirsRemovesTreeButLeavesLinks)
{
    const std::string tree = root_ + "/t/";
    ASSERT_EQ(LocalStorage::mkdirs((tree + "d1/d2/").c_str()), 0u);
    writeBytes(tree + "f0", {1});
    writeBytes(tree + "d1/f1", {2});
    writeBytes(tree + "d1/d2/f2", {3});
    // Files at every level go before their directories, and the top directory goes too.
    EXPECT_EQ(LocalStorage::rmdirs(tree.c_str()), 0u);
    EXPECT_FALSE(exists(tree));

    // A symbolic link stays (with its directory), and nothing outside is touched.
    const std::string outside = root_ + "/outside";
    writeBytes(outside, {9});
    ASSERT_EQ(LocalStorage::mkdirs((tree + "sub/").c_str()), 0u);
    writeBytes(tree + "sub/f", {1});
    ASSERT_EQ(symlink(outside.c_str(), (tree + "link").c_str()), 0);
    // The symlink is neither followed nor deleted, so its directory cannot be removed: the call
    // returns a nonzero code and the link's target is untouched.
    EXPECT_EQ(LocalStorage::rmdirs(tree.c_str()), 0x80000001u);
    EXPECT_TRUE(exists(tree + "link"));
    EXPECT_TRUE(exists(outside));
    // A tree that does not exist is reported as FILE_NOT_FOUND.
    EXPECT_EQ(LocalStorage::rmdirs((root_ + "/none/").c_str()), toU32(CosRet::FILE_NOT_FOUND));
}

TEST_F(HostFileStore, WriteFileReplacesWholeWith0600)
{
    const std::string f = root_ + "/w.bin";
    const Bytes first = pattern(300, 1);
    // Written files get 0600, and a second write replaces the whole content, so the shorter data
    // keeps no tail of the first.
    ASSERT_EQ(LocalStorage::writeFile(f.c_str(), first.data(), first.size()), 0u);
    EXPECT_EQ(readBytes(f), first);
    EXPECT_EQ(modeOf(f), 0600u);
    const Bytes second = pattern(10, 2);
    ASSERT_EQ(LocalStorage::writeFile(f.c_str(), second.data(), second.size()), 0u);
    EXPECT_EQ(readBytes(f), second);
    EXPECT_EQ(listDir(root_), std::set<std::string>{"w.bin"}); // no temporary file left
    EXPECT_EQ(LocalStorage::writeFile(f.c_str(), nullptr, 1), toU32(CosRet::ARGUMENTBAD));
    // A missing parent directory is not created.
    EXPECT_EQ(LocalStorage::writeFile((root_ + "/no/dir/f").c_str(), first.data(), first.size()),
              toU32(CosRet::FILE_NOT_FOUND));
}

TEST_F(HostFileStore, InterruptedWriteKeepsTheOldFile)
{
    const std::string f = root_ + "/w.bin";
    const Bytes old = pattern(64, 3);
    writeBytes(f, old);
    const Bytes big = pattern(5000, 4);
    {
        // Under WriteLimit(1000) the 5000-byte write cannot finish; the old 64 bytes must remain
        // and no temporary file may stay.
        WriteLimit limit(1000);
        EXPECT_EQ(LocalStorage::writeFile(f.c_str(), big.data(), big.size()), toU32(CosRet::FILE_NOT_FOUND));
    }
    EXPECT_EQ(readBytes(f), old);
    EXPECT_EQ(listDir(root_), std::set<std::string>{"w.bin"});
}

TEST_F(HostFileStore, EncryptInPlaceMatchesEvpAndDecryptsBack)
{
    useOldKeys();
    // Sizes around the 16-byte block. Padding always adds at least one byte, so 100→112, 32→48,
    // 1→16, 15→16 and 16→32.
    for (size_t n : {100u, 32u, 1u, 15u, 16u}) {
        SCOPED_TRACE(n);
        const std::string f = root_ + "/plain";
        const Bytes plain = pattern(n, static_cast<unsigned>(n));
        writeBytes(f, plain);
        // Source and destination may be the same file.
        ASSERT_EQ(LocalStorage::encryptFile(f.c_str(), f.c_str()), 0u);
        const Bytes cipher = readBytes(f);
        EXPECT_EQ(cipher.size(), 16 * (n / 16 + 1));
        EXPECT_EQ(cipher, evpSm4Cbc(kOldFileKey, kFileIV, plain, true));
        const std::string back = root_ + "/back";
        ASSERT_EQ(LocalStorage::decryptFile(f.c_str(), back.c_str()), 0u);
        EXPECT_EQ(readBytes(back), plain);
        EXPECT_EQ(modeOf(back), 0600u);
    }
}

TEST_F(HostFileStore, EncryptionFailuresLeaveNoDestination)
{
    useOldKeys();
    const std::string dst = root_ + "/dst";
    writeBytes(root_ + "/empty", {});
    // An empty source is refused with ARGUMENTBAD, and no destination is created.
    EXPECT_EQ(LocalStorage::encryptFile((root_ + "/empty").c_str(), dst.c_str()), toU32(CosRet::ARGUMENTBAD));
    EXPECT_FALSE(exists(dst));

    writeBytes(root_ + "/twenty", pattern(20));
    // 20 bytes is not a whole number of blocks.
    EXPECT_EQ(LocalStorage::decryptFile((root_ + "/twenty").c_str(), dst.c_str()),
              toU32(CosRet::CRYPTO_FAIL));
    EXPECT_FALSE(exists(dst));

    // Wrong padding under the right length.
    writeBytes(root_ + "/garbage", pattern(32));
    // 32 bytes is block-aligned but does not decrypt to valid padding.
    EXPECT_EQ(LocalStorage::decryptFile((root_ + "/garbage").c_str(), dst.c_str()),
              toU32(CosRet::CRYPTO_FAIL));
    EXPECT_FALSE(exists(dst));

    uint64_t len = 0;
    const std::string missing = root_ + "/missing";
    // encryptFile reports a missing source as ARGUMENTBAD, while readFile reports FILE_NOT_FOUND.
    EXPECT_EQ(LocalStorage::encryptFile(missing.c_str(), dst.c_str()), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(LocalStorage::readFile(missing.c_str(), nullptr, &len), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(LocalStorage::encryptFile(nullptr, dst.c_str()), toU32(CosRet::ARGUMENTBAD));
}

TEST_F(HostFileStore, FileKeyIsMadeOncePerInstallation)
{
    // No key file yet: one is made (16 bytes, 0600) and used from then on.
    const std::string f = root_ + "/p";
    const Bytes plain = pattern(50);
    writeBytes(f, plain);
    ASSERT_EQ(LocalStorage::encryptFile(f.c_str(), (f + ".enc").c_str()), 0u);
    const std::string keyFile = keys_ + "/" + LocalStorage::FILE_KEY_NAME;
    const Bytes key = readBytes(keyFile);
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(modeOf(keyFile), 0600u);
    // The new key differs from the fixed one that useOldKeys installs.
    EXPECT_NE(key, kOldFileKey);
    EXPECT_EQ(readBytes(f + ".enc"), evpSm4Cbc(key, kFileIV, plain, true));
    ASSERT_EQ(LocalStorage::decryptFile((f + ".enc").c_str(), (f + ".dec").c_str()), 0u);
    EXPECT_EQ(readBytes(f + ".dec"), plain);

    // A key file of the wrong size is refused, not replaced.
    writeBytes(keyFile, Bytes(15, 1));
    // A 15-byte key file is refused with CRYPTO_FAIL, and the file is left as it was.
    EXPECT_EQ(LocalStorage::encryptFile(f.c_str(), (f + ".x").c_str()), toU32(CosRet::CRYPTO_FAIL));
    EXPECT_FALSE(exists(f + ".x"));
    EXPECT_EQ(readBytes(keyFile).size(), 15u);
}

TEST_F(HostFileStore, StreamsPlainAndEncrypted)
{
    useOldKeys();
    const std::string f = root_ + "/s";
    const Bytes plain = pattern(45);
    {
        FILE *fp = fopen(f.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        // writeEncFile writes the SM4-CBC ciphertext under the file key and IV, so 45 bytes pad to
        // 48; a zero length is refused.
        EXPECT_EQ(LocalStorage::writeEncFile(fp, plain.data(), plain.size()), 0u);
        EXPECT_EQ(LocalStorage::writeEncFile(fp, plain.data(), 0), toU32(CosRet::ARGUMENTBAD));
        fclose(fp);
    }
    EXPECT_EQ(readBytes(f), evpSm4Cbc(kOldFileKey, kFileIV, plain, true));
    FILE *fp = fopen(f.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    uint64_t len = 0;
    // Each readEncFile call yields the full plaintext again, even after earlier calls have read
    // the same stream.
    ASSERT_EQ(LocalStorage::readEncFile(fp, nullptr, &len), 0u);
    EXPECT_EQ(len, 45u);
    Bytes buf(64);
    len = 44;
    EXPECT_EQ(LocalStorage::readEncFile(fp, buf.data(), &len), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(len, 44u); // unlike readFile, the length stays
    len = buf.size();
    ASSERT_EQ(LocalStorage::readEncFile(fp, buf.data(), &len), 0u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(len)), plain);
    // The plain stream reader sees the ciphertext.
    len = buf.size();
    ASSERT_EQ(LocalStorage::readFileData(fp, buf.data(), &len), 0u);
    EXPECT_EQ(len, 48u);
    fclose(fp);
    // A null stream is refused.
    EXPECT_EQ(LocalStorage::readEncFile(nullptr, buf.data(), &len), toU32(CosRet::ARGUMENTBAD));
}

TEST_F(HostFileStore, StreamWriteThatFailsIsReported)
{
    // On Linux, /dev/full opens normally but every write to it fails with a no-space error, and
    // writeFileData reports that as FILE_NOT_FOUND.
    FILE *fp = fopen("/dev/full", "wb");
    ASSERT_NE(fp, nullptr);
    const Bytes data = pattern(10);
    EXPECT_EQ(LocalStorage::writeFileData(fp, data.data(), data.size()), toU32(CosRet::FILE_NOT_FOUND));
    fclose(fp);
}

} // namespace
