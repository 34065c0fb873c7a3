// The plain session functions: each forwards to its g3api_ function.
#include "ZuroAlgorithmAPI.h"

#include "KernelSysLib.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_aux_api.h"
#include "g3_lib_record.h"
#include "g3_spd.h"

#define G3_LOG_FILE "ZuroAlgorithmAPI.cpp"

namespace {

// Raw and stretched size of the sensors whose geometry is recorded.
struct Geometry {
    // This is the sensor type compared by find_geometry.
    int32_t type;
    int32_t width, height, stretch_width, stretch_height;
};

// Type 21, for example, records raw 120 x 28 and stretched 210 x 49. find_geometry returns the
// first entry whose type matches.
const Geometry kGeometry[] = {
    {5, 103, 52, 176, 88},  {7, 70, 57, 128, 104}, {9, 137, 40, 240, 70},
    {19, 57, 46, 107, 86},  {21, 120, 28, 210, 49}, {29, 120, 25, 218, 53},
};

// Takes int64_t so that both uint32_t and int32_t sensor types compare by value without wrapping.
// Returns null for a type that is not in the table.
const Geometry *find_geometry(int64_t type)
{
    for (const Geometry &g : kGeometry) {
        if (g.type == type) {
            return &g;
        }
    }
    return nullptr;
}

void record_geometry(const Geometry &g)
{
    // Writes the four shared geometry globals; the type field is not stored.
    g_sensor_width = g.width;
    g_sensor_height = g.height;
    g_stretch_width = g.stretch_width;
    g_stretch_height = g.stretch_height;
}

} // namespace

