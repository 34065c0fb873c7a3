#include "LocalStorage.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "COSCommon.h"
#include "CommUtil_Crypto.h"
#include "CommUtil_File.h"
#include "CommUtil_KeyFile.h"

const unsigned char LocalStorage::m_fileIV[16] = {0xc4, 0xa9, 0x01, 0x2e, 0x7f, 0xb3, 0x5d, 0x68,
                                                  0xe0, 0x19, 0x4b, 0xc7, 0xa2, 0xf5, 0x3d, 0x86};

namespace
{

constexpr uint32_t kOk = 0;
constexpr uint32_t kUnknown = toU32(CosRet::UNKOWN);
constexpr uint32_t kArgumentBad = toU32(CosRet::ARGUMENTBAD);
constexpr uint32_t kFileNotFound = toU32(CosRet::FILE_NOT_FOUND);
constexpr uint32_t kBufferTooSmall = toU32(CosRet::BUFFER_TOO_SMALL);
constexpr uint32_t kHostMemory = toU32(CosRet::HOST_MEMORY);
constexpr uint32_t kCryptoFail = toU32(CosRet::CRYPTO_FAIL);

constexpr const char *kExeLink = "/proc/self/exe";

std::mutex &rootMutex()
{
    static std::mutex m;
    return m;
}

std::string &rootPrefix()
{
    static std::string prefix;
    return prefix;
}

bool exists(const char *path)
{
    struct stat st = {};
    return lstat(path, &st) == 0;
}

// One step of the directory walk: an existing entry of any kind is accepted.
bool ensureDir(const std::string &path)
{
    if (exists(path.c_str()))
        return true;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

class File
{
public:
    explicit File(FILE *fp) : fp_(fp) {}
    ~File()
    {
        if (fp_ != nullptr)
            fclose(fp_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    FILE *get() const { return fp_; }

private:
    FILE *fp_;
};

// Opens path for reading when it is a regular file.
FILE *openRegular(const char *path)
{
    FILE *fp = fopen(path, "rbe");
    if (fp == nullptr)
        return nullptr;
    struct stat st = {};
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(fp);
        return nullptr;
    }
    return fp;
}

// Removes the regular files and sub-directories below the directory open as
// fd (taken over and closed). Entries are examined without following links;
// links, devices and other entries stay, and the removal then fails.
uint32_t removeTreeContents(int fd)
{
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return kUnknown;
    }
    uint32_t rc = kOk;
    while (const dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st = {};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = kUnknown;
            break;
        }
        if (S_ISREG(st.st_mode)) {
            if (unlinkat(dirfd(dir), entry->d_name, 0) != 0) {
                rc = kUnknown;
                break;
            }
        } else if (S_ISDIR(st.st_mode)) {
            const int child = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || removeTreeContents(child) != kOk ||
                unlinkat(dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0) {
                rc = kUnknown;
                break;
            }
        }
        // Links, devices and other entries stay where they are.
    }
    closedir(dir);
    return rc;
}

} // namespace

LocalStorage::LocalStorage(const char *path) : m_valid(false)
{
    char buf[PATH_BUFFER] = {};
    if (path != nullptr && getRealPath(path, buf, sizeof buf) == kOk) {
        m_dirPath = buf;
        m_valid = true;
    }
}

LocalStorage::~LocalStorage() = default;

void LocalStorage::setRootPrefix(const char *prefix)
{
    std::lock_guard<std::mutex> lock(rootMutex());
    rootPrefix() = prefix != nullptr ? prefix : "";
}

std::string LocalStorage::getRootPrefix()
{
    std::lock_guard<std::mutex> lock(rootMutex());
    return rootPrefix();
}

bool LocalStorage::pathFits(const char *path)
{
    return strnlen(path, PATH_BUFFER) < PATH_BUFFER;
}

uint32_t LocalStorage::getRealPath(const char *path, char *out, uint64_t size)
{
    if (path == nullptr || out == nullptr)
        return kArgumentBad;
    std::string composed = getRootPrefix();
    if (path[0] == '/') {
        composed += path;
    } else {
        char exeDir[PATH_BUFFER] = {};
        const uint32_t rc = getAbsolutePath(exeDir, sizeof exeDir);
        if (rc != kOk)
            return rc;
        // A link without any "/" gives no directory: a relative store path
        // cannot be placed then.
        if (exeDir[0] != '/')
            return kUnknown;
        composed += exeDir;
        composed += path;
    }
    if (composed.size() >= PATH_BUFFER || composed.size() + 1 > size)
        return kBufferTooSmall;
    memcpy(out, composed.c_str(), composed.size() + 1);
    return kOk;
}

