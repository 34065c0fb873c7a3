// The clock and sleep of the transports that poll a device (the disks'
// idle re-reads, the busy retries of the radio-terminal key). Injectable so
// their limits are tested without waiting them out.
#pragma once
#include <cstdint>

struct BaseAPIEx_Clock {
    uint64_t (*now)();          // milliseconds
    void (*sleep)(uint64_t ms); // waits ms milliseconds
};

// CommUtil_GetTickCount and CommUtil_Sleep.
const BaseAPIEx_Clock &BaseAPIEx_SystemClock();
