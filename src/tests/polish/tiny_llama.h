#pragma once
// A tiny llama-type GGUF model that the real llama-server loads in about a
// tenth of a second: 2 blocks of width 64 with 4 heads, context 16384, a
// byte-level vocabulary whose id 0 is "a", the three chat-template control
// tokens and a chatml template, random block weights and zero output
// weights, so every greedy answer is "aaa..." (and {"x":"aaaa"} under a
// schema whose strings have a maxLength).
#include <filesystem>

namespace polish_test {

std::filesystem::path write_tiny_llama(const std::filesystem::path& path);

}  // namespace polish_test
