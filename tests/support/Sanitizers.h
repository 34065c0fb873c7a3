// Whether this test program runs under AddressSanitizer: GCC says so with a
// macro of its own, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_UNDER_ASAN 1
#endif
#endif
#ifndef ZEL_UNDER_ASAN
#define ZEL_UNDER_ASAN 0
#endif
