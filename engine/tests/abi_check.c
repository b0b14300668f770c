/* The record layout as a C compiler sees it. */
#include <stddef.h>

#include "taleverk.h"

#define TVK_ASSERT(cond, what) _Static_assert(cond, what)
#include "abi_layout.inc"

/* Sizes seen from C, compared at run time with the C++ view. */
size_t tvk_abi_c_sizes(size_t* out, size_t cap) {
    const size_t sizes[] = {TVK_RECORDS(TVK_SIZEOF_ITEM) TVK_EXT_RECORDS(TVK_SIZEOF_ITEM)};
    size_t n = sizeof sizes / sizeof sizes[0];
    for (size_t i = 0; i < n && i < cap; ++i) out[i] = sizes[i];
    return n;
}
