// Auxiliary entry points of the algorithm interface: each allocates what it
// needs, works on copies of the caller's data and releases everything before
// it returns.
#include "g3_aux_api.h"

#include "ImageDetectVdm.h"
#include "KernelSysLib.h"
#include "dl_api.h"
#include "g3_enroll.h"
#include "g3_extract.h"
#include "g3_lib_image.h"
#include "g3_lib_record.h"
#include "g3_match.h"
#include "g3_session.h"
#include "g3_spd.h"
#include "g3_swipe.h"
#include "g3_table.h"
#include "img_util.h"
#include "qm_lib.h"

#include <string.h>

#define G3_LOG_FILE "ZuroG3AlgorithmAPI.cpp"

namespace
{

constexpr int32_t kNull = -1007;
constexpr int32_t kWrongState = -1022;
constexpr int32_t kBadMagic = -1010;
constexpr int32_t kNoWorkingMemory = -1009;
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kCapacity = -1028;
constexpr int32_t kLength = -1008;
// Largest template length that the check and easy-mode entry points accept; quality evaluation
// allows five bytes more.
constexpr int32_t kTemplateLimit = G3_TEMPLATE_BUFFER_SIZE;
// Valid features a full template holds; the base of the total share.
constexpr int32_t kFullTemplateFeatures = 2463;

// A w x h copy of the caller's pixels, or null (also for sizes whose product
// does not fit).
uint8_t **copy_image(const uint8_t *src, int32_t w, int32_t h)
{
    if (src == nullptr || w < 1 || h < 1 || static_cast<int64_t>(w) * h > INT32_MAX) {
        return nullptr;
    }
    // The single memcpy below relies on the rows being contiguous from img[0].
    uint8_t **img = G3AllocByteImage(w, h);
    if (img != nullptr) {
        memcpy(img[0], src, static_cast<size_t>(w) * static_cast<size_t>(h));
    }
    return img;
}

// Copies src up to its first zero (copied) or limit bytes; returns the count
// of characters before the zero.
int32_t copy_field(uint8_t *dst, const char *src, int32_t from, int32_t limit)
{
    // Example: src "ab", from 0 and limit 10 write 'a', 'b', '\0' and return 2, because the break
    // comes before the increment. When limit is reached first, no zero is written and limit is
    // returned.
    int32_t i = from;
    for (const char *p = src; i < limit; ++p, ++i) {
        dst[i] = static_cast<uint8_t>(*p);
        if (*p == '\0') {
            break;
        }
    }
    return i;
}

const char *version_sensor_name(int32_t type)
{
    // Only these types show their own name. Every other type, including types 10 to 13, 15, 31,
    // 32, 35, 36 and negatives, shows entry 0.
    const bool named =
        (type >= 1 && type <= 9) || type == 14 || (type >= 16 && type <= 30) || type == 33 || type == 34;
    return SENSOR_NAME[named ? type : 0];
}

// out must hold three G3_VERSION_FIELD fields. Each piece starts at the count returned for the one
// before, so it overwrites that piece's zero, and only the last zero stays. A name that fills its
// whole field leaves pos at the limit and no piece is appended.
void write_version(uint8_t *out)
{
    // Sensor name, then the version pieces; the pieces stop at byte 28.
    int32_t pos = copy_field(out, version_sensor_name(g_g3_sensor_type), 0, G3_VERSION_FIELD);
    static const char *const kPieces[] = {"_", "1.7.21", "_R", "15.2"};
    for (const char *piece : kPieces) {
        if (pos >= G3_VERSION_FIELD - 1) {
            break;
        }
        pos = copy_field(out, piece, pos, G3_VERSION_FIELD - 1);
    }
    copy_field(out, "1.6.2.29", G3_VERSION_FIELD, 2 * G3_VERSION_FIELD);
    copy_field(out, "1.0.2.31", 2 * G3_VERSION_FIELD, 3 * G3_VERSION_FIELD);
}

// Counts zero bytes, which vdm_by_otsu treats as the uncovered part of the mask.
int32_t count_zero(const uint8_t *m, int64_t n)
{
    int32_t z = 0;
    for (int64_t i = 0; i < n; ++i) {
        z += m[i] == 0 ? 1 : 0;
    }
    return z;
}

// Smooths x in place and measures coverage into mask m and value v; a nonzero code is only logged,
// and v is used as it stands. The mask is copied out, then v is weighed against the mask's edge
// length with weight k.
int32_t edge_path(uint8_t **x, uint8_t **m, int32_t w, int32_t h, uint8_t *mask_out, int32_t k)
{
    medium_filter(x[0], w, h);
    int32_t v = 0;
    const int32_t rc = count_percentage_bsd_opt2(x, w, h, m, 0, 128, 1, &v);
    if (rc != 0) {
        G3_LOG(3, "992904==>%d, %d", rc, v);
    }
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (mask_out != nullptr) {
        memcpy(mask_out, m[0], n);
    }
    return g3_vdm_edge_score(v, IDcheck_edge_length(m[0], w, h), k);
}

int32_t vdm_by_otsu(uint8_t **x, uint8_t **m, int32_t w, int32_t h, uint8_t *mask_out)
{
    // The gap is only logged; nothing below uses it.
    const int32_t gap = auto_gap_by_otsu(x[0], w, h, 150, 80);
    G3_LOG(3, "992902==>%d", gap);
    medium_filter(x[0], w, h);
    int32_t cov = 0;
    count_percentage_bsd_opt(x, w, h, m, 0, 90, &cov);
    const int64_t n = static_cast<int64_t>(w) * h;
    if (mask_out != nullptr) {
        memcpy(mask_out, m[0], static_cast<size_t>(n));
    }
    const int32_t z = count_zero(m[0], n);
    // Example: a 9000-pixel mask with 5000 zeros gives d = 250 and e = 500, so the result is 250 *
    // 256 / 500 = 128. Masks under 1016 pixels give -1.
    const int32_t d = z > 999 ? (z - 1000) >> 4 : 0;
    const int64_t e = (n - 1000) / 16;
    return e >= 1 ? static_cast<int32_t>(static_cast<int64_t>(d) * 256 / e) : -1;
}

// Returns -1 when either allocation fails, the extractor's code when it is not positive, and
// otherwise the HOG value of the features.
int32_t vdm_by_quick_matcher(uint8_t **x, int32_t w, int32_t h)
{
    qm_option *opt = qm_alloc_option();
    qm_features *feat = static_cast<qm_features *>(KSCAlloc(1, sizeof(qm_features)));
    int32_t result = -1;
    if (opt != nullptr && feat != nullptr) {
        opt->hog_switch = 1;
        opt->coverage_switch = 0;
        opt->prefilter = 0;
        result = qm_extract(x[0], w, h, feat, opt);
        if (result > 0) {
            result = feat->hog;
        }
    }
    KSFree(feat);
    qm_free_option(opt);
    return result;
}

// Packed templates of a verify record: each rewritten with easy-mode byte 0.
int32_t repack_without_easy_mode(uint8_t *stored, int32_t *length)
{
    g3_enroll_feature *list = nullptr;
    int32_t rc = g3_unpack_enroll_template(&list, stored, *length, nullptr);
    if (rc != 0) {
        G3_LOG(6, "993903==>Fail %d", rc);
        g3_free_enroll_feature(list);
        return rc;
    }
    uint8_t *packed = nullptr;
    int32_t packedLength = 0;
    uint8_t easy = 0;
    // easy holds 0, so the template is packed again with easy mode off.
    rc = g3_pack_enroll_template(list, &packed, &packedLength, &easy);
    g3_free_enroll_feature(list);
    if (rc != 0) {
        G3_LOG(6, "993904==>%d ,Fail", rc);
        KSFree(packed);
        return rc;
    }
    if (packedLength > *length) {
        // The caller's buffer is only known to hold its stated length.
        G3_LOG(6, "993904==>%d ,Fail", kCapacity);
        KSFree(packed);
        return kCapacity;
    }
    // The new template is written over the caller's buffer in place, and the stored length shrinks
    // or stays the same.
    memcpy(stored, packed, static_cast<size_t>(packedLength));
    *length = packedLength;
    KSFree(packed);
    return 0;
}

} // namespace

