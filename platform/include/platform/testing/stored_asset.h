#pragma once
// For tests and benchmarks: a page, script or style as the embedded asset
// table stores it (brotli), for a TableAssetProvider of the test's own.
#include <brotli/encode.h>

#include <cstdint>
#include <string>

namespace platform::testing {

inline std::string stored_asset(const std::string& data) {
    size_t n = BrotliEncoderMaxCompressedSize(data.size()) + 64;
    std::string out(n, '\0');
    if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                               &n, reinterpret_cast<uint8_t*>(out.data())))
        return {};
    out.resize(n);
    return out;
}

}  // namespace platform::testing
