// Host file store: the base of the template and image-dump stores. An
// instance holds one directory path, resolved once; everything else is a set
// of class-level whole-file operations (paths, directories, reads, writes and
// SM4-CBC file encryption under the installation's file key).
//
// Files are written to a temporary name in the same directory, flushed,
// synced and renamed over the old one (mode 0600); directories are made 0700.
// Every path these operations take or build is at most 2047 characters.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class LocalStorage
{
public:
    // Resolves path with getRealPath. A path that cannot be resolved leaves
    // the store invalid: its directory path is empty and every instance
    // operation of the derived stores answers 0x80000005.
    explicit LocalStorage(const char *path);
    virtual ~LocalStorage();
    LocalStorage(const LocalStorage &) = delete;
    LocalStorage &operator=(const LocalStorage &) = delete;

    const std::string &getDirPath() const { return m_dirPath; }
    bool isValid() const { return m_valid; }

    // Root prefix put in front of every absolute path the host stores build
    // (getRealPath): empty by default, so production paths are used as they
    // are; tests set a temporary directory. Process-wide.
    static void setRootPrefix(const char *prefix);
    static std::string getRootPrefix();

    // Absolute form of path into out (size bytes): the root prefix, then an
    // absolute path as given or a relative one behind the executable's
    // directory. 0x80000002 NULL argument, 0x80000008 does not fit (or longer
    // than 2047 characters), 0x80000001 executable's directory unknown.
    static uint32_t getRealPath(const char *path, char *out, uint64_t size);
    // Directory of the running executable with its final "/".
    static uint32_t getAbsolutePath(char *out, uint64_t size);
    // Creates each missing directory along path ("/" and "\" end a prefix).
    static uint32_t mkdirs(const char *path);
    // Removes the directory (path ends with "/") with its regular files and
    // sub-directories; any other entry is left and the removal then fails
    // with 0x80000001.
    static uint32_t rmdirs(const char *path);
    // 0 when the path names any kind of entry, else 0x80000005.
    static uint32_t fileExists(const char *path);
    // Removes a file; a missing one is a success; 0x80000001 on failure.
    static uint32_t removeFile(const char *path);
    // Whole file into buf. NULL buf: *len = size (a query). *len smaller than
    // the size: *len = size, 0x80000008. Missing or not a regular file, or a
    // read that makes no progress: 0x80000005.
    static uint32_t readFile(const char *path, unsigned char *buf, uint64_t *len);
    // Replaces the file with the count bytes (temporary name, sync, rename).
    // Any failure: 0x80000005 and the old file stays as it was.
    static uint32_t writeFile(const char *path, const unsigned char *data, uint64_t count);
    // As readFile on a stream the caller opened and keeps open.
    static uint32_t readFileData(FILE *fp, unsigned char *buf, uint64_t *len);
    // Writes all bytes at the stream's position and flushes; 0x80000005 on a
    // write or flush that fails.
    static uint32_t writeFileData(FILE *fp, const unsigned char *data, uint64_t count);
    // Decryption of the stream's whole content under the file key. A short
    // *len gives 0x80000008 and leaves *len unchanged.
    static uint32_t readEncFile(FILE *fp, unsigned char *buf, uint64_t *len);
    // Writes the encryption of the bytes under the file key.
    static uint32_t writeEncFile(FILE *fp, const unsigned char *data, uint64_t count);
    // Whole source file, encrypted or decrypted under the file key, to the
    // destination (the source is read whole first, so both may be the same
    // path). Ciphertext only: 16 * (n / 16 + 1) bytes for n bytes.
    static uint32_t encryptFile(const char *src, const char *dst);
    static uint32_t decryptFile(const char *src, const char *dst);

    // Names of the per-installation key files in the driver's store directory
    // (CommUtil_StoreDir): the file key, and the template records' key.
    static constexpr const char *FILE_KEY_NAME = "hostfile.key";
    static constexpr const char *RECORD_KEY_NAME = "mohrecord.key";
    static constexpr uint64_t KEY_LEN = 16;
    static constexpr uint64_t PATH_BUFFER = 2048; // longest path 2047 characters

    // IV of every file encryption; the key is the installation's file key.
    static const unsigned char m_fileIV[16];

protected:
    // SM4-CBC with PKCS #7 padding under the key of key file keyName and iv;
    // out is resized to the result. Failures are library codes: a key file
    // that cannot be read or made gives 0x80000019 (the data it protected,
    // if any, is unreadable and must be made again).
    static uint32_t sm4Cbc(const char *keyName, const unsigned char *iv, bool encrypt,
                           const unsigned char *in, uint64_t inLen, std::vector<unsigned char> &out);
    // Whole regular file into out. Open failure gives openFailCode.
    static uint32_t readWhole(const char *path, std::vector<unsigned char> &out, uint32_t openFailCode);
    // Temporary file in path's directory, all bytes, fsync, close, rename.
    // The temporary file cannot be made: openFailCode; any later failure:
    // 0x80000005. On failure the temporary file is removed and the old file
    // stays.
    static uint32_t replaceFile(const char *path, const unsigned char *data, uint64_t count,
                                uint32_t openFailCode);
    static bool pathFits(const char *path);
    static uint32_t transformFile(const char *src, const char *dst, bool encrypt);

private:
    std::string m_dirPath;
    bool m_valid;
};
