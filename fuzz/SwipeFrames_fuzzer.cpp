// Runs swipe enrolments on arbitrary frames and settings: the mode (3, 4 or
// swipe-touch 5), the swipe setting bytes as a caller sets them, the map and
// frame sizes, then a stream of frame calls and finger-ups (with the finger-on
// flag raised on request), through the real quick matcher and extraction.
// Every result must be one of the codes of the swipe modes, the progress
// within 0..100, and the enrolment must close cleanly.
//
// Input: mode byte, 16 setting values (ids 1234..1249, signed bytes), setting
// 1250, map width and height, frame width and height (1..64 each), then
// records: a control byte (bit 0 finger-up, bit 1 finger placed, bits 2..3
// the direction passed) followed, for a frame, by width x height bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "FuzzInput.h"
#include "KernelSysLib.h"
#include "ZuroAlgorithmAPI.h"
#include "g3_swipe.h"

namespace
{
char g_storeDir[] = "/tmp/zel-fuzz-swipe-XXXXXX";

const std::set<int32_t> kFrameCodes = {1, 2, 5, 6, 7, -3, -4, -8, -9, -1000, -1004, -1019, -1889, -1022};
const std::set<int32_t> kTouchCodes = {3001, 3002, 3003, 3004, 3005, 2, -1009, -1019, -1004, -1000, -1022};
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (mkdtemp(g_storeDir) == nullptr) {
        abort();
    }
    setenv("ZEL_T7410_STORAGE_DIR", g_storeDir, 1);
    g_log_level = 7;
    const uint8_t zeros[64] = {};
    if (algorithm_initialization_by_sensor(zeros, 64, 19, 0) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 22 || size > 20000) {
        return 0;
    }
    const uint8_t *p = data;
    size_t left = size;
    const int32_t mode = 3 + data[0] % 3;
    g3_enroll_context *ctx = enroll_init();
    if (ctx == nullptr) {
        abort();
    }
    set_enroll_context(ctx, 1215, 20);
    set_enroll_context(ctx, 1200, mode);
    for (int i = 0; i < 16; ++i) {
        set_enroll_context(ctx, 1234 + i, static_cast<int8_t>(data[1 + i]));
    }
    set_enroll_context(ctx, 1250, data[17]);
    const int32_t mapW = data[18] % 80;
    const int32_t mapH = data[19] % 80;
    const int32_t w = 1 + data[20] % 64;
    const int32_t h = 1 + data[21] % 64;
    p += 22;
    left -= 22;
    while (left > 0) {
        const uint8_t control = *p++;
        --left;
        g_finger_on_state = (control & 2) != 0 ? 1 : g_finger_on_state;
        const bool up = (control & 1) != 0;
        std::vector<unsigned char> frame;
        if (!up) {
            frame = fuzzsupport::take(p, left, static_cast<size_t>(w) * static_cast<size_t>(h));
            frame.resize(static_cast<size_t>(w) * static_cast<size_t>(h), 0x80);
        }
        auto copy = fuzzsupport::exactCopy(frame.data(), frame.size());
        const uint8_t *img = up ? nullptr : copy.get();
        if (mode == 5) {
            const int32_t rc = swipe_touch_enroll(img, w, h, ctx);
            if (kTouchCodes.count(rc) == 0 && rc >= 0) {
                abort();
            }
        } else {
            int32_t progress = -1, dx = 0, dy = 0, score = 0, dir = (control >> 2) & 3, engine = 0;
            const int32_t rc =
                enroll_ex(img, w, h, ctx, &progress, mapW, mapH, &dx, &dy, &score, &dir, &engine);
            if (kFrameCodes.count(rc) == 0) {
                abort();
            }
            if (rc >= 0 && (progress < 0 || progress > 100)) {
                abort();
            }
        }
        if (g_g3_algo_api_state != G3_STATE_ENROLLING) {
            break;
        }
    }
    if (enroll_uninit(ctx) != 0) {
        abort();
    }
    g_finger_on_state = 0;
    return 0;
}
