// Per-exchange control record handed to a transport class. Only the disk
// transports read it: a NULL record, or one whose first byte is nonzero,
// makes them read again while the disk answers idle (for at most 15 s); a
// first byte of 0 reads once.
#pragma once
#include <cstdint>

class CmdControlParam
{
public:
    uint8_t m_waitWhileIdle = 1;
};