extern "C" {

// Unknown ids are ignored and still return 0. A queue flag written here matters only at the next
// initialisation that finds no queue.
int32_t g3api_algorithm_do_other(int32_t id, const uint8_t *input, uint8_t *output)
{
    G3_LOG(3, "993001==>%d", id);
    switch (id) {
    case G3_DO_VERSION:
        if (output == nullptr) {
            return kNull;
        }
        write_version(output);
        break;
    case G3_DO_FIXED_PATTERN_AND_QUEUE:
        if (input == nullptr) {
            return kNull;
        }
        // One input byte sets both the fixed-pattern flag and the queue flag.
        g_fixed_pattern_enable = *input;
        g_verify_queue_alloc = *input;
        break;
    case G3_DO_QUEUE:
        if (input == nullptr) {
            return kNull;
        }
        g_verify_queue_alloc = *input;
        break;
    default:
        break;
    }
    return 0;
}

// Works on a copy, so the caller's image is never changed. Invalid sizes fail at the copy and give
// -1000 rather than -1007.
int32_t g3api_algo_wet_finger_detector(const uint8_t *image, int32_t w, int32_t h, int32_t *wet)
{
    if (image == nullptr || wet == nullptr) {
        return kNull;
    }
    uint8_t **x = copy_image(image, w, h);
    if (x == nullptr) {
        return kOutOfMemory;
    }
    const int32_t rc = wet_finger_detector(x, w, h, wet);
    G3FreeImage(x);
    return rc;
}

int32_t g3api_wet_finger_detect(const uint8_t *image, int32_t w, int32_t h, int32_t radius, int32_t dark,
                                int32_t dev_limit, uint32_t *percentage)
{
    // Null pointers give -1028 here, not -1007.
    if (image == nullptr || percentage == nullptr) {
        return kCapacity;
    }
    *percentage = 0;
    uint8_t **x = copy_image(image, w, h);
    if (x == nullptr) {
        return kOutOfMemory;
    }
    // Sensor type 23 uses its own wet measure. Any nonzero code from either detector is reported
    // as -1000.
    const int32_t rc = g_g3_sensor_type == 23 ? get_wet_percentage(x, w, h, percentage)
                                              : count_dark_percentage_bias(nullptr, x, w, h, radius, dark,
                                                                           dev_limit, 2, percentage);
    G3FreeImage(x);
    return rc != 0 ? kOutOfMemory : 0;
}

int32_t g3api_algo_count_percentage_bsd(const uint8_t *image, int32_t w, int32_t h, int32_t *coverage)
{
    if (image == nullptr || coverage == nullptr) {
        return kNull;
    }
    uint8_t **x = copy_image(image, w, h);
    if (x == nullptr) {
        return kOutOfMemory;
    }
    const int32_t rc = count_percentage_bsd(x, w, h, nullptr, coverage);
    G3FreeImage(x);
    return rc;
}

// q is l * 100 / v (not divided when v <= 0). Above 200 the penalty is q / 16, below 150 it is (q
// - 150) / 16, which is negative and raises the score, and in between it is 0. Example: v 100, l
// 300, k 1 gives q 300, p 18, result 82; l 100 gives p -3, result 103. The result is clamped to
// 0..128.
int32_t g3_vdm_edge_score(int32_t v, int32_t l, int32_t k)
{
    int32_t q = l * 100;
    if (v > 0) {
        q /= v;
    }
    int32_t p = 0;
    if (q > 200) {
        p = q >> 4;
    } else if (q < 150) {
        p = (q - 150) / 16;
    }
    const int32_t r = v - k * p;
    return r < 0 ? 0 : (r > 128 ? 128 : r);
}

// Returns -1 for a failed copy or allocation, which includes invalid sizes, and for an unknown
// type. Types 1, 3, 5, 6 and 7 copy the mask into mask, which must then hold w * h bytes; the
// other types leave it untouched.
int32_t g3api_algo_check_vdm_coverage(const uint8_t *image, int32_t w, int32_t h, uint8_t *mask,
                                      uint32_t type)
{
    G3_LOG(3, "992901==>%u", type);
    uint8_t **x = copy_image(image, w, h);
    uint8_t **m = x != nullptr ? G3AllocByteImage(w, h) : nullptr;
    if (m == nullptr) {
        G3FreeImage(x);
        return -1;
    }
    memset(m[0], 0, static_cast<size_t>(w) * static_cast<size_t>(h));
    int32_t result = -1;
    switch (type) {
    case 1:
        result = vdm_by_otsu(x, m, w, h, mask);
        break;
    case 2: {
        // result keeps whatever check_vdm_sbsd wrote, even when it returns a failure code.
        const int32_t rc = check_vdm_sbsd(x[0], w, h, nullptr, &result);
        if (rc != 0) {
            G3_LOG(3, "992903==>%d, %d", rc, result);
        }
        break;
    }
    case 3:
    case 6:
        IDvdm_to_gray(x[0], w, h);
        // Types 3 and 6 differ only in the edge weight, 1 or 2.
        result = edge_path(x, m, w, h, mask, type == 3 ? 1 : 2);
        break;
    case 5:
        // Vertical lines are removed before the gray conversion, and the edge weight is then 1.
        IPremove_vertical_line_byte(x[0], w, h);
        IDvdm_to_gray(x[0], w, h);
        result = edge_path(x, m, w, h, mask, 1);
        break;
    case 7:
        reverse_color(x[0], w, h);
        result = edge_path(x, m, w, h, mask, 2);
        break;
    case 4:
        result = vdm_by_quick_matcher(x, w, h);
        break;
    case 8:
        result = IP613_check_vdm_coverage(x[0], w, h, 10, 10);
        break;
    case 9: {
        int32_t cov = 0;
        // On failure result stays -1; on success the coverage is clamped to 0..100.
        if (IPml_vdm_RI528(x[0], w, h, WGT_VDM_528, &cov) == 0) {
            result = cov < 0 ? 0 : (cov > 100 ? 100 : cov);
        }
        break;
    }
    default:
        break;
    }
    G3FreeImage(m);
    G3FreeImage(x);
    G3_LOG(3, "9929FF==>%d", result);
    return result;
}

// Inverts in place: 0 becomes 255 and 200 becomes 55.
void reverse_color(uint8_t *image, int32_t w, int32_t h)
{
    if (image == nullptr || w < 1 || h < 1) {
        return;
    }
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    for (size_t i = 0; i < n; ++i) {
        image[i] = static_cast<uint8_t>(255 - image[i]);
    }
}

// Returns -1000 when either copy fails, -1 or -2 when the first or second extraction fails, and -3
// when matching fails. The outputs are written only on success, and only those that are not null.
// The match detail is freed whether or not the match succeeded.
int32_t g3api_algo_match_two_image(const uint8_t *image1, int32_t w1, int32_t h1, const uint8_t *image2,
                                   int32_t w2, int32_t h2, int32_t *score, int32_t *dx, int32_t *dy,
                                   int32_t *rotation)
{
    G3_LOG(3, "993101==>");
    uint8_t **a = copy_image(image1, w1, h1);
    uint8_t **b = copy_image(image2, w2, h2);
    if (a == nullptr || b == nullptr) {
        G3FreeImage(a);
        G3FreeImage(b);
        return kOutOfMemory;
    }
    g3_features *fa = nullptr;
    g3_features *fb = nullptr;
    int32_t result = 0;
    if (g3_session_extract(a, w1, h1, &fa, g_opt) != 0 || fa == nullptr) {
        result = -1;
    } else if (g3_session_extract(b, w2, h2, &fb, g_opt) != 0 || fb == nullptr) {
        result = -2;
    } else {
        g3_match_detail detail = {};
        int32_t s = 0;
        if (g3_match(fa, fb, g_opt, &detail, &s) != 0) {
            result = -3;
        } else {
            if (score != nullptr) {
                *score = s;
            }
            if (dx != nullptr) {
                *dx = detail.dx;
            }
            if (dy != nullptr) {
                *dy = detail.dy;
            }
            if (rotation != nullptr) {
                *rotation = detail.rotation;
            }
        }
        g3_free_match_detail(&detail);
    }
    g3_free_features(fa);
    g3_free_features(fb);
    G3FreeImage(a);
    G3FreeImage(b);
    G3_LOG(3, "9931FF==>%d", result);
    return result;
}

int32_t g3api_algo_check_enroll_template(const uint8_t *stored, uint32_t length)
{
    // Lengths up to the limit, including 0, go to the unpacker, whose code is returned. The
    // unpacked list is freed either way.
    if (stored == nullptr || length > static_cast<uint32_t>(kTemplateLimit)) {
        return kLength;
    }
    g3_enroll_feature *list = nullptr;
    const int32_t rc = g3_unpack_enroll_template(&list, stored, static_cast<int32_t>(length), nullptr);
    g3_free_enroll_feature(list);
    return rc;
}

// Counts entries whose angle is -1, which judge_enroll_feature leaves out of the valid count.
int32_t illigel_features(const g3_features *set)
{
    if (set == nullptr) {
        return 0;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < set->count; ++i) {
        n += set->entries[i].angle == -1 ? 1 : 0;
    }
    return n;
}

void judge_enroll_feature(const g3_enroll_feature *list, uint32_t *total_share, uint32_t *largest_share,
                          uint32_t *area)
{
    // Example: sets with 300 and 200 valid features give total 500, a total share of 500 * 100 /
    // 2463 = 20 and a largest share of 60. A null list yields 0 for all three outputs.
    int32_t total = 0;
    int32_t largest = 0;
    for (int32_t i = 0; list != nullptr && i < list->count; ++i) {
        const g3_features *set = list->sets[i];
        if (set == nullptr) {
            continue;
        }
        const int32_t valid = set->count - illigel_features(set);
        total += valid;
        largest = valid > largest ? valid : largest;
    }
    *total_share = static_cast<uint32_t>(total * 100 / kFullTemplateFeatures);
    // A template without a valid feature has no largest set.
    *largest_share = total > 0 ? static_cast<uint32_t>(largest * 100 / total) : 0;
    *area = list != nullptr ? static_cast<uint32_t>(g3_enroll_area(list)) : 0;
}

int32_t g3api_evaluate_enroll_quality(const uint8_t *stored, uint32_t length, uint32_t *total_share,
                                      uint32_t *largest_share, uint32_t *area)
{
    if (stored == nullptr || total_share == nullptr || largest_share == nullptr || area == nullptr) {
        return kNull;
    }
    // Accepts 1 to kTemplateLimit + 5 bytes. The outputs are written only when the unpacking
    // succeeds.
    if (length < 1 || length > static_cast<uint32_t>(kTemplateLimit + 5)) {
        return kLength;
    }
    g3_enroll_feature *list = nullptr;
    const int32_t rc = g3_unpack_enroll_template(&list, stored, static_cast<int32_t>(length), nullptr);
    if (rc == 0) {
        judge_enroll_feature(list, total_share, largest_share, area);
    }
    g3_free_enroll_feature(list);
    return rc;
}

// Lengths are updated in place. Null or oversized entries are logged and skipped. The first repack
// failure returns its code at once, and the entries before it stay rewritten.
int32_t g3api_disable_easy_mode(_verify_init_ *templates)
{
    G3_LOG(3, "993901==>");
    if (templates == nullptr) {
        return kNull;
    }
    if (templates->count > 0 && (templates->templates == nullptr || templates->lengths == nullptr)) {
        return kNull;
    }
    for (int32_t i = 0; i < templates->count; ++i) {
        uint8_t *stored = templates->templates[i];
        const int32_t length = templates->lengths[i];
        if (stored == nullptr || length > kTemplateLimit) {
            G3_LOG(6, "993902==>%d,%d", i, length);
            continue;
        }
        const int32_t rc = repack_without_easy_mode(stored, &templates->lengths[i]);
        if (rc != 0) {
            return rc;
        }
    }
    G3_LOG(3, "9939FF==>");
    return 0;
}

int32_t g3api_algo_enroll_setDB(g3_enroll_context *ctx, _verify_init_ *templates)
{
    G3_LOG(3, "994001==>");
    if (ctx == nullptr || templates == nullptr) {
        return kNull;
    }
    if (g_g3_algo_api_state != G3_STATE_ENROLLING) {
        return kWrongState;
    }
    if (ctx->magic[0] != 'R' || ctx->magic[1] != 'D') {
        return kBadMagic;
    }
    // db_check is set before the verify set-up and cleared again if it fails.
    ctx->db_check = 1;
    // The state is idle only around g3api_verify_init and goes back to enrolling whatever it
    // returns.
    g_g3_algo_api_state = G3_STATE_IDLE;
    const int32_t rc = g3api_verify_init(templates);
    g_g3_algo_api_state = G3_STATE_ENROLLING;
    if (rc != 0) {
        ctx->db_check = 0;
    }
    G3_LOG(3, "9940FF==>%d", rc);
    return rc;
}

// n = stack_h / img_h frames are read as contiguous img_w * img_h blocks; example: stack 100 x 300
// with 100 x 100 frames gives 3. logged1 and logged2 are only logged. A memory failure returns
// -1009 and leaves index unchanged.
int32_t g3api_algo_get_good_img(const uint8_t *stack, int32_t stack_w, int32_t stack_h, int32_t img_w,
                                int32_t img_h, int32_t logged1, int32_t logged2, uint32_t *index)
{
    G3_LOG(3, "994901==>%d %d %d %d %d %d", stack_w, stack_h, img_w, img_h, logged1, logged2);
    // The image count comes from the stack height; the stack must then hold n
    // whole images.
    if (stack == nullptr || index == nullptr || img_w < 1 || img_h < 1 || stack_w < 1 || stack_h < img_h) {
        return kCapacity;
    }
    const int32_t n = stack_h / img_h;
    const int64_t stackBytes = static_cast<int64_t>(stack_w) * stack_h;
    const int64_t imgBytes = static_cast<int64_t>(img_w) * img_h;
    if (stackBytes > INT32_MAX || imgBytes * n > stackBytes) {
        return kCapacity;
    }
    uint8_t **copy = copy_image(stack, stack_w, stack_h);
    qm_option *opt = qm_alloc_option();
    qm_features *feat = static_cast<qm_features *>(KSCAlloc(1, sizeof(qm_features)));
    uint8_t **one = G3AllocByteImage(img_w, img_h);
    int32_t result = 0;
    if (copy == nullptr || opt == nullptr || feat == nullptr || one == nullptr) {
        result = kNoWorkingMemory;
    } else {
        opt->coverage_switch = 1;
        opt->hog_switch = 1;
        int32_t best = -1;
        int32_t bestPercent = 0;
        int32_t bestHog = 0;
        for (int32_t k = 0; k < n; ++k) {
            memcpy(one[0], copy[0] + imgBytes * k, static_cast<size_t>(imgBytes));
            memset(feat, 0, sizeof(qm_features));
            qm_extract(one[0], img_w, img_h, feat, opt);
            G3_LOG(3, "994902==>%d %d", feat->percent, feat->hog);
            // A frame replaces the best only when both its percent and its HOG are at least the
            // best so far, so ties go to the later frame. If no frame qualifies, index receives -1
            // cast to uint32_t.
            if (feat->percent >= bestPercent && feat->hog >= bestHog) {
                best = k;
                bestPercent = feat->percent;
                bestHog = feat->hog;
            }
        }
        *index = static_cast<uint32_t>(best);
    }
    G3FreeImage(one);
    KSFree(feat);
    qm_free_option(opt);
    G3FreeImage(copy);
    return result;
}

int32_t g3api_get_img_percentage_qty(const uint8_t *image, int32_t w, int32_t h, int32_t *percentage,
                                     uint32_t *quality)
{
    if (image == nullptr || percentage == nullptr || quality == nullptr) {
        return kNull;
    }
    if (g_opt == nullptr || w < 1 || h < 1) {
        return kCapacity;
    }
    // A positive code is split into digits: the tens digit k widens the image by 2k and the units
    // digit r heightens it by 2r. Example: 53 extends 100 x 50 to 110 x 56 and takes the 11-to-5
    // generator, because 5 is tested before 3.
    const int32_t code = g_opt->border_code;
    uint8_t *ext = nullptr;
    void *work = nullptr;
    const uint8_t *src = image;
    if (code > 0) {
        const int32_t k = code / 10;
        const int32_t r = code % 10;
        const int64_t ew = static_cast<int64_t>(w) + 2 * k;
        const int64_t eh = static_cast<int64_t>(h) + 2 * r;
        if (ew * eh > INT32_MAX) {
            return kCapacity;
        }
        const bool five = k == 5 || r == 5;
        ext = static_cast<uint8_t *>(KSCAlloc(1, static_cast<size_t>(ew * eh)));
        work = KSAlloc(five ? ML_EDGE_11TO5_WORK_BYTES : ML_EDGE_WORK_BYTES);
        if (ext == nullptr || work == nullptr) {
            KSFree(ext);
            KSFree(work);
            return kNoWorkingMemory;
        }
        int32_t W = w;
        int32_t H = h;
        int32_t rc = 0;
        if (five) {
            rc = MLgenerate_edge_11to5(image, ext, &W, &H, r, k, VGG_WEIGHT_ET617_PREDICT_BOUNDARY_11to5,
                                       work);
        } else if (k == 3 || r == 3) {
            rc = MLgenerate_edge_7to3(image, ext, &W, &H, r, k, VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3, work);
        } else {
            rc = MLgenerate_edge(image, ext, &W, &H, r, k, VGG_WEIGHT_RI528_PREDICT_BOUNDARY, work);
        }
        KSFree(work);
        if (rc != 0) {
            G3_LOG(3, "994702==>%d", rc);
        }
        // The cleared image is measured as it stands when the generator refuses.
        w = static_cast<int32_t>(ew);
        h = static_cast<int32_t>(eh);
        src = ext;
    }
    // A factor of 1860 / 1024, rounded: a width of 100 becomes (186000 + 512) >> 10 = 182, which
    // gives 182 / 16 + 1 = 12 blocks across.
    const int32_t W = (w * 1860 + 511 + 1) >> 10;
    const int32_t H = (h * 1860 + 511 + 1) >> 10;
    uint8_t **scaled =
        w <= INT32_MAX / 1860 && h <= INT32_MAX / 1860 ? resample_image(src, w, h, W, H) : nullptr;
    KSFree(ext);
    if (scaled == nullptr) {
        return kNoWorkingMemory;
    }
    mlqty_blocks record = {};
    const int32_t q = MLfinger_detect_three_type_16(scaled[0], W, H, W / 16 + 1, H / 16 + 1,
                                                    VGG_WEIGHT_BLOCK_QTY_RI528, &record);
    G3FreeImage(scaled);
    *quality = static_cast<uint32_t>(q);
    *percentage = record.percent;
    return 0;
}

int32_t g3api_get_img_qty(const uint8_t *image, int32_t w, int32_t h, int32_t *percentage, uint32_t *quality)
{
    if (image == nullptr || percentage == nullptr || quality == nullptr) {
        return kNull;
    }
    uint8_t **work = nullptr;
    int32_t W = 0;
    int32_t H = 0;
    int32_t nx = 0;
    int32_t ny = 0;
    if (g_g3_sensor_type == 35) {
        if (w < 1 || h < 1 || w > INT32_MAX / 5120 || h > INT32_MAX / 5120) {
            return kCapacity;
        }
        // Sensor type 35 scales by 5120 / 7 / 1024: a width of 150 becomes 110226 >> 10 = 107,
        // which gives 7 blocks across.
        W = (w * 5120 / 7 + 511 + 1) >> 10;
        H = (h * 5120 / 7 + 511 + 1) >> 10;
        work = resample_image(image, w, h, W, H);
        nx = W / 16 + 1;
        ny = H / 16 + 1;
    } else {
        // Every other sensor gets a copy cropped to the centre G3_MLQ_W x G3_MLQ_H with fixed 7 x
        // 2 blocks. A failed crop gives -1028, and an invalid size fails at the copy with -1009.
        W = G3_MLQ_W;
        H = G3_MLQ_H;
        work = copy_image(image, w, h);
        if (work != nullptr && crop_central_image8_g3(work[0], w, h, W, H) != 0) {
            G3FreeImage(work);
            return kCapacity;
        }
        nx = 7;
        ny = 2;
    }
    if (work == nullptr) {
        return kNoWorkingMemory;
    }
    mlqty_blocks record = {};
    const int32_t q =
        MLfinger_detect_three_type_616_16(work[0], W, H, nx, ny, VGG_WEIGHT_BLOCK_QTY_RI528_ZA616, &record);
    G3FreeImage(work);
    *quality = static_cast<uint32_t>(q);
    *percentage = record.percent;
    return 0;
}

void g3api_set_finger_on(uint8_t state)
{
    // Only stores the state.
    g_finger_on_state = state;
}

void g3api_finger_off(void)
{
    // Drops the kept maximum image and its features and zeroes its size, so the next finger starts
    // without one.
    G3FreeImage(g_max_img);
    g_max_img = nullptr;
    g_max_img_width = 0;
    g_max_img_height = 0;
    g3_free_features(g_max_img_feat);
    g_max_img_feat = nullptr;
}

} // extern "C"
