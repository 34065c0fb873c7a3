// The reader of adopted trained-table files: any bytes are parsed or refused
// with a code; whatever parses is written back and reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adopted.h"
#include "weightgen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The real match-prediction row, and a four-entry quality row so short
    // inputs reach the value and hash checks.
    static const std::vector<wgen::RegistryRow> registry = {
        {"WGT_IMAGE_MATCH_PREDICT", wgen::kLayoutPredict5, 7454},
        {"Q", wgen::kLayoutQty16, 4},
    };
    const std::string text(reinterpret_cast<const char *>(data), size);
    wgen::AdoptedTable t;
    std::string detail;
    const wgen::AdoptedStatus s = wgen::parseAdopted(text, registry, t, &detail);
    if (s != wgen::AdoptedStatus::Ok) {
        if (!t.values.empty() || !t.table.empty() || detail.empty()) {
            abort();
        }
        return 0;
    }
    wgen::AdoptedTable again;
    if (wgen::tableDigest(t.values) != t.sha256 || t.first_finger < 100 ||
        wgen::parseAdopted(wgen::formatAdopted(t), registry, again) != wgen::AdoptedStatus::Ok ||
        again.values != t.values || again.recipe != t.recipe || again.seed != t.seed) {
        abort();
    }
    return 0;
}
