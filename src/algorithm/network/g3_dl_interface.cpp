// The option record's network entry points per sensor type, and the work
// area of the learned descriptor.
#include "g3_dl_interface.h"

#include "KernelSysLib.h"
#include "dl_api_predict.h"
#include "g3_table.h"
#include "ml_model_predict.h"

extern "C" {

g3_predict_net_fn g3_select_predict_net(int32_t sensor_type)
{
    switch (sensor_type) {
    case 29: // RI528
        return IMLmatch_predict_RI528_50x10;
    case 21: // ET523
    case 24: // ET613
        return IMLmatch_predict_ET523_55x10;
    case 22: // ET522
        return IMLmatch_predict_ET525_17x17_dist486;
    case 23: // ZA616
        return IMLmatch_predict_ZA616_45x8;
    case 28: // ET525
        return IMLmatch_predict_ET525_dist486;
    case 35: // ET617
    case 36: // ET617_G6
        return IMLmatch_predict_ET617_42x9;
    default:
        return nullptr;
    }
}

g3_descriptor_net_fn g3_select_descriptor_net(int32_t sensor_type)
{
    return sensor_type == 36 ? IMLDescriptor_ET617_18x18 : nullptr;
}

const int32_t *g3_select_descriptor_weights(int32_t sensor_type)
{
    return sensor_type == 36 ? VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR : nullptr;
}

void *MLdescriptor_init(void)
{
    return KSCAlloc(1, ML_DESCRIPTOR_WORK_BYTES);
}

void MLdescriptor_uninit(void *area)
{
    KSFree(area);
}
}
