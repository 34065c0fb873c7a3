// Feeds arbitrary bytes to the template record reader, as a stored file of
// any length (clear or version 2) and as clear bytes sealed under the
// installation's record key, so the length checks also see attacker-chosen
// values after decryption. Every accepted record must lie inside its clear
// bytes, and writing it again must give a file that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CommUtil_Crypto.h"
#include "CommUtil_KeyFile.h"
#include "LocalStorage_MOH.h"
#include "StoreFuzzUtil.h"

namespace
{

unsigned char g_key[16];

void checkAccepted(const MOHRecord *rec, uint64_t clearLength)
{
    if (rec->idLength > LocalStorage_MOH::MAX_ID_LENGTH || clearLength < sizeof(MOHRecord) ||
        rec->templateLength > clearLength - sizeof(MOHRecord)) {
        abort();
    }
    std::vector<unsigned char> file;
    if (LocalStorage_MOH::encodeRecord(rec, file) != 0) {
        abort();
    }
    MOHRecord *again = nullptr;
    if (LocalStorage_MOH::decodeRecord(file.data(), file.size(), &again) != 0) {
        abort();
    }
    if (memcmp(again, rec, sizeof(MOHRecord) + rec->templateLength) != 0) {
        abort();
    }
    LocalStorage_MOH::freeMOHRecord(again);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    storeFuzzSetUp("mohrecord");
    if (CommUtil_LoadOrCreateKeyFile(LocalStorage::RECORD_KEY_NAME, g_key, sizeof g_key) != KEYFILE_OK) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    std::vector<unsigned char> file(data + 1, data + size);
    uint64_t clearLength = file.size();
    if ((data[0] & 1) != 0 && !file.empty()) {
        // The rest of the input is the clear record behind the version.
        const std::vector<unsigned char> plain(file);
        file.assign({2, 0, 0, 0});
        file.resize(4 + plain.size() + 16);
        uint64_t outLen = plain.size() + 16;
        if (CommUtil_sm4_cbc(g_key, LocalStorage_MOH::m_iv, plain.data(), plain.size(), file.data() + 4,
                             &outLen, 1, 1) != 0) {
            abort();
        }
        file.resize(4 + outLen);
        clearLength = 4 + plain.size();
    }
    MOHRecord *rec = nullptr;
    const uint32_t rc = LocalStorage_MOH::decodeRecord(file.data(), file.size(), &rec);
    if (rc == 0) {
        checkAccepted(rec, clearLength);
        LocalStorage_MOH::freeMOHRecord(rec);
    } else if (rec != nullptr) {
        abort();
    }
    return 0;
}
