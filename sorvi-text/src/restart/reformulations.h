// Reformulations over words already found ("[\p{L}\p{N}]+" runs of `text`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "../word_runs.h"

namespace sorvi_text::restart {
std::string fix_reformulations(std::string_view text, const std::vector<detail::WordRun>& words);
}
