// Stand-ins for session entry points that are not built yet: each answers
// as in a wrong state. Each one is removed from this file when its real
// definition lands.
#include "ZuroG3AlgorithmAPI.h"
#include "g3_lib.h"

namespace {
constexpr int32_t kWrongState = -1022;
}

extern "C" {

int32_t g3api_set_algo_config(int32_t, int32_t)
{
    return kWrongState;
}

int32_t g3api_get_algo_config(int32_t, int32_t *)
{
    return kWrongState;
}
}
