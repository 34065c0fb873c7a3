/*
 * Defines the interface's virtual destructor out of line.
 */
#include "HSWQAPI.h"

HSWQAPI::~HSWQAPI() = default;
