// The swipe modes of the one-capture enrolment entry: each frame is
// registered against the previous one with the quick matcher, selected when
// it moved far enough, painted on the coverage map and counted into the
// progress; the finger-up call rolls a bad swipe back or turns its stored
// frames into feature sets of the template.
#include "KernelSysLib.h"
#include "g3_enroll.h"
#include "g3_swipe.h"
#include "g3_sys.h"
#include "g3_template.h"

#include <stdlib.h>
#include <string.h>

#define G3_LOG_FILE "ZuroG3AlgorithmAPI.cpp"

namespace
{

// Negative codes are failures returned to the caller. Small positive codes report what became of a
// frame or a swipe. kDone is also stored in last_result once progress reaches 100, and frameStep,
// fingerUp and the entry check for it there.
constexpr int32_t kBadMagic = -1010;
constexpr int32_t kNoCaptureLeft = -3;
constexpr int32_t kNoMap = -4;
constexpr int32_t kRedundant = -8;
constexpr int32_t kTooFast = -9;
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kDuplicate = -1004;
constexpr int32_t kExtractFailed = -1019;
constexpr int32_t kSelected = 1;
constexpr int32_t kDone = 2;
constexpr int32_t kSwipeAdded = 5;
constexpr int32_t kNotSelected = 6;
constexpr int32_t kRepeatedPosition = 7;
// addSwipe skips a stored frame with fewer features than this without failing the swipe.
constexpr int32_t kMinFeatures = 11;
constexpr int32_t kMinScore = 25;    // a registration at least this good is trusted
// addSwipe compares it with the stored-frame index, which counts raw images before the sets
// extracted at once.
constexpr int32_t kChainFrames = 50; // frames of one swipe carried into the chain

// Setting bytes of the swipe modes.
enum Byte {
    // Indices into ctx->swipe_settings. chooseDirection writes Blocks on every mode-3 frame from
    // BlocksH or BlocksV. This file only reads the other bytes.
    NegateY = 0,
    NegateX = 1,
    Exchange = 2,
    ExtractAtOnce = 3,
    Blocks = 4,
    BlocksH = 5,
    BlocksV = 6,
    MinMove = 7,
    FastLimit = 8,
    RollbackFast = 9,
    RollbackRedundant = 10,
    Chain = 11,
    PositionTolerance = 12,
    Boost = 13,
    CountOnly = 14,
    MarkLimit = 16,
    OverlapLimit = 17,
};

// These are the block counts that chooseDirection can lay out. Each caller checks the count before
// dividing the map width or enroll_count by it, so a zero setting never becomes a divisor.
bool validBlocks(int32_t n)
{
    return n == 1 || n == 3 || n == 5;
}

// Captures taken as a share of enroll_count. For example, with enroll_count 20 and remaining 5,
// the result is (20-5)*100/20 = 75. The product is formed in 64 bits.
int32_t capturePercent(const g3_enroll_context *ctx)
{
    const int32_t count = g_opt->enroll_count;
    if (count <= 0) {
        return 0;
    }
    return static_cast<int32_t>((static_cast<int64_t>(count) - ctx->remaining) * 100 / count);
}

// Limits v to [-limit, limit]. For example, with limit 30, v = -45 gives -30 and v = 12 stays 12.
int32_t clampStep(int32_t v, int32_t limit)
{
    return v < -limit ? -limit : (v > limit ? limit : v);
}

// The counts are zeroed here so that the next swipe's frames are appended from index 0 again.
void releaseStored(g3_enroll_environment *env)
{
    g3_free_enroll_list(env);
    env->image_count = 0;
    env->spare_count = 0;
}

// The map is kept as an untyped pointer in the swipe control. It is null until g3_swipe_enroll_ex
// allocates it on its first call.
g3_enroll_map_parm *mapOf(const g3_enroll_context *ctx)
{
    return static_cast<g3_enroll_map_parm *>(ctx->swipe_control->map_block);
}

// Everything one frame call works with.
struct Frame {
    g3_enroll_context *ctx;
    g3_swipe_control *ctl;
    // These are the swipe settings. They are writable because chooseDirection stores the chosen
    // block count in b[Blocks].
    uint8_t *b;
    g3_enroll_environment *env;
    g3_enroll_map_parm *map;
    const uint8_t *image;
    int32_t width;
    int32_t height;
    // 0 means not yet known, 1 means the swipe runs along the width and 2 along the height. In
    // mode 3 chooseDirection may fill it in, and the entry reports it back.
    int32_t direction;
    // This is the registration offset against the previous frame, after NegateX, NegateY and
    // Exchange are applied. frameStep may replace it with a shake offset or with (3,3).
    int32_t dx = 0;
    int32_t dy = 0;
    // It stays -1 when there was no previous frame to register against.
    int32_t score = -1;
    // The frame owns these features until the first frame of a swipe hands them to
    // env->swipe_state. The entry frees whatever is still held here after frameStep returns.
    qm_features *cur = nullptr;
};

// Frame size along the swipe.
int32_t alongSwipe(const Frame &f)
{
    // Direction 1 uses the width. Any other value, including 0, uses the height.
    return f.direction == 1 ? f.width : f.height;
}

// Updates the coverage map from the frame's movement; the painted share in
// percent.
int32_t paintCoverage(Frame &f)
{
    g3_swipe_control *c = f.ctl;
    g3_enroll_map_parm *m = f.map;
    const int32_t mode = f.ctx->mode;
    const int32_t W = m->width;
    const int32_t H = m->height;
    const int32_t s = alongSwipe(f);
    G3_LOG(3, "9938I01==>%d", mode);
    // In mode 3 the map is painted column by column, one column per block, from y = 0 downward.
    // The first frame after the finger is put down moves on to the next block's offset once the
    // current column has reached y >= H - s. Otherwise x is only put back to the current block's
    // offset.
    const int32_t blocks = f.b[Blocks];
    if (mode == 3 && c->first_frame == 0 && validBlocks(blocks)) {
        if (f.direction == 1) {
            G3_LOG(3, "9938I02==>%d", m->y);
        }
        if (g_finger_on_state != 0 && m->y >= H - s && c->block_index + 1 < blocks) {
            c->block_index += 1;
            m->x = m->x_backup = c->block_offsets[c->block_index];
            m->y = m->y_backup = 0;
        } else {
            // A block index of 5 or more falls back to offset 0.
            m->x = c->block_offsets[c->block_index < 5 ? c->block_index : 0];
        }
        G3_LOG(3, "9938I03==>%d %d", m->x, m->y);
        const int32_t count = g_opt->enroll_count;
        // Example: with enroll_count 20 and 3 blocks, block 0 needs 6*1+1 = 7 captures and block 2
        // needs 19. Its share is 33, 66 and then 99 percent. With 5 blocks the shares run 20, 40
        // and so on up to 100.
        c->block_target = (count / blocks) * (c->block_index + 1) + (count % blocks != 0 ? 1 : 0);
        c->block_share = (100 / blocks) * (c->block_index + 1);
        G3_LOG(3, "9938I04==>%d %d", c->block_target, c->block_share);
    } else if (mode == 4 && g_finger_on_state != 0) {
        // In mode 4 the first frame after the finger is put down starts painting again from the
        // map origin.
        m->x = m->y = m->x_backup = m->y_backup = 0;
    }
    if (mode == 3 || mode == 4) {
        // The flag is cleared here, so the block switch or the reset above happens only once per
        // touch.
        g_finger_on_state = 0;
    }
    G3_LOG(3, "9938IFF==>");

    int32_t painted = 0;
    G3_LOG(3, "9938J01==>%d %d %d %d", f.dx, f.dy, m->x, m->y);
    if (mode == 3 && c->first_frame == 0) {
        // A fresh column (y == 0) is painted once before the position advances. The advance is the
        // frame's movement along the swipe, capped at one frame length s.
        if (m->y == 0) {
            painted = g3_swipe_enroll_area_v1(m->map, W, H, c->draw_size, s, &m->x, &m->y);
        }
        if (f.direction == 1) {
            m->y += abs(f.dx) < s ? abs(f.dx) : s;
        } else if (f.direction == 2) {
            m->y += abs(f.dy) < s ? abs(f.dy) : s;
        }
        G3_LOG(3, "9938J02==>%d %d", m->x, m->y);
        // While the column still has room and the capture share has reached this block's share,
        // the rest of the column is filled. Otherwise only the current spot is painted.
        if (m->y < H - s && capturePercent(f.ctx) >= c->block_share) {
            painted = g3_swipe_enroll_area_fill(m->map, W, H, c->draw_size, s, &m->x, &m->y);
        } else {
            painted = g3_swipe_enroll_area_v1(m->map, W, H, c->draw_size, s, &m->x, &m->y);
        }
    } else if (mode == 4) {
        // The painted square is a third of the map width, and each frame moves at most that far
        // per axis. For example, with W = 90 the side is 30, so dx = 45 moves x by 30.
        const int32_t side = W / 3;
        m->x += clampStep(f.dx, side);
        m->y += clampStep(f.dy, side);
        G3_LOG(3, "9938J03==>%d %d", m->x, m->y);
        painted = g3_swipe_enroll_area_v2(m->map, W, H, side, side, &m->x, &m->y);
    }
    // Painted cells as a percentage of all W*H cells, in 64 bits. For example, 1800 cells of a
    // 60x60 map gives 50.
    const int32_t c100 = static_cast<int32_t>(static_cast<int64_t>(painted) * 100 /
                                              (static_cast<int64_t>(W) * static_cast<int64_t>(H)));
    G3_LOG(3, "9938JFF==>%d %d", painted, c100);
    return c100;
}

// Progress after a frame that reached it; the frame's result is returned.
int32_t frameProgress(Frame &f, int32_t result, int32_t *progress)
{
    g3_enroll_context *ctx = f.ctx;
    G3_LOG(3, "993807==>%d", ctx->remaining);
    const int32_t p = capturePercent(ctx);
    const int32_t c = f.b[CountOnly] != 0 ? 0 : paintCoverage(f);
    // Progress is the larger of the coverage and the capture share. Boost raises it by half with
    // truncation, so 61 becomes 91.
    int32_t value = c > p ? c : p;
    if (f.ctl->boost != 0) {
        value = static_cast<int32_t>(value * 1.5);
    }
    // The value is stored before the cap below, and calls that return without progress report this
    // stored value.
    g_last_percentage = value;
    G3_LOG(3, "993808==>%d %d", c, p);
    G3_LOG(3, "993809==>%d", value);
    // Once progress reaches 100 or no capture is left, the swipe session counts as done. fingerUp
    // then reports kDone, and the entry still accepts calls after remaining reaches 0.
    if (value > 99 || ctx->remaining <= 0) {
        value = g_last_percentage = 100;
        f.ctl->last_result = kDone;
    }
    *progress = value;
    G3_LOG(3, "993818==>%d", result);
    G3_LOG(3, "9938FF==>");
    return result;
}

// Mode 3: the swipe's direction, its block count and, on the first frame
// with a known direction, the draw size and block offsets.
void chooseDirection(Frame &f)
{
    g3_swipe_control *c = f.ctl;
    // The direction is decided once five images are stored, from the larger accumulated movement.
    // Ties go to 2. For example, moved_undirected (40,-12) gives 1.
    if (f.direction == 0 && f.env->image_count >= 5) {
        f.direction = abs(c->moved_undirected[0]) > abs(c->moved_undirected[1]) ? 1 : 2;
        G3_LOG(3, "9938C01==>%d %d", c->moved_undirected[0], c->moved_undirected[1]);
    }
    // While the direction is unknown the block count is 1, and it is reset from the settings on
    // every call.
    f.b[Blocks] = f.direction == 1 ? f.b[BlocksH] : (f.direction == 2 ? f.b[BlocksV] : 1);
    G3_LOG(3, "9938E01==>%d ", f.direction);
    G3_LOG(3, "9938EFF==>%d %d", f.direction, f.b[Blocks]);
    // The layout is computed once, on the first frame with a known direction. first_frame is
    // cleared at the end of this function.
    if (c->first_frame == 0 || f.direction == 0) {
        return;
    }
    const int32_t blocks = f.b[Blocks];
    // Ceiling division. For example, width 64 with 3 blocks gives d = 22.
    const int32_t d = (f.map->width + blocks - 1) / blocks;
    c->draw_size = d;
    G3_LOG(3, "9938D01==>%d", d);
    memset(c->block_offsets, 0, sizeof c->block_offsets);
    // Blocks are ordered from the middle column outward. With d = 22 and 3 blocks the offsets are
    // 22, 0 and 44. Five blocks give 2d, d, 3d, 0 and 4d. Any other count leaves every offset at
    // 0.
    if (blocks == 3) {
        c->block_offsets[0] = d;
        c->block_offsets[1] = 0;
        c->block_offsets[2] = 2 * d;
    } else if (blocks == 5) {
        c->block_offsets[0] = 2 * d;
        c->block_offsets[1] = d;
        c->block_offsets[2] = 3 * d;
        c->block_offsets[3] = 0;
        c->block_offsets[4] = 4 * d;
    } else if (blocks != 1) {
        G3_LOG(6, "9938DFF==>%d", blocks);
    }
    c->first_frame = 0;
}

// Redundancy by position: true when the swipe position repeats one stored
// earlier in the swipe.
bool repeatsPosition(Frame &f)
{
    g3_swipe_control *c = f.ctl;
    const int32_t tol = f.b[PositionTolerance];
    G3_LOG(3, "9938N01==>%d %d", c->position[0], c->position[1]);
    // Once the history is full, nothing more is recorded and no repeat is reported.
    if (c->position_count >= G3_SWIPE_POSITIONS) {
        G3_LOG(3, "9938NFF==>over size");
        return false;
    }
    bool repeated = false;
    // The tol+1 most recent entries are left out, so slow steady movement does not match its own
    // recent past. For example, with tol 2 and 10 entries only indices 0 to 6 are compared.
    for (int32_t i = 0; i + tol + 1 < c->position_count; ++i) {
        if (abs(c->position[0] - c->history_x[i]) <= tol && abs(c->position[1] - c->history_y[i]) <= tol) {
            G3_LOG(3, "9938N02==>%d %d", c->history_x[i], c->history_y[i]);
            repeated = true;
            break;
        }
    }
    // The current position is recorded whether or not it repeated.
    c->history_x[c->position_count] = static_cast<int8_t>(c->position[0]);
    c->history_y[c->position_count] = static_cast<int8_t>(c->position[1]);
    c->position_count += 1;
    return repeated;
}

int32_t frameStep(Frame &f, int32_t *progress)
{
    g3_swipe_control *c = f.ctl;
    uint8_t *b = f.b;
    G3_LOG(3, "993802==>%d", f.ctx->mode);
    // qm_extract is given a copy, so the caller's image is not passed to it.
    uint8_t *copy =
        static_cast<uint8_t *>(KSAlloc(static_cast<uint64_t>(f.width) * static_cast<uint64_t>(f.height)));
    f.cur = static_cast<qm_features *>(KSCAlloc(1, sizeof(qm_features)));
    qm_option *opt = qm_alloc_option();
    // The entry frees f.cur, so only the copy and the option are released here.
    if (copy == nullptr || f.cur == nullptr || opt == nullptr) {
        KSFree(copy);
        qm_free_option(opt);
        return kOutOfMemory;
    }
    memcpy(copy, f.image, static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
    opt->prefilter = 1;
    const int32_t n = qm_extract(copy, f.width, f.height, f.cur, opt);
    KSFree(copy);
    qm_free_option(opt);
    G3_LOG(3, "993803==>%d", n);
    // This index is always 0 to 8, even for a negative count. For example, a count of 37 gives 1,
    // and shake_x/shake_y then give (0,1).
    const int32_t jitterIndex = (f.cur->count % 9 + 9) % 9;

    // This is the previous frame's feature set. fingerUp frees and clears it, so the first frame
    // of every swipe takes the branch at 436.
    qm_features *prev = reinterpret_cast<qm_features *>(f.env->swipe_state);
    if (prev != nullptr) {
        qm_match_detail detail{};
        f.score = g3_swipe_qm_match(f.cur, prev, &detail, nullptr);
        f.dx = detail.dx;
        f.dy = detail.dy;
        G3_LOG(3, "993804==>%d %d %d", f.score, f.dx, f.dy);
        // The previous set is overwritten by the current one, so each frame registers against its
        // immediate predecessor.
        qm_copy_features(prev, f.cur);
        if (b[NegateY] != 0) {
            f.dy = -f.dy;
        }
        if (b[NegateX] != 0) {
            f.dx = -f.dx;
        }
        if (b[Exchange] != 0) {
            const int32_t t = f.dx;
            f.dx = f.dy;
            f.dy = t;
        }
        G3_LOG(3, "9938B01==>%d %d %d", f.score, f.dx, f.dy);
        // A score below kMinScore is not trusted. When an extract-at-once append has set jitter, a
        // shake offset replaces the measured offset once.
        if (f.score < kMinScore) {
            c->frame_count += 1;
            G3_LOG(3, "9938B02==>%d", c->frame_count);
            if (c->jitter != 0) {
                c->jitter = 0;
                f.dx = shake_x[jitterIndex];
                f.dy = shake_y[jitterIndex];
                G3_LOG(3, "9938BFF==>%d %d", f.dx, f.dy);
            }
        } else if (f.dx == 0 && f.dy == 0) {
            *progress = g_last_percentage;
            return kNotSelected;
        } else {
            c->frame_count += 1;
            G3_LOG(3, "9938B02==>%d", c->frame_count);
        }
        // moved is the movement since the last selected frame and is reset at 486. position is the
        // movement since the swipe began. moved_undirected is summed only until a direction is
        // chosen.
        c->moved[0] += f.dx;
        c->moved[1] += f.dy;
        c->position[0] += f.dx;
        c->position[1] += f.dy;
        if (f.direction == 0) {
            c->moved_undirected[0] += f.dx;
            c->moved_undirected[1] += f.dy;
        }
    }

    if (f.ctx->mode == 3) {
        chooseDirection(f);
    }

    // This check runs only while fewer than MarkLimit marks exist and a tolerance is set. The &&
    // order means repeatsPosition records a position only in that case.
    if (c->mark_count < b[MarkLimit] && b[PositionTolerance] != 0 && repeatsPosition(f)) {
        c->mark_count += 1;
        *progress = g_last_percentage;
        return kRepeatedPosition;
    }

    int32_t result = 0;
    if (prev == nullptr) {
        // The swipe's first frame: kept at once as the reference.
        result = append_image_to_buf(f.ctx, f.image, f.width, f.height);
        G3_LOG(3, "993806==>%d", result);
        // Ownership of the features moves to swipe_state, and fingerUp frees them with KSFree.
        f.env->swipe_state = reinterpret_cast<uint8_t *>(f.cur);
        f.cur = nullptr;
        c->frame_count += 1;
    } else {
        const int32_t ax = abs(c->moved[0]);
        const int32_t ay = abs(c->moved[1]);
        const int32_t limit = b[MinMove];
        G3_LOG(3, "9938F01==>%d %d", ax, ay);
        bool selected = false;
        // In mode 3, nothing is selected once the current block's target is reached. An untrusted
        // or over-large step counts as fast and is selected with the fixed offset (3,3). Otherwise
        // a frame is selected once the accumulated movement exceeds MinMove. For example, MinMove
        // 8 and moved (5,-9) selects.
        if (f.ctx->mode == 3) {
            const int32_t taken = g_opt->enroll_count - f.ctx->remaining;
            G3_LOG(3, "9938F02==>%d %d", taken, c->block_target);
            if (taken >= c->block_target) {
                selected = false;
            } else if (f.score < kMinScore || abs(f.dx) > limit || abs(f.dy) > limit) {
                c->fast_count += 1;
                G3_LOG(3, "9938F03==>%d", c->fast_count);
                f.dx = f.dy = 3;
                selected = true;
            } else {
                selected = ax > limit || ay > limit;
            }
        } else if (f.score < kMinScore) {
            c->fast_count += 1;
            G3_LOG(3, "9938F04==>%d", c->fast_count);
            f.dx = shake_x[jitterIndex];
            f.dy = shake_y[jitterIndex];
            selected = true;
        } else {
            selected = ax > limit || ay > limit;
        }
        // FastLimit is compared in tenths of the frames. For example, with FastLimit 3, 4 fast
        // frames out of 10 gives 4 > 3, which is too fast. kTooFast in last_result lets fingerUp
        // treat the swipe as too fast.
        if (b[FastLimit] != 0 && c->frame_count > 1 && b[FastLimit] < c->fast_count * 10 / c->frame_count &&
            c->last_result != kDone) {
            G3_LOG(3, "9938F07==>too fast");
            c->last_result = kTooFast;
            *progress = g_last_percentage;
            if (b[MarkLimit] != 0) {
                c->mark_count += 1;
            }
            return kTooFast;
        }
        // Progress is still computed for a frame that was not stored, so the coverage map follows
        // every frame.
        if (!selected) {
            c->last_result = kNotSelected;
            return frameProgress(f, kNotSelected, progress);
        }
        G3_LOG(3, "9938FFF==>select");
        // Accumulated movement restarts, so the next selection needs fresh movement.
        c->moved[0] = c->moved[1] = 0;
        result = append_image_to_buf(f.ctx, f.image, f.width, f.height);
        G3_LOG(3, "993805==>%d", result);
    }
    // last_result keeps only successes and kRedundant. After any other failure every frame stored
    // in the swipe is dropped at 503.
    if (result >= 0 || result == kRedundant) {
        c->last_result = result;
    }
    if (result >= 0) {
        return frameProgress(f, result, progress);
    }
    // A redundant frame is not stored. It counts toward MarkLimit, which ends the chain and
    // position checks once it is reached.
    if (result == kRedundant) {
        *progress = g_last_percentage;
        if (b[MarkLimit] != 0) {
            c->mark_count += 1;
        }
        return kRedundant;
    }
    releaseStored(f.env);
    return result;
}

// This takes a snapshot of the state after an accepted swipe, so that a later swipe that fingerUp
// rolls back returns to it.
void takeBackups(g3_enroll_context *ctx, g3_enroll_map_parm *m)
{
    m->x_backup = m->x;
    m->y_backup = m->y;
    memcpy(m->map_backup, m->map, static_cast<size_t>(m->width) * static_cast<size_t>(m->height));
    ctx->swipe_control->remaining_backup = ctx->remaining;
    ctx->swipe_control->progress_backup = g_last_percentage;
}

// Features of stored frame i (images first, then the sets extracted at
// once); *owned tells whether the caller releases them.
int32_t storedFrame(g3_enroll_environment *env, int32_t i, g3_features **out, bool *owned)
{
    *out = nullptr;
    *owned = false;
    // Indices at or past image_count select a set extracted at once. It is returned as is, and the
    // caller must not free it.
    if (i >= env->image_count) {
        *out = env->spare_sets[i - env->image_count];
        return 0;
    }
    const int32_t w = env->image_width;
    const int32_t h = env->image_height;
    uint8_t **copy = G3AllocByteImage(w, h);
    if (copy == nullptr) {
        return kOutOfMemory;
    }
    memcpy(copy[0], env->images[i][0], static_cast<size_t>(w) * static_cast<size_t>(h));
    // A stored image is extracted from a copy, and the resulting set belongs to the caller. A
    // failed extraction returns kExtractFailed with *out null.
    const int32_t rc = g3_session_extract(copy, w, h, out, g_opt);
    G3FreeImage(copy);
    if (rc != 0 || *out == nullptr) {
        G3_LOG(6, "9938L03=>Fail");
        g3_free_features(*out);
        *out = nullptr;
        return kExtractFailed;
    }
    *owned = true;
    return 0;
}

// Adds the swipe's stored frames to the template (and to a chain when
// chaining is on). 0 or a negative code.
int32_t addSwipe(g3_enroll_context *ctx, int32_t *engine_out)
{
    g3_swipe_control *c = ctx->swipe_control;
    g3_enroll_environment *env = ctx->environment;
    const uint8_t *b = ctx->swipe_settings;
    G3_LOG(3, "9938L01==>%d", b[Chain]);
    g3_enroll_environment *chain = nullptr;
    // A chain environment exists only while Chain is set, and failing to create it ends the add
    // before any frame is used.
    if (b[Chain] != 0 && (chain = g3_enroll_init2()) == nullptr) {
        G3_LOG(6, "993815==>%d", kOutOfMemory);
        return kOutOfMemory;
    }
    int32_t local = 0;
    // engine_out may be null, in which case g3_enroll_add_feature writes to a local instead.
    int32_t *overlap = engine_out != nullptr ? engine_out : &local;
    const int32_t total = env->image_count + env->spare_count;
    G3_LOG(3, "9938L02==>%d", total);
    int32_t rc = 0;
    int32_t chainRc = 0;
    // The loop stops at the first nonzero code, including kDuplicate from duplicate_check. The
    // frames before it stay added.
    for (int32_t i = 0; i < total && rc == 0; ++i) {
        g3_features *f = nullptr;
        bool owned = false;
        rc = storedFrame(env, i, &f, &owned);
        if (rc != 0) {
            break;
        }
        G3_LOG(3, "9938L04==>%d", f->count);
        if (f->count < kMinFeatures) {
            G3_LOG(3, "9938L05==>bad image");
        } else if ((rc = duplicate_check(ctx->db_check, i, f)) == 0) {
            g3_enroll_add_feature(f, env, overlap, g_opt);
            G3_LOG(3, "9938L06==>add");
            // Only the first kChainFrames frames are chained. g3_enroll_chain does not keep the
            // set: a clone is freed right after the call, and an owned set is freed at 590.
            if (chain != nullptr && i < kChainFrames) {
                g3_features *carried = owned ? f : g3_clone_features(f);
                if (carried == nullptr) {
                    rc = kOutOfMemory;
                } else {
                    // Only the last chain call's result is kept, and it is reported only if
                    // nothing else failed.
                    chainRc = g3_enroll_chain(carried, chain, g_opt);
                    G3_LOG(3, "9938LFF==>%d %d", i, chainRc);
                    if (!owned) {
                        g3_free_features(carried);
                    }
                }
            }
        }
        if (owned) {
            g3_free_features(f);
        }
    }
    if (chain != nullptr) {
        // The reference template is replaced by the chain's result unless the swipe ended
        // redundant or failed. A null result clears it.
        if (c->last_result != kRedundant && rc == 0) {
            g3_enroll_feature *copy =
                chain->result != nullptr ? g3_clone_enroll_feature(chain->result) : nullptr;
            g3_free_enroll_feature(env->reference_template);
            env->reference_template = copy;
        }
        // The chain's result is freed and nulled before the environment itself is freed.
        g3_free_enroll_feature(chain->result);
        chain->result = nullptr;
        g3_free_enroll_environment(chain);
        if (rc == 0 && chainRc < 0) {
            G3_LOG(6, "993815==>%d", chainRc);
            rc = chainRc;
        }
    }
    return rc;
}

int32_t fingerUp(g3_enroll_context *ctx, int32_t width, int32_t height, int32_t direction, int32_t *progress,
                 int32_t *engine_out)
{
    g3_swipe_control *c = ctx->swipe_control;
    const uint8_t *b = ctx->swipe_settings;
    g3_enroll_environment *env = ctx->environment;
    g3_enroll_map_parm *m = mapOf(ctx);
    G3_LOG(3, "993810==>");
    // Dropping the previous frame's features makes the next frame start a new swipe.
    KSFree(env->swipe_state);
    env->swipe_state = nullptr;
    // Boost is switched on for short swipes of fewer than 25 frames.
    if (b[Boost] != 0 && c->frame_count < 25) {
        c->boost = 1;
        G3_LOG(3, "993811==>");
    }
    G3_LOG(3, "993812==>%d", c->frame_count);
    const int32_t s = direction == 1 ? width : height;
    bool tooFast = c->last_result == kTooFast;
    if (!tooFast && b[FastLimit] != 0 && c->last_result != kDone) {
        // A swipe of fewer than 5 frames is too fast. In mode 3 this applies only while the
        // current column is still unfinished.
        if (ctx->mode == 3 && c->frame_count < 5 && m->y < m->height - s) {
            G3_LOG(3, "993813==>too fast");
            tooFast = true;
        } else if (ctx->mode != 3 && c->frame_count < 5) {
            G3_LOG(3, "993814==>too fast");
            tooFast = true;
        }
    }
    // Rollback happens only when the matching Rollback setting is exactly 1. It restores the map,
    // the position, remaining and the progress from the last snapshot, or from the entry's initial
    // remaining before any snapshot exists.
    const bool rollback =
        (tooFast && b[RollbackFast] == 1) || (c->last_result == kRedundant && b[RollbackRedundant] == 1);
    if (rollback) {
        m->x = m->x_backup;
        m->y = m->y_backup;
        memcpy(m->map, m->map_backup, static_cast<size_t>(m->width) * static_cast<size_t>(m->height));
        ctx->remaining = c->remaining_backup;
        g_last_percentage = c->progress_backup;
        G3_LOG(3, "9938H01==>%d", 1);
    } else {
        takeBackups(ctx, m);
        G3_LOG(3, "9938H01==>%d", 0);
    }
    // The per-swipe counters and the position history are cleared in both cases.
    c->frame_count = 0;
    c->fast_count = 0;
    c->mark_count = 0;
    c->chain_checks = 0;
    c->position_count = 0;
    c->jitter = 0;
    c->moved[0] = c->moved[1] = 0;
    c->position[0] = c->position[1] = 0;
    memset(c->history_x, 0, sizeof c->history_x);
    memset(c->history_y, 0, sizeof c->history_y);

    // A rolled-back swipe reports kRedundant even when it was rolled back for being too fast.
    int32_t result = rollback ? kRedundant : (tooFast ? kTooFast : kSwipeAdded);
    // A rolled-back swipe adds nothing. A failed add releases the stored frames and returns its
    // code without setting *progress.
    if (!rollback) {
        const int32_t rc = addSwipe(ctx, engine_out);
        if (rc != 0) {
            releaseStored(env);
            return rc;
        }
    }
    *progress = g_last_percentage;
    G3_LOG(3, "993816==>%d", *progress);
    // When progress already reached 100, the swipe reports kDone and the API state becomes
    // enrolled.
    if (c->last_result == kDone) {
        *progress = 100;
        g_g3_algo_api_state = G3_STATE_ENROLLED;
        G3_LOG(3, "993817==>done");
        result = kDone;
    }
    G3_LOG(3, "993818==>%d", result);
    releaseStored(env);
    G3_LOG(3, "9938FF==>");
    return result;
}

} // namespace

extern "C" {

// The registration match used by frameStep. It points to qm_match unless it is reassigned.
g3_qm_match_fn g3_swipe_qm_match = qm_match;
// paintCoverage reads this flag and clears it in modes 3 and 4.
uint8_t g_finger_on_state = 0;
// Together with shake_y this forms a 3x3 grid of unit offsets, with index 4 being (0,0).
const int32_t shake_x[9] = {1, 0, -1, 1, 0, -1, 1, 0, -1};
const int32_t shake_y[9] = {1, 1, 1, 0, 0, 0, -1, -1, -1};

// One allocation holds the struct, then the map, then its backup, each width*height bytes.
// Non-positive sizes return null.
g3_enroll_map_parm *alloc_enroll_map_parm(int32_t width, int32_t height)
{
    if (width < 1 || height < 1) {
        return nullptr;
    }
    const uint64_t cells = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    g3_enroll_map_parm *m =
        static_cast<g3_enroll_map_parm *>(KSCAlloc(1, sizeof(g3_enroll_map_parm) + 2 * cells));
    if (m == nullptr) {
        return nullptr;
    }
    // The map starts directly after the struct.
    m->map = reinterpret_cast<uint8_t *>(m + 1);
    m->map_backup = m->map + cells;
    m->width = width;
    m->height = height;
    return m;
}

// This quick-matches the frame against the template. An overlap above overlap_limit gives
// kRedundant, for example limit 40 with overlap 55. A failed allocation or match gives
// kOutOfMemory.
int32_t redundant_check_by_match(const g3_enroll_feature *tmpl, int32_t overlap_limit, const g3_features *f)
{
    G3_LOG(3, "9938M01==>");
    g3_match_detail_list *list = g3_alloc_match_detail_list(tmpl->count);
    int32_t score = 0;
    if (list == nullptr || g3_match_enroll_quick(tmpl, f, list, g_opt, &score) != 0) {
        G3_LOG(6, "9938M02==>");
        g3_free_match_detail_list(list);
        return kOutOfMemory;
    }
    G3_LOG(3, "9938M03==>%d %d %d", score, list->pair_total, list->overlap);
    const int32_t overlap = list->overlap;
    g3_free_match_detail_list(list);
    G3_LOG(3, "9938MFF==>");
    if (overlap > overlap_limit) {
        G3_LOG(3, "9938M04==>");
        return kRedundant;
    }
    return 0;
}

int32_t duplicate_check(int32_t check, int32_t frame_index, const g3_features *f)
{
    // Only frames 0, 5, 10 and so on are checked, and only when check is nonzero.
    if (check == 0 || frame_index % 5 != 0) {
        return 0;
    }
    // predict_mode is forced to 1 for these verifications and restored afterwards, on every path
    // out of the loop.
    const int32_t saved = g_opt->predict_mode;
    g_opt->predict_mode = 1;
    int32_t rc = 0;
    G3_LOG(3, "9938K01==>%d", g_g3_enroll_db.used);
    // Slots are visited through g_match_index_array. Slots that are out of range or empty are
    // logged and skipped.
    for (int32_t i = 0; i < g_g3_enroll_db.used && i < G3_VERIFY_SLOTS && rc == 0; ++i) {
        const int32_t slot = g_match_index_array[i];
        g3_enroll_feature *t = slot >= 0 && slot < G3_VERIFY_SLOTS ? g_g3_enroll_db.templates[slot] : nullptr;
        if (t == nullptr) {
            G3_LOG(6, "9938k02==>Fail");
            continue;
        }
        int32_t learned = 0;
        int32_t score = 0;
        if (g3_verify_one_finger(f, t, &learned, 1, &score) != 0) {
            rc = kOutOfMemory;
            break;
        }
        G3_LOG(3, "9938k03==>%d", score);
        // A score at least g_learning_policy[0] marks the frame as a duplicate, and the loop
        // condition then stops the search.
        if (score >= g_learning_policy[0]) {
            G3_LOG(3, "9938KFF==>%d %d", score, g_learning_policy[0]);
            rc = kDuplicate;
        }
    }
    g_opt->predict_mode = saved;
    return rc;
}

int32_t append_image_to_buf(g3_enroll_context *ctx, const uint8_t *frame, int32_t width, int32_t height)
{
    g3_swipe_control *c = ctx->swipe_control;
    g3_enroll_environment *env = ctx->environment;
    const uint8_t *b = ctx->swipe_settings;
    G3_LOG(3, "9938G01==>%d", ctx->remaining);
    // Once remaining reaches 0, every later frame is not selected.
    if (ctx->remaining <= 0) {
        return kNotSelected;
    }
    G3_LOG(3, "9938G02==>%d", b[ExtractAtOnce]);
    // In this path raw images are kept for addSwipe to extract later. The first stored frame fixes
    // the size for the rest of the swipe.
    if (b[ExtractAtOnce] != 1) {
        // The image list holds as many frames as the environment was made
        // for, all of one size.
        if (env->image_count >= env->capacity ||
            (env->image_count > 0 && (width != env->image_width || height != env->image_height))) {
            return kNotSelected;
        }
        uint8_t **copy = g3_clone_image(frame, width, height);
        if (copy == nullptr) {
            return kOutOfMemory;
        }
        env->image_width = width;
        env->image_height = height;
        env->images[env->image_count++] = copy;
        ctx->remaining -= 1;
        G3_LOG(3, "9938GFF==>append");
        return kSelected;
    }
    // In this path features are extracted now and stored as a spare set.
    if (env->spare_count >= env->capacity) {
        return kNotSelected;
    }
    uint8_t **copy = G3AllocByteImage(width, height);
    if (copy == nullptr) {
        return kOutOfMemory;
    }
    memcpy(copy[0], frame, static_cast<size_t>(width) * static_cast<size_t>(height));
    g3_features *f = nullptr;
    const int32_t rc = g3_session_extract(copy, width, height, &f, g_opt);
    G3FreeImage(copy);
    // jitter is set even when extraction fails, so frameStep's next untrusted registration uses a
    // shake offset.
    c->jitter = 1;
    if (rc != 0 || f == nullptr) {
        G3_LOG(6, "9938G03=>Fail");
        g3_free_features(f);
        return kExtractFailed;
    }
    G3_LOG(3, "9938G04==>%d", f->count);
    // At most Chain frames per swipe are checked against the reference template, and only while
    // MarkLimit is unset or not yet reached. chain_checks is reset by fingerUp.
    if (c->chain_checks < b[Chain] && env->reference_template != nullptr &&
        (b[MarkLimit] == 0 || c->mark_count < b[MarkLimit])) {
        c->chain_checks += 1;
        const int32_t r = redundant_check_by_match(env->reference_template, b[OverlapLimit], f);
        // Any negative result, kRedundant included, drops the frame without using a capture.
        if (r < 0) {
            g3_free_features(f);
            return r;
        }
    }
    env->spare_sets[env->spare_count++] = f;
    ctx->remaining -= 1;
    G3_LOG(3, "9938G05==>append");
    return kSelected;
}

int32_t g3_swipe_enroll_ex(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx,
                           int32_t *progress, int32_t map_width, int32_t map_height, int32_t *dx, int32_t *dy,
                           int32_t *match_score, int32_t *direction, int32_t *engine_out)
{
    // Calls with a context whose first two magic bytes are not 'R' and 'D' are refused before
    // anything is read.
    if (ctx->magic[0] != 'R' || ctx->magic[1] != 'D') {
        return kBadMagic;
    }
    g3_swipe_control *c = ctx->swipe_control;
    uint8_t *b = ctx->swipe_settings;
    G3_LOG(3, "9938A01==>");
    // With no capture left, only calls after the session is done are accepted.
    if (ctx->remaining <= 0 && c->last_result != kDone) {
        G3_LOG(6, "9938A02==>%d %d", ctx->remaining, c->last_result);
        return kNoCaptureLeft;
    }
    // Any direction outside 0 to 2 is treated as unknown.
    int32_t dir = direction != nullptr ? *direction : 0;
    if (dir < 0 || dir > 2) {
        dir = 0;
    }
    if (ctx->mode == 3) {
        // The block count of the direction in use (both while it is not yet
        // known) must be 1, 3 or 5: it divides the map width and the targets.
        const bool h = validBlocks(b[BlocksH]);
        const bool v = validBlocks(b[BlocksV]);
        const bool ok = dir == 1 ? h : (dir == 2 ? v : (h && v));
        if (!ok) {
            G3_LOG(6, "9938AFF==>%d %d", b[BlocksH], b[BlocksV]);
            return kNoCaptureLeft;
        }
    }
    if (map_width < 1 || map_height < 1) {
        G3_LOG(6, "9938AFF==>%d %d", map_width, map_height);
        return kNoCaptureLeft;
    }
    // The map is sized on the first call, and later calls must pass the same size.
    g3_enroll_map_parm *m = mapOf(ctx);
    if (m != nullptr && (m->width != map_width || m->height != map_height)) {
        // The map keeps the size it was made with.
        G3_LOG(6, "9938AFF==>%d %d", map_width, map_height);
        return kNoCaptureLeft;
    }
    if (m == nullptr) {
        m = alloc_enroll_map_parm(map_width, map_height);
        if (m == nullptr) {
            return kNoMap;
        }
        c->map_block = m;
        // The initial snapshot lets a rollback of the first swipe restore the starting capture
        // count. Until a block layout exists, the whole count is the target.
        c->remaining_backup = ctx->remaining;
        c->block_target = ctx->remaining;
    }
    // A null image is the finger-up call that ends the swipe.
    if (image == nullptr) {
        return fingerUp(ctx, width, height, dir, progress, engine_out);
    }
    if (width < 1 || height < 1) {
        return kExtractFailed;
    }
    // The remaining Frame fields take their defaults: no offset, score -1 and no features.
    Frame f{ctx, c, b, ctx->environment, m, image, width, height, dir};
    const int32_t r = frameStep(f, progress);
    // This frees the frame's features unless the first frame handed them to swipe_state.
    KSFree(f.cur);
    if (dx != nullptr) {
        *dx = f.dx;
    }
    if (dy != nullptr) {
        *dy = f.dy;
    }
    if (match_score != nullptr) {
        *match_score = f.score;
    }
    // The direction is written back only in mode 3, where chooseDirection can change it.
    if (direction != nullptr && ctx->mode == 3) {
        *direction = f.direction;
    }
    return r;
}
}
