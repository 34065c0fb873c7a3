// Stand-ins for session entry points that are not built yet: each answers
// as in a wrong state. Each one is removed from this file when its real
// definition lands.
#include "ZuroG3AlgorithmAPI.h"

namespace {
constexpr int32_t kWrongState = -1022;
}

extern "C" {

struct g3_verify_queue *alloc_queue_list(void)
{
    return nullptr;
}

void free_queue_list(struct g3_verify_queue *list)
{
    (void)list;
}

g3_enroll_context *g3api_enroll_init(void)
{
    return nullptr;
}

int32_t g3api_set_enroll_context(g3_enroll_context *, int32_t, int32_t)
{
    return kWrongState;
}

int32_t g3api_get_enroll_context(g3_enroll_context *, int32_t, int32_t *)
{
    return kWrongState;
}

int32_t g3api_enroll(const uint8_t *, int32_t, int32_t, g3_enroll_context *, int32_t *, int32_t *)
{
    return kWrongState;
}

int32_t g3api_enroll_ex(const uint8_t *, int32_t, int32_t, g3_enroll_context *, int32_t *, int32_t, int32_t,
                        int32_t *, int32_t *, int32_t *, int32_t *, int32_t *)
{
    return kWrongState;
}

int32_t g3api_enroll_practice(const uint8_t *, int32_t, int32_t, g3_enroll_context *, int32_t, int32_t *)
{
    return kWrongState;
}

uint8_t *g3api_get_enroll_template(g3_enroll_context *, int32_t *)
{
    return nullptr;
}

int32_t g3api_enroll_uninit(g3_enroll_context *)
{
    return kWrongState;
}

int32_t g3api_verify_init(_verify_init_ *)
{
    return kWrongState;
}

int32_t g3api_extract_feature(_extract_info *)
{
    return kWrongState;
}

int32_t g3api_verify(_verify_info_ *)
{
    return kWrongState;
}

int32_t g3api_verify_uninit(void)
{
    return kWrongState;
}

void g3api_clear_enroll_db(void) {}

int32_t g3api_set_algo_config(int32_t, int32_t)
{
    return kWrongState;
}

int32_t g3api_get_algo_config(int32_t, int32_t *)
{
    return kWrongState;
}
}
