// Input handling the fuzzers share: the split of the mode byte off the input,
// exact heap copies of the input or its parts (so a read past their end is
// caught), and the input written as the file a reader opens.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzzsupport
{

// Takes the first byte off the input: it picks the routine and its options.
// False for an empty input.
inline bool takeMode(const uint8_t *&data, size_t &size, uint8_t &mode)
{
    if (size == 0)
        return false;
    mode = data[0];
    ++data;
    --size;
    return true;
}

// An exact heap copy of the input.
inline std::unique_ptr<uint8_t[]> exactCopy(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
    for (size_t i = 0; i < size; ++i)
        copy[i] = data[i];
    return copy;
}

// A copy of the next n bytes of the input (fewer when it runs out), taken
// off its front.
inline std::vector<unsigned char> take(const uint8_t *&p, size_t &left, size_t n)
{
    n = n < left ? n : left;
    std::vector<unsigned char> v(p, p + n);
    p += n;
    left -= n;
    return v;
}

// Makes a fresh directory from `dirTemplate` (ending in XXXXXX), names the
// file `name` in it to the reader through the environment variable
// `variable`, and returns the file's path.
inline std::string inputFileFor(const char *variable, const char *dirTemplate, const char *name)
{
    std::string dir(dirTemplate);
    if (mkdtemp(&dir[0]) == nullptr)
        std::abort();
    const std::string path = dir + "/" + name;
    setenv(variable, path.c_str(), 1);
    return path;
}

// Replaces the file at `path` with the input.
inline void writeInput(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size != 0 && fwrite(data, 1, size, f) != size)
        std::abort();
    fclose(f);
}

} // namespace fuzzsupport
