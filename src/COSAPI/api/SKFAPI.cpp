/*
 * Defines the smart-key interface's virtual destructor out of line, defaulted.
 */
#include "SKFAPI.h"

SKFAPI::~SKFAPI() = default;
