// Image-to-image conversions (wet to normal, heavy to light, super
// resolution) and the matching of a capture against the reference images.
#include "g3_aux_api.h"

#include "KernelSysLib.h"
#include "dl_api.h"
#include "g3_extract.h"
#include "g3_lib_image.h"
#include "g3_match.h"
#include "g3_session.h"
#include "g3_table.h"
#include "img_util.h"

#include <string.h>

#define G3_LOG_FILE "ZuroG3AlgorithmAPI.cpp"

namespace
{

constexpr int32_t kNull = -1007;
constexpr int32_t kNoWorkingMemory = -1009;
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kUnsupportedSensor = -1030;
constexpr int32_t kSrWidth = 151;
constexpr int32_t kSrHeight = 38;
constexpr int32_t kSrScale = 1330;
constexpr int32_t kSrBorder = 3;
// Size of one reference image. The references lie back to back in QD6_IMG_DATA, and a probe image
// passed to g3api_match_mlq must hold this many bytes.
constexpr size_t kRefBytes = static_cast<size_t>(G3_MLQ_W) * G3_MLQ_H;

const int32_t *wet_to_normal_table(int32_t type)
{
    // Types 29 and 35 have their own tables; every other type shares the default one.
    if (type == 29) {
        return Mar15_w2n_5028_W2N_table;
    }
    return type == 35 ? Sep14_w2n_4031_W2N_table : Jun01_w2n_1995_W2N_table;
}

const int32_t *heavy_to_light_table(int32_t type)
{
    if (type == 35) {
        return Sep14_h2l_1912_H2l_table;
    }
    // Type 23 falls back to the default table and is logged.
    if (type == 23) {
        G3_LOG(4, "997103==>616_h2l_not_train");
    }
    return Jul16_h2l_2499_H2L_table;
}

// Reference k extracted into g_qfeat[k]. 0, -1009 or the extraction's code.
int32_t extract_reference(int32_t k)
{
    uint8_t **ref = G3AllocByteImage(G3_MLQ_W, G3_MLQ_H);
    if (ref == nullptr) {
        G3_LOG(6, "996304==>Fail");
        return kNoWorkingMemory;
    }
    memcpy(ref[0], QD6_IMG_DATA + kRefBytes * static_cast<size_t>(k), kRefBytes);
    g3_features *feat = nullptr;
    int32_t rc = g3_session_extract(ref, G3_MLQ_W, G3_MLQ_H, &feat, g_opt);
    G3FreeImage(ref);
    if (rc == 0 && feat == nullptr) {
        rc = -1019;
    }
    if (rc != 0) {
        G3_LOG(6, "996305==>Extract Fail %d", rc);
        return rc;
    }
    g_qfeat[k] = feat;
    return 0;
}

void release_references(int32_t count)
{
    // Frees entries 0 to count - 1, capped at G3_MLQ_REFS, then the array, and leaves g_qfeat null
    // for the next set-up.
    if (g_qfeat == nullptr) {
        return;
    }
    for (int32_t k = 0; k < count && k < G3_MLQ_REFS; ++k) {
        g3_free_features(g_qfeat[k]);
        g_qfeat[k] = nullptr;
    }
    KSFree(g_qfeat);
    g_qfeat = nullptr;
}

} // namespace

