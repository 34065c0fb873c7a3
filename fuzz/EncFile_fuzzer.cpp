// Feeds arbitrary bytes to the encrypted-file readers of the host file store:
// readEncFile on a stream holding them (any length, any padding), and
// decryptFile on a file holding them. Bytes sealed under the installation's
// file key must read back whole; a result never exceeds its ciphertext, and a
// failed decryption leaves no destination.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "LocalStorage.h"
#include "StoreFuzzUtil.h"

namespace
{
std::string g_dir;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_dir = storeFuzzSetUp("encfile");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    std::vector<unsigned char> bytes(data + 1, data + size);
    const bool seal = (data[0] & 1) != 0 && !bytes.empty();
    const std::vector<unsigned char> plain(bytes);
    if (seal) {
        FILE *out = tmpfile();
        if (out == nullptr || LocalStorage::writeEncFile(out, plain.data(), plain.size()) != 0) {
            abort();
        }
        uint64_t len = 0;
        if (LocalStorage::readFileData(out, nullptr, &len) != 0) {
            abort();
        }
        bytes.resize(len);
        if (LocalStorage::readFileData(out, bytes.data(), &len) != 0) {
            abort();
        }
        fclose(out);
    }

    std::vector<unsigned char> buf(bytes.size() + 1);
    FILE *fp = tmpfile();
    if (fp == nullptr || LocalStorage::writeFileData(fp, bytes.data(), bytes.size()) != 0) {
        abort();
    }
    uint64_t len = buf.size();
    const uint32_t rc = LocalStorage::readEncFile(fp, buf.data(), &len);
    fclose(fp);
    if (rc == 0 && (len > bytes.size() || bytes.size() - len > 16 || bytes.size() % 16 != 0)) {
        abort();
    }
    if (seal && (rc != 0 || len != plain.size() || memcmp(buf.data(), plain.data(), len) != 0)) {
        abort();
    }

    // The same bytes as a file, decrypted to another file.
    const std::string src = g_dir + "/in";
    const std::string dst = g_dir + "/out";
    unlink(dst.c_str());
    if (LocalStorage::writeFile(src.c_str(), bytes.data(), bytes.size()) != 0) {
        abort();
    }
    const uint32_t fileRc = LocalStorage::decryptFile(src.c_str(), dst.c_str());
    if (fileRc != rc) {
        abort();
    }
    if (fileRc != 0 && access(dst.c_str(), F_OK) == 0) {
        abort();
    }
    return 0;
}
