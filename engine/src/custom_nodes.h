#pragma once
// What the engine's own graph nodes (ggml custom ops) share.
#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tvk {

// The function of a custom node, or nullptr for any other node: a custom
// node's parameters begin with it.
inline ggml_custom_op_t custom_node_fun(const ggml_tensor* t) {
    ggml_custom_op_t fun = nullptr;
    if (t != nullptr && t->op == GGML_OP_CUSTOM) std::memcpy(&fun, t->op_params, sizeof fun);
    return fun;
}

// Thread ith's share [i0, i1) of n things among nth.
inline std::pair<int64_t, int64_t> thread_share(int64_t n, int ith, int nth) {
    const int64_t per = (n + nth - 1) / nth;
    return {std::min(n, ith * per), std::min(n, (ith + 1) * per)};
}

}  // namespace tvk
