// libFuzzer target: the GGUF header parser of the model list over arbitrary
// bytes. It must never crash, and an outcome that asks for more bytes must
// ask for more than it was given.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "managers/model/gguf_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace managers::model;
    auto r = parse_gguf_header(std::span(data, size));
    if (auto* more = std::get_if<GgufIncomplete>(&r)) {
        if (more->needed <= size) std::abort();
    } else if (auto* keys = std::get_if<GgufKeys>(&r)) {
        if (keys->size() > 7) std::abort();
        (void)metadata_from_keys(*keys);
    }
    return 0;
}
