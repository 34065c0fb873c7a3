// Shared by the host store tests: a temporary root with its own key store,
// direct file helpers that bypass the stores, an independent SM4-CBC through
// OpenSSL's EVP interface, and a way to make file writes fail.
#pragma once
#include "../../platform/test_support.h"
#include "../../CommUtility/CryptoTestHex.h"

#include "LocalStorage.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace storagetest
{

using Bytes = std::vector<unsigned char>;
using cryptotest::fromHex;

// The key values the stores were first written under; an installation holding
// such files sets its key files to them.
inline const Bytes kOldFileKey = fromHex("7e1b94c02fd8a65e3b70c9d14a82f6e5");
inline const Bytes kFileIV = fromHex("c4a9012e7fb35d68e0194bc7a2f53d86");
inline const Bytes kOldRecordKey = fromHex("3f8ad27c65e190b4d7a23e5f08c61b9d");
inline const Bytes kRecordIV = fromHex("9b0e47d2c1a86f35e24b7d09a3f6c815");

inline Bytes readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool isDir(const std::string &path)
{
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool exists(const std::string &path)
{
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

inline unsigned modeOf(const std::string &path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

inline std::set<std::string> listDir(const std::string &path)
{
    std::set<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// SM4-CBC with PKCS #7 padding straight through EVP.
inline Bytes evpSm4Cbc(const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, t = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &t) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(static_cast<size_t>(n + t));
    return out;
}

inline Bytes pattern(size_t n, unsigned seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return b;
}

// Files grown past limit bytes fail to write (EFBIG) while the object lives:
// a write that breaks off after its temporary file was made.
class WriteLimit
{
public:
    explicit WriteLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~WriteLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }
    WriteLimit(const WriteLimit &) = delete;
    WriteLimit &operator=(const WriteLimit &) = delete;

private:
    rlimit old_{};
    sighandler_t oldHandler_;
};

// A temporary root for the stores' absolute paths and a key store of its own.
class StoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root_ = dir_.path();
        keys_ = root_ + "/keys";
        setenv("ZEL_T7410_STORAGE_DIR", keys_.c_str(), 1);
        LocalStorage::setRootPrefix(root_.c_str());
    }
    void TearDown() override
    {
        LocalStorage::setRootPrefix("");
        unsetenv("ZEL_T7410_STORAGE_DIR");
    }
    // Key files set to the values the stores' files were first written under.
    void useOldKeys() const
    {
        mkdir(keys_.c_str(), 0700);
        writeBytes(keys_ + "/" + LocalStorage::FILE_KEY_NAME, kOldFileKey);
        writeBytes(keys_ + "/" + LocalStorage::RECORD_KEY_NAME, kOldRecordKey);
    }
    // Path below the temporary root.
    std::string at(const std::string &absolute) const { return root_ + absolute; }

    TempDir dir_;
    std::string root_;
    std::string keys_;
};

} // namespace storagetest
