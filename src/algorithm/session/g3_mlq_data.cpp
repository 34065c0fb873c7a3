// The reference image set of the reference-image matching: 29 grey images of
// 108 x 21 bytes back to back, image k at byte k x 2268. The build writes the
// fragment with tools/refimages/gen_qd6.cpp.
#include "g3_aux_api.h"

extern "C" const uint8_t QD6_IMG_DATA[G3_MLQ_REFS * G3_MLQ_W * G3_MLQ_H] = {
#include "qd6_img_data.inc"
};