extern "C" {

// One shared reference set, owned by whichever of g3api_mlq_init and mlq_rundb_init ran last.
g3_features **g_qfeat = nullptr;

int32_t g3api_wet_to_normal(const uint8_t *image, uint8_t *output, int32_t w, int32_t h)
{
    if (image == nullptr || output == nullptr) {
        return kNull;
    }
    // The table is chosen by the sensor type at each call.
    IMLgenerate_WettoNormal(image, output, w, h, wet_to_normal_table(g_g3_sensor_type));
    return 0;
}

void g3api_wet_to_normal_init(void)
{
    // Only a flag in the option record; nothing happens before initialisation.
    if (g_opt != nullptr) {
        g_opt->wet_to_normal = 1;
    }
}

void g3api_wet_to_normal_uninit(void)
{
    if (g_opt != nullptr) {
        g_opt->wet_to_normal = 0;
    }
}

int32_t g3api_heavy_to_light(const uint8_t *image, uint8_t *output, int32_t w, int32_t h)
{
    if (image == nullptr || output == nullptr) {
        return kNull;
    }
    // The same generator as wet-to-normal, driven by the heavy-to-light table.
    IMLgenerate_WettoNormal(image, output, w, h, heavy_to_light_table(g_g3_sensor_type));
    return 0;
}

int32_t g3api_super_resolution_init(_extract_info *info)
{
    if (info == nullptr || g_opt == nullptr) {
        return kNull;
    }
    // The caller's size is saved into second_* and the scale and border code into saved_*. Uninit
    // must run before init is called again, because a second call would save the values it set
    // itself.
    info->second_width = info->width;
    info->second_height = info->height;
    info->width = kSrWidth;
    info->height = kSrHeight;
    g_opt->saved_scale = g_opt->resample_scale;
    g_opt->resample_scale = kSrScale;
    g_opt->saved_border_code = g_opt->border_code;
    g_opt->border_code = 0;
    G3_LOG(4, "996502==>%d %d %d %d", kSrWidth, kSrHeight, kSrScale, 0);
    return 0;
}

int32_t g3api_super_resolution_uninit(_extract_info *info)
{
    if (info == nullptr || g_opt == nullptr) {
        return kNull;
    }
    info->width = info->second_width;
    info->height = info->second_height;
    g_opt->resample_scale = g_opt->saved_scale;
    g_opt->border_code = g_opt->saved_border_code;
    return 0;
}

// Needs init first, since the source size comes from second_*. The copy is extended by kSrBorder
// (w and h are updated), resampled to 151 x 38 and converted, so output must hold 151 * 38 bytes.
// Only sensor type 23 is accepted.
int32_t g3api_super_resolution(const uint8_t *image, uint8_t *output, _extract_info *info)
{
    if (image == nullptr || output == nullptr || info == nullptr) {
        return kNull;
    }
    if (g_g3_sensor_type != 23) {
        return kUnsupportedSensor;
    }
    int32_t w = info->second_width;
    int32_t h = info->second_height;
    if (w < 1 || h < 1 || static_cast<int64_t>(w) * h > INT32_MAX) {
        return kOutOfMemory;
    }
    uint8_t **copy = G3AllocByteImage(w, h);
    if (copy == nullptr) {
        return kOutOfMemory;
    }
    memcpy(copy[0], image, static_cast<size_t>(w) * static_cast<size_t>(h));
    uint8_t **ext = dl_predict_boundary_extend(copy, &w, &h, kSrBorder, nullptr);
    G3FreeImage(copy);
    if (ext == nullptr) {
        return kOutOfMemory;
    }
    uint8_t **scaled = resample_image(ext[0], w, h, kSrWidth, kSrHeight);
    G3FreeImage(ext);
    if (scaled == nullptr) {
        return kOutOfMemory;
    }
    IMLgenerate_SuperResolution(scaled[0], output, kSrWidth, kSrHeight, Mar22_srz_e200_SRZ_table);
    G3FreeImage(scaled);
    return 0;
}

g3_mlq_result *g3api_mlq_init(void)
{
    g3_mlq_result *result = static_cast<g3_mlq_result *>(KSCAlloc(1, sizeof(g3_mlq_result)));
    if (result == nullptr) {
        G3_LOG(6, "996202==>Fail");
        return nullptr;
    }
    // -1 marks a reference not yet matched. count starts at 0 because the record is zero-filled.
    for (int32_t &s : result->score) {
        s = -1;
    }
    // A second record takes over the shared references.
    release_references(G3_MLQ_REFS);
    g_qfeat = static_cast<g3_features **>(KSCAlloc(G3_MLQ_REFS, sizeof(g3_features *)));
    if (g_qfeat == nullptr) {
        G3_LOG(6, "996203==>Fail");
        KSFree(result);
        return nullptr;
    }
    return result;
}

// Each call loads up to G3_MLQ_STEP more references from count onward, then matches the probe
// against all loaded ones. For example, were the step 4 with 10 references, calls would load 0-3,
// 4-7 and 8-9. A failed reference load stops both loops and returns its code.
int32_t g3api_match_mlq(g3_mlq_result *result, const uint8_t *image)
{
    G3_LOG(3, "996301==>");
    if (result == nullptr || image == nullptr || g_qfeat == nullptr) {
        return kNull;
    }
    uint8_t **work = G3AllocByteImage(G3_MLQ_W, G3_MLQ_H);
    if (work == nullptr) {
        return kNoWorkingMemory;
    }
    memcpy(work[0], image, kRefBytes);
    g3_features *probe = nullptr;
    int32_t rc = g3_session_extract(work, G3_MLQ_W, G3_MLQ_H, &probe, g_opt);
    G3FreeImage(work);
    if (rc == 0 && probe == nullptr) {
        rc = -1019;
    }
    if (rc != 0) {
        G3_LOG(6, "996302==>Extract Fail %d", rc);
        return rc;
    }
    const int32_t start = result->count < 0 ? 0 : result->count;
    const int32_t end = start + G3_MLQ_STEP > G3_MLQ_REFS ? G3_MLQ_REFS : start + G3_MLQ_STEP;
    for (int32_t k = start; k < end && rc == 0; ++k) {
        rc = extract_reference(k);
        if (rc == 0) {
            result->count = k + 1;
        }
    }
    for (int32_t k = 0; k < result->count && rc == 0; ++k) {
        // Each match gets a fresh clone of the probe, freed after that match. Scores and offsets
        // are written only for matches that succeed; the others keep -1.
        g3_features *copy = g3_clone_features(probe);
        if (copy == nullptr) {
            G3_LOG(6, "996307==>Fail");
            rc = kNoWorkingMemory;
            break;
        }
        g3_match_detail detail = {};
        int32_t score = 0;
        if (g3_match(g_qfeat[k], copy, g_opt, &detail, &score) == 0) {
            result->score[k] = score;
            result->dx[k] = detail.dx;
            result->dy[k] = detail.dy;
            result->rotation[k] = detail.rotation;
        }
        g3_free_match_detail(&detail);
        g3_free_features(copy);
    }
    g3_free_features(probe);
    return rc;
}

int32_t g3api_mlq_uninit(g3_mlq_result *result)
{
    if (result == nullptr) {
        return kNull;
    }
    // Only the count references this record loaded are freed, then the record.
    release_references(result->count);
    KSFree(result);
    return 0;
}

// Loads every reference at once. The first failure releases them all and returns that code.
int32_t mlq_rundb_init(void)
{
    release_references(G3_MLQ_REFS);
    g_qfeat = static_cast<g3_features **>(KSCAlloc(G3_MLQ_REFS, sizeof(g3_features *)));
    if (g_qfeat == nullptr) {
        return kNoWorkingMemory;
    }
    for (int32_t k = 0; k < G3_MLQ_REFS; ++k) {
        const int32_t rc = extract_reference(k);
        if (rc != 0) {
            mlq_rundb_uninit();
            return rc;
        }
    }
    return 0;
}

void mlq_rundb_uninit(void)
{
    release_references(G3_MLQ_REFS);
}

} // extern "C"
