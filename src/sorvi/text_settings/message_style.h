#pragma once
// The informal styles of personal messages, applied last to finished text
// going to a `meldinger` app: "uformell" drops the full stop that ends a
// line, "helt_uformell" starts every sentence in lower case and drops every
// sentence-ending full stop. Everything else passes unchanged.
#include <cstddef>
#include <string>
#include <string_view>

#include "sorvi/app_context/app_kind.h"
#include "sorvi/text_settings/text_settings.h"

namespace sorvi::text_settings {

// Pure: the text with the style of the `meldinger` row (falling back to the
// `chat` row, then to the defaults) at level l3 or l4; the text itself for
// any other kind, level or style.
std::string apply_for_app_kind(const TextSettings& settings, app_context::AppKind kind, std::string_view text);

// Whether the full stop at byte `pos` of text[0, len) ends a sentence: not
// one of a run of dots, not after an abbreviation or a dotted word
// ("f.eks"), and followed by the end, a line feed, or blanks and then a line
// feed, the end or an upper-case letter.
bool is_sentence_end(const char* text, std::size_t len, std::size_t pos);

}  // namespace sorvi::text_settings
