// Standard base64 with padding. Decoding accepts only the canonical text the
// encoder makes (length a multiple of 4, padding only at the end, unused bits
// zero), so every accepted text maps back to exactly one byte block.
#include "biometric_common.h"

#include <climits>
#include <cstring>

namespace
{

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, or -1.
int digit(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Checks the whole text; returns the decoded length, or -1.
long validate(const char *text, size_t len)
{
    if (len % 4 != 0) {
        return -1;
    }
    size_t pad = 0;
    if (len > 0 && text[len - 1] == '=') {
        pad = (text[len - 2] == '=') ? 2 : 1;
    }
    for (size_t i = 0; i < len - pad; ++i) {
        if (digit(static_cast<unsigned char>(text[i])) < 0) {
            return -1;
        }
    }
    // The bits a padded group leaves unused must be zero.
    if (pad == 1 && (digit(static_cast<unsigned char>(text[len - 2])) & 0x03) != 0) {
        return -1;
    }
    if (pad == 2 && (digit(static_cast<unsigned char>(text[len - 3])) & 0x0f) != 0) {
        return -1;
    }
    size_t bytes = len / 4 * 3 - pad;
    if (bytes > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    return static_cast<long>(bytes);
}

} // namespace

extern "C" {

int bio_base64_encode(const unsigned char *data, char *out, int length)
{
    if (out == nullptr || length < 0 || (data == nullptr && length > 0)) {
        return -1;
    }
    // The text length 4 * ceil(length / 3) must fit the return type.
    if (static_cast<size_t>(length) > static_cast<size_t>(INT_MAX) / 4 * 3) {
        return -1;
    }
    size_t n = static_cast<size_t>(length);
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 0x3f];
        out[o++] = kAlphabet[(v >> 12) & 0x3f];
        out[o++] = kAlphabet[(v >> 6) & 0x3f];
        out[o++] = kAlphabet[v & 0x3f];
    }
    if (n - i == 1) {
        unsigned v = unsigned(data[i]) << 16;
        out[o++] = kAlphabet[(v >> 18) & 0x3f];
        out[o++] = kAlphabet[(v >> 12) & 0x3f];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
        out[o++] = kAlphabet[(v >> 18) & 0x3f];
        out[o++] = kAlphabet[(v >> 12) & 0x3f];
        out[o++] = kAlphabet[(v >> 6) & 0x3f];
        out[o++] = '=';
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

int bio_base64_decode(const char *text, unsigned char *out)
{
    if (text == nullptr || out == nullptr) {
        return -1;
    }
    size_t len = std::strlen(text);
    long bytes = validate(text, len);
    if (bytes < 0) {
        return -1;
    }
    size_t o = 0;
    for (size_t i = 0; i < len; i += 4) {
        unsigned v = 0;
        int have = 0;
        for (size_t k = 0; k < 4; ++k) {
            int d = digit(static_cast<unsigned char>(text[i + k]));
            if (d >= 0) {
                v = (v << 6) | unsigned(d);
                ++have;
            } else {
                v <<= 6; // padding, only ever at the end
            }
        }
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (have > 2) {
            out[o++] = static_cast<unsigned char>(v >> 8);
        }
        if (have > 3) {
            out[o++] = static_cast<unsigned char>(v);
        }
    }
    return static_cast<int>(bytes);
}

} // extern "C"
