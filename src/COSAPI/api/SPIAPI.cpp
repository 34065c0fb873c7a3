/*
 * Out-of-line destructor of the abstract sensor-bus interface.
 */
#include "SPIAPI.h"

SPIAPI::~SPIAPI() = default;
