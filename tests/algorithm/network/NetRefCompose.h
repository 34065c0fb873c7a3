// Pieces the network tests compose their naive references from: a layer
// run that walks the weight table, the fully connected layers, ReLU and the
// residual sum that wraps like the engine's 32-bit adds.
#pragma once
#include "../../support/dlref/dlref.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace netref
{
using V = std::vector<int32_t>;

// Runs c on in with the weights at t and moves t past them.
inline V conv(const int32_t *&t, const dlref::Conv &c, const V &in)
{
    V o = dlref::convNaive(c, in.data(), t);
    t += c.tableLen();
    return o;
}

// Fully connected layer on in; moves t past its weights and biases.
inline V fc(const int32_t *&t, const V &in, int nout)
{
    V o = dlref::fcNaive(in.data(), int(in.size()), t, nout);
    t += nout * (int(in.size()) + 1);
    return o;
}

inline V relu(V v)
{
    for (int32_t &x : v) {
        x = std::max(x, 0);
    }
    return v;
}

// Element-wise sum wrapping at 32 bits.
inline V addWrap(const V &a, const V &b)
{
    V o(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        o[i] = int32_t(uint32_t(a[i]) + uint32_t(b[i]));
    }
    return o;
}

} // namespace netref
