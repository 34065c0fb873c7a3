// The e-wallet API kind of a connection. No family provides one: the kind
// exists so that every connection names the same thirteen API kinds, and its
// pointer is always NULL.
#pragma once

class EWalletAPI
{
public:
    EWalletAPI() = default;
    virtual ~EWalletAPI();

    EWalletAPI(const EWalletAPI &) = delete;
    EWalletAPI &operator=(const EWalletAPI &) = delete;
};
