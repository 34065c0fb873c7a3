/*
 * Defines the reader interface's virtual destructor out of line, defaulted.
 */
#include "ReaderAPI.h"

ReaderAPI::~ReaderAPI() = default;
