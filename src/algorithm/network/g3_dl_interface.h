// The option-record callbacks of the networks: which match-prediction and
// descriptor network a sensor type installs. Null means the type has none.
#pragma once
#include "g3_sensor_config.h"

#ifdef __cplusplus
extern "C" {
#endif

g3_predict_net_fn g3_select_predict_net(int32_t sensor_type);
g3_descriptor_net_fn g3_select_descriptor_net(int32_t sensor_type);
// Built-in weight table of the type's descriptor network (the table loader
// fills only the match-prediction table); null when the type has none.
const int32_t *g3_select_descriptor_weights(int32_t sensor_type);

// Work area of the learned-descriptor network: made zeroed, null when memory
// runs out; the release accepts null.
void *MLdescriptor_init(void);
void MLdescriptor_uninit(void *area);

#ifdef __cplusplus
}
#endif
