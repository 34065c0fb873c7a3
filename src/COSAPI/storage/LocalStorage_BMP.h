// Host store of dumped fingerprint images. The code name goes into each dumped
// file's name.
#pragma once
#include <cstdint>

class LocalStorage_BMP
{
public:
    // Name of a library code as the dump store spells it ("UNKOWN" outside
    // its table).
    static const char *getRetString(uint32_t code);
};
