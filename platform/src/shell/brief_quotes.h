#pragma once
// A refusal names the value it refuses by a short prefix: each long text of
// the call's arguments that the refusal quotes (as it stands or JSON-escaped)
// is cut to its first kQuotedCharacters characters and "…", and a refusal
// still longer than kLongestRefusal bytes is cut there. Cuts fall between
// characters, never inside one.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

inline constexpr std::size_t kQuotedCharacters = 256;
inline constexpr std::size_t kLongestRefusal = 4096;

// The first `n` characters of UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// The texts of `args` (values and keys, at any depth) longer than
// kQuotedCharacters characters, longest first; at most a few dozen.
std::vector<std::string> long_texts(const nlohmann::json& args);

// `error` (a text, or any JSON holding texts) with the quotes of `long_texts` shortened.
nlohmann::json shorten_quotes(nlohmann::json error, const std::vector<std::string>& long_texts);

}  // namespace platform::shell
