// The guard values of the fingerprint lock modules' destructive commands: a
// module switches to its boot loader (HID 80 FE, serial package FE) or clears
// its user firmware (serial package 1A) only when the command carries its
// guard, so that a stray frame cannot trigger either. The module protocol
// fixes no values that are ours to know; these defaults are fixed test values,
// the same ones the simulated lock modules check. Like keys, they are never
// logged.
#pragma once
#include <cstdint>

// Data of the to-loader command, the same four bytes for both modules.
inline constexpr uint8_t LockModule_ToLoaderGuard[4] = {0x4C, 0x4B, 0x4C, 0x44};

// Data of the serial module's clear package.
inline constexpr uint8_t LockModule_ClearGuard[1] = {0xC5};