extern "C" {

int32_t algorithm_initialization_by_sensor(const uint8_t *decision_data, int32_t length, uint32_t sensor_type,
                                           int32_t reserved)
{
    // For an unlisted type, all four globals become -1 before the call is forwarded, so geometry
    // from an earlier call is not kept.
    const Geometry unknown = {-1, -1, -1, -1, -1};
    const Geometry *g = find_geometry(sensor_type);
    record_geometry(g != nullptr ? *g : unknown);
    // Logged at level 4 (information). The call is forwarded whether or not the type was found.
    G3_LOG(4, "131001 ==> %d %d %d", static_cast<int32_t>(sensor_type), g_sensor_height, g_stretch_height);
    return g3api_algorithm_initialization_by_sensor(decision_data, length, sensor_type, reserved);
}

int32_t algorithm_initialization(const uint8_t *decision_data, int32_t length, int32_t reserved)
{
    // Forwards sensor type 0, which is not in the table, and leaves the geometry globals as they
    // were.
    return g3api_algorithm_initialization_by_sensor(decision_data, length, 0, reserved);
}

void algorithm_uninitialization(uint8_t *decision_data_out, int32_t length)
{
    g3api_algorithm_uninitialization(decision_data_out, length);
}

int32_t algoAPI_set_sensor_type(int32_t type)
{
    // Only these four types update the geometry. All four are in the table, so the dereference
    // never sees null. Types 21 and 29, and any other type, are forwarded with the globals
    // unchanged.
    if (type == 5 || type == 7 || type == 9 || type == 19) {
        record_geometry(*find_geometry(type));
    }
    return g3_algoAPI_set_sensor_type(type);
}

g3_enroll_context *enroll_init(void)
{
    return g3api_enroll_init();
}

int32_t set_enroll_context(g3_enroll_context *ctx, int32_t id, int32_t value)
{
    return g3api_set_enroll_context(ctx, id, value);
}

int32_t get_enroll_context(g3_enroll_context *ctx, int32_t id, int32_t *out)
{
    return g3api_get_enroll_context(ctx, id, out);
}

int32_t enroll(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx, int32_t *progress,
               int32_t *engine_out)
{
    // Output pointers pass through as given, and nothing is checked in this layer.
    return g3api_enroll(image, width, height, ctx, progress, engine_out);
}

int32_t enroll_ex(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx, int32_t *progress,
                  int32_t map_width, int32_t map_height, int32_t *dx, int32_t *dy, int32_t *match_score,
                  int32_t *direction, int32_t *engine_out)
{
    return g3api_enroll_ex(image, width, height, ctx, progress, map_width, map_height, dx, dy, match_score, direction,
                           engine_out);
}

int32_t enroll_practice(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx,
                        int32_t ignored, int32_t *engine_out)
{
    (void)ignored;
    // The caller's fifth argument is dropped and 0 is passed in its place.
    return g3api_enroll_practice(image, width, height, ctx, 0, engine_out);
}

uint8_t *get_enroll_template(g3_enroll_context *ctx, int32_t *length)
{
    return g3api_get_enroll_template(ctx, length);
}

int32_t enroll_uninit(g3_enroll_context *ctx)
{
    return g3api_enroll_uninit(ctx);
}

int32_t verify_init(_verify_init_ *templates)
{
    return g3api_verify_init(templates);
}

int32_t extract_feature(_extract_info *info)
{
    return g3api_extract_feature(info);
}

int32_t verify(_verify_info_ *info)
{
    return g3api_verify(info);
}

int32_t verify_uninit(void)
{
    return g3api_verify_uninit();
}

void clear_enroll_db(void)
{
    g3api_clear_enroll_db();
}

int32_t encrypt_feature(uint8_t *buffer, int32_t *length, int32_t selector)
{
    return g3api_encrypt_feature(buffer, length, selector);
}

int32_t decrypt_feature(uint8_t *buffer, int32_t *length, int32_t selector)
{
    return g3api_decrypt_feature(buffer, length, selector);
}

int32_t set_algo_config(int32_t id, int32_t value)
{
    return g3api_set_algo_config(id, value);
}

int32_t get_fix_pattern_ref(g3_fix_pattern_data *record)
{
    return g3api_get_fix_pattern_ref(record);
}

int32_t set_fix_pattern_ref(const g3_fix_pattern_data *record)
{
    return g3api_set_fix_pattern_ref(record);
}

// This function and clear_verify_data below do nothing.
void cleanup_enrolltemp(void) {}

void clear_verify_data(void) {}

// Auxiliary entry points.
int32_t enroll_setDB(g3_enroll_context *ctx, _verify_init_ *templates)
{
    return g3api_algo_enroll_setDB(ctx, templates);
}
// enroll_setDB and algo_enroll_setDB both reach the same g3api_ function with the same arguments.
int32_t algo_enroll_setDB(g3_enroll_context *ctx, _verify_init_ *templates)
{
    return g3api_algo_enroll_setDB(ctx, templates);
}
int32_t algorithm_do_other(int32_t id, const uint8_t *input, uint8_t *output)
{
    return g3api_algorithm_do_other(id, input, output);
}
int32_t algo_wet_finger_detector(const uint8_t *image, int32_t w, int32_t h, int32_t *wet)
{
    return g3api_algo_wet_finger_detector(image, w, h, wet);
}
int32_t algo_count_percentage_bsd(const uint8_t *image, int32_t w, int32_t h, int32_t *coverage)
{
    return g3api_algo_count_percentage_bsd(image, w, h, coverage);
}
int32_t algo_check_vdm_coverage(const uint8_t *image, int32_t w, int32_t h, uint8_t *mask, uint32_t type)
{
    return g3api_algo_check_vdm_coverage(image, w, h, mask, type);
}
int32_t algo_match_two_image(const uint8_t *image1, int32_t w1, int32_t h1, const uint8_t *image2, int32_t w2,
                             int32_t h2, int32_t *score, int32_t *dx, int32_t *dy, int32_t *rotation)
{
    return g3api_algo_match_two_image(image1, w1, h1, image2, w2, h2, score, dx, dy, rotation);
}
int32_t algo_check_enroll_template(const uint8_t *stored, uint32_t length)
{
    return g3api_algo_check_enroll_template(stored, length);
}
void set_finger_on(uint8_t state)
{
    // The finger state is forwarded unchanged, and no result is returned.
    g3api_set_finger_on(state);
}
int32_t disable_easy_mode(_verify_init_ *templates)
{
    return g3api_disable_easy_mode(templates);
}

}
