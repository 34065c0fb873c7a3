// Writes a firmware image of the simulated loader's format (FirmwareImage.h):
//
//   fpsim-fwimage OUTPUT VERSION_TEXT VERSION_WORD BODY_LENGTH [SEED]
//
// VERSION_WORD and BODY_LENGTH take C notation (0x... for hex). The build
// uses it to make the test image built into the simulator's driver.
#include "fpsim/FirmwareImage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

bool number(const char *text, unsigned long long max, unsigned long long &out)
{
    errno = 0;
    char *end = nullptr;
    out = std::strtoull(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-' && out <= max;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s OUTPUT VERSION_TEXT VERSION_WORD BODY_LENGTH [SEED]\n", argv[0]);
        return 2;
    }
    unsigned long long word = 0, body = 0, seed = 1;
    if (!number(argv[3], 0xFFFFFFFFull, word) || !number(argv[4], fpsim::kImageMaxSize, body) ||
        (argc == 6 && !number(argv[5], 0xFFFFFFFFull, seed))) {
        std::fprintf(stderr, "%s: bad number\n", argv[0]);
        return 2;
    }
    const std::vector<uint8_t> image = fpsim::buildFirmwareImage(
        argv[2], static_cast<uint32_t>(word), static_cast<size_t>(body), static_cast<uint32_t>(seed));
    if (image.empty()) {
        std::fprintf(stderr, "%s: no image for these arguments\n", argv[0]);
        return 1;
    }
    // Written beside the target and renamed over it, so a failed run leaves no half image.
    const std::string temp = std::string(argv[1]) + ".tmp";
    FILE *f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        std::perror(temp.c_str());
        return 1;
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), argv[1]) != 0) {
        std::perror(argv[1]);
        std::remove(temp.c_str());
        return 1;
    }
    return 0;
}
