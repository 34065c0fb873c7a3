// Builds a template directory from arbitrary bytes (entries of a name choice,
// a flag byte and a length-prefixed content) and lists it, with entries that
// ask for identifiers into buffers of fuzzed capacity. The listing must
// never write past a buffer, must list only 8-digit regular files, sorted,
// and must report the count it needs when the capacity is short.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "COSAPI_FPRecord.h"
#include "LocalStorage_MOH.h"
#include "StoreFuzzUtil.h"

namespace
{

std::string g_dir;
const char *const kNames[] = {"00000000", "00000001", "00000002", "00000010",  "99999999", "12345678",
                              "0000001",  "0000000a", "template", "000000011", "00000003", "00000004"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_dir = storeFuzzSetUp("mohlisting") + "/templates/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    LocalStorage::rmdirs(g_dir.c_str());
    if (LocalStorage::mkdirs(g_dir.c_str()) != 0) {
        abort();
    }
    std::set<uint64_t> expected;
    std::vector<uint8_t> capacities;
    size_t pos = 0;
    while (pos + 3 <= size && capacities.size() < 16) {
        const uint8_t choice = data[pos];
        const uint8_t flags = data[pos + 1];
        const size_t len = std::min<size_t>(data[pos + 2] * 8u, size - pos - 3);
        const char *name = kNames[choice % kNameCount];
        const std::string path = g_dir + name;
        if ((flags & 0x80) != 0) {
            mkdir(path.c_str(), 0700); // a directory with a record's name
        } else if (LocalStorage::writeFile(path.c_str(), data + pos + 3, len) == 0 &&
                   LocalStorage_MOH::checkRecordFileName(name) == 0) {
            expected.insert(strtoull(name, nullptr, 10));
        }
        capacities.push_back(flags);
        pos += 3 + len;
    }

    LocalStorage_MOH store(g_dir.c_str());
    uint64_t count = 0;
    if (store.getRecordList(nullptr, &count) != 0 || count != expected.size()) {
        abort();
    }
    if (count > 0) {
        uint64_t shortCount = count - 1;
        std::vector<_COSAPI_FPRecord> none(count);
        if (store.getRecordList(none.data(), &shortCount) != 0x80000008 || shortCount != count) {
            abort();
        }
    }

    // Entries asking for identifiers get guarded buffers of fuzzed capacity.
    constexpr size_t kGuard = 8;
    std::vector<_COSAPI_FPRecord> items(count);
    std::vector<std::vector<unsigned char>> buffers(count);
    for (uint64_t k = 0; k < count; ++k) {
        const uint8_t flags = k < capacities.size() ? capacities[k] : 0;
        if ((flags & 1) != 0) {
            const size_t cap = (flags >> 1) & 0x3F;
            buffers[k].assign(cap + kGuard, 0xA5);
            items[k].type = COSAPI_FPDATA_DATA;
            items[k].value = reinterpret_cast<uint64_t>(buffers[k].data());
            items[k].length = cap;
        }
    }
    uint64_t filled = count;
    const uint32_t rc = store.getRecordList(items.data(), &filled);
    for (uint64_t k = 0; k < count; ++k) {
        const std::vector<unsigned char> &b = buffers[k];
        for (size_t i = b.size() >= kGuard ? b.size() - kGuard : b.size(); i < b.size(); ++i) {
            if (b[i] != 0xA5) {
                abort();
            }
        }
    }
    if (rc == 0) {
        if (filled != count) {
            abort();
        }
        uint64_t last = 0;
        for (uint64_t k = 0; k < filled; ++k) {
            const _COSAPI_FPRecord &item = items[k];
            if (item.type == COSAPI_FPDATA_INDEX) {
                if (expected.count(item.value) == 0 || item.value < last) {
                    abort();
                }
                last = item.value;
            } else if (item.type == COSAPI_FPDATA_DATA) {
                if (item.length > LocalStorage_MOH::MAX_ID_LENGTH) {
                    abort();
                }
            } else {
                abort();
            }
        }
    }
    return 0;
}
