// Stand-ins for network entry points that are not built yet. Each one is
// removed from this file when its real definition lands.
#include "g3_dl_interface.h"

extern "C" {

g3_predict_net_fn g3_select_predict_net(int32_t sensor_type)
{
    (void)sensor_type;
    return nullptr;
}

g3_descriptor_net_fn g3_select_descriptor_net(int32_t sensor_type)
{
    (void)sensor_type;
    return nullptr;
}

void *MLdescriptor_init(void)
{
    return nullptr;
}

void MLdescriptor_uninit(void *area)
{
    (void)area;
}
}