uint32_t LocalStorage::getAbsolutePath(char *out, uint64_t size)
{
    if (out == nullptr)
        return kArgumentBad;
    char link[PATH_BUFFER] = {};
    const ssize_t n = readlink(kExeLink, link, sizeof link);
    if (n <= 0)
        return kUnknown;
    // A link that fills the whole buffer may have been cut short.
    if (static_cast<uint64_t>(n) >= sizeof link)
        return kBufferTooSmall;
    const char *last = static_cast<const char *>(memrchr(link, '/', static_cast<size_t>(n)));
    if (last == nullptr)
        return kOk;
    const uint64_t p = static_cast<uint64_t>(last - link);
    if (size < p + 2)
        return kBufferTooSmall;
    memcpy(out, link, p + 1);
    out[p + 1] = '\0';
    return kOk;
}

uint32_t LocalStorage::mkdirs(const char *path)
{
    if (path == nullptr)
        return kArgumentBad;
    if (!pathFits(path))
        return kBufferTooSmall;
    const std::string whole(path);
    if (whole.empty())
        return kOk;
    for (size_t i = 1; i < whole.size(); ++i) {
        if ((whole[i] == '/' || whole[i] == '\\') && !ensureDir(whole.substr(0, i)))
            return kFileNotFound;
    }
    return ensureDir(whole) ? kOk : kFileNotFound;
}

uint32_t LocalStorage::rmdirs(const char *path)
{
    if (path == nullptr)
        return kArgumentBad;
    if (!pathFits(path))
        return kBufferTooSmall;
    // The directory itself and everything below are opened relative to their
    // parent without following a symbolic link, so a link put in the place of
    // a directory during the walk is never entered. A trailing "/" would make
    // the last component followed, so it is opened without one.
    std::string own(path);
    while (own.size() > 1 && own.back() == '/')
        own.pop_back();
    const int fd = open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return kFileNotFound;
    const uint32_t rc = removeTreeContents(fd);
    if (rc != kOk)
        return rc;
    return rmdir(own.c_str()) == 0 ? kOk : kUnknown;
}

uint32_t LocalStorage::fileExists(const char *path)
{
    if (path == nullptr)
        return kArgumentBad;
    if (!pathFits(path))
        return kBufferTooSmall;
    return exists(path) ? kOk : kFileNotFound;
}

uint32_t LocalStorage::removeFile(const char *path)
{
    if (path == nullptr)
        return kArgumentBad;
    if (!pathFits(path))
        return kBufferTooSmall;
    if (unlink(path) == 0 || errno == ENOENT)
        return kOk;
    return kUnknown;
}

uint32_t LocalStorage::readFileData(FILE *fp, unsigned char *buf, uint64_t *len)
{
    if (fp == nullptr || len == nullptr)
        return kArgumentBad;
    if (fseeko(fp, 0, SEEK_END) != 0)
        return kFileNotFound;
    const off_t end = ftello(fp);
    if (end < 0 || fseeko(fp, 0, SEEK_SET) != 0)
        return kFileNotFound;
    const uint64_t size = static_cast<uint64_t>(end);
    if (buf == nullptr) {
        *len = size;
        return kOk;
    }
    if (*len < size) {
        *len = size;
        return kBufferTooSmall;
    }
    uint64_t done = 0;
    while (done < size) {
        const size_t n = fread(buf + done, 1, size - done, fp);
        // A file that ends before its reported size (or fails) ends the read.
        if (n == 0)
            return kFileNotFound;
        done += n;
    }
    *len = size;
    return kOk;
}

uint32_t LocalStorage::writeFileData(FILE *fp, const unsigned char *data, uint64_t count)
{
    if (fp == nullptr || (data == nullptr && count != 0))
        return kArgumentBad;
    uint64_t done = 0;
    while (done < count) {
        const size_t n = fwrite(data + done, 1, count - done, fp);
        if (n == 0)
            return kFileNotFound;
        done += n;
    }
    return fflush(fp) == 0 ? kOk : kFileNotFound;
}

uint32_t LocalStorage::readWhole(const char *path, std::vector<unsigned char> &out, uint32_t openFailCode)
{
    File fp(openRegular(path));
    if (fp.get() == nullptr)
        return openFailCode;
    uint64_t size = 0;
    uint32_t rc = readFileData(fp.get(), nullptr, &size);
    if (rc != kOk)
        return rc;
    try {
        out.assign(size, 0);
    } catch (const std::exception &) { // bad_alloc, or larger than a vector holds
        return kHostMemory;
    }
    if (size == 0)
        return kOk;
    rc = readFileData(fp.get(), out.data(), &size);
    // The file may have grown between the two looks: keep what was asked.
    if (rc == kBufferTooSmall)
        rc = kFileNotFound;
    return rc;
}

uint32_t LocalStorage::readFile(const char *path, unsigned char *buf, uint64_t *len)
{
    if (path == nullptr || len == nullptr)
        return kArgumentBad;
    if (!pathFits(path))
        return kBufferTooSmall;
    File fp(openRegular(path));
    if (fp.get() == nullptr)
        return kFileNotFound;
    return readFileData(fp.get(), buf, len);
}

