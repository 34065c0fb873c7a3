// Test-only generator of an adopted-table fixture: the RI528 match-prediction
// table of the rule with fitted-looking head parameters (a 410, b 1073), in
// the trained-table file format. It stands in for a trainer's output so the
// adoption path (reader, generator, registry) is tested without training.
//
//   adopted_fixture DIR    writes DIR/WGT_IMAGE_MATCH_PREDICT.tbl
#include <cstdio>
#include <filesystem>

#include "adopted.h"
#include "adopted_fixture.h"
#include "weightgen.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: adopted_fixture DIR\n");
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(argv[1], ec);
    const std::string path = std::string(argv[1]) + "/WGT_IMAGE_MATCH_PREDICT.tbl";
    if (!wgen::writeAdopted(path, adopted_fixture::table())) {
        std::fprintf(stderr, "adopted_fixture: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
