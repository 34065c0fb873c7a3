// Records and helpers the whole host algorithm shares.
#pragma once
#include "g3_lib_image.h"