uint32_t LocalStorage::replaceFile(const char *path, const unsigned char *data, uint64_t count,
                                   uint32_t openFailCode)
{
    const std::string target(path);
    if (target.empty() || target.back() == '/')
        return openFailCode; // no file name
    // A hidden temporary name that no listing of the stores takes for one of its files.
    bool tempMade = false;
    if (CommUtil_ReplaceFile(target, data, count, false, &tempMade) == 0)
        return kOk;
    return tempMade ? kFileNotFound : openFailCode;
}

uint32_t LocalStorage::writeFile(const char *path, const unsigned char *data, uint64_t count)
{
    if (path == nullptr || (data == nullptr && count != 0))
        return kArgumentBad;
    if (!pathFits(path))
        return kBufferTooSmall;
    return replaceFile(path, data, count, kFileNotFound);
}

uint32_t LocalStorage::sm4Cbc(const char *keyName, const unsigned char *iv, bool encrypt,
                              const unsigned char *in, uint64_t inLen, std::vector<unsigned char> &out)
{
    out.clear();
    if (in == nullptr || inLen == 0) // the cipher's own answer to empty input
        return COSCommon_CommUtilRetConvert(toU32(UtilRet::ARGUMENTBAD));
    unsigned char key[KEY_LEN];
    // A key file that cannot be read or made leaves nothing to decrypt with:
    // files written under a lost key are unreadable and must be made again.
    if (CommUtil_LoadOrCreateKeyFile(keyName, key, sizeof key) != KEYFILE_OK)
        return kCryptoFail;
    try {
        out.resize(encrypt ? inLen + 16 : inLen);
    } catch (const std::exception &) {
        OPENSSL_cleanse(key, sizeof key);
        return kHostMemory;
    }
    uint64_t outLen = out.size();
    const uint32_t rc = CommUtil_sm4_cbc(key, iv, in, inLen, out.data(), &outLen, 1, encrypt ? 1 : 0);
    OPENSSL_cleanse(key, sizeof key);
    if (rc != kOk) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return COSCommon_CommUtilRetConvert(rc);
    }
    out.resize(outLen);
    return kOk;
}

uint32_t LocalStorage::readEncFile(FILE *fp, unsigned char *buf, uint64_t *len)
{
    if (fp == nullptr || len == nullptr)
        return kArgumentBad;
    uint64_t size = 0;
    uint32_t rc = readFileData(fp, nullptr, &size);
    if (rc != kOk)
        return rc;
    std::vector<unsigned char> cipher;
    try {
        cipher.resize(size);
    } catch (const std::exception &) {
        return kHostMemory;
    }
    if (size != 0) {
        rc = readFileData(fp, cipher.data(), &size);
        if (rc != kOk)
            return rc == kBufferTooSmall ? kFileNotFound : rc;
    }
    std::vector<unsigned char> plain;
    rc = sm4Cbc(FILE_KEY_NAME, m_fileIV, false, cipher.data(), cipher.size(), plain);
    if (rc != kOk)
        return rc;
    if (buf == nullptr) {
        *len = plain.size();
    } else if (*len < plain.size()) {
        rc = kBufferTooSmall;
    } else {
        memcpy(buf, plain.data(), plain.size());
        *len = plain.size();
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
}

uint32_t LocalStorage::writeEncFile(FILE *fp, const unsigned char *data, uint64_t count)
{
    if (fp == nullptr || data == nullptr || count == 0)
        return kArgumentBad;
    std::vector<unsigned char> cipher;
    const uint32_t rc = sm4Cbc(FILE_KEY_NAME, m_fileIV, true, data, count, cipher);
    if (rc != kOk)
        return rc;
    return writeFileData(fp, cipher.data(), cipher.size());
}

uint32_t LocalStorage::encryptFile(const char *src, const char *dst)
{
    return transformFile(src, dst, true);
}

uint32_t LocalStorage::decryptFile(const char *src, const char *dst)
{
    return transformFile(src, dst, false);
}

uint32_t LocalStorage::transformFile(const char *src, const char *dst, bool encrypt)
{
    if (src == nullptr || dst == nullptr)
        return kArgumentBad;
    if (!pathFits(src) || !pathFits(dst))
        return kBufferTooSmall;
    std::vector<unsigned char> in;
    uint32_t rc = readWhole(src, in, kArgumentBad);
    if (rc != kOk)
        return rc;
    std::vector<unsigned char> out;
    rc = sm4Cbc(FILE_KEY_NAME, m_fileIV, encrypt, in.data(), in.size(), out);
    OPENSSL_cleanse(in.data(), in.size());
    if (rc != kOk)
        return rc;
    // Written by the replace rule: the destination changes only when all of
    // it is on disk, so source and destination may be the same file.
    rc = replaceFile(dst, out.data(), out.size(), kArgumentBad);
    OPENSSL_cleanse(out.data(), out.size());
    return rc;
}
