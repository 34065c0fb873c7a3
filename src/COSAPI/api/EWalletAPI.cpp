/*
 * Defines only the destructor of the e-wallet kind, out of line.
 */
#include "EWalletAPI.h"

EWalletAPI::~EWalletAPI() = default;
