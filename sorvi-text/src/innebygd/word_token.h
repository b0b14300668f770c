// The word unit of the built-in vocabulary: letters and digits, joined by
// apostrophes, "+" or "-".
#pragma once

#include "sorvi_text/pattern.h"

namespace sorvi_text::innebygd {
extern const LazyPattern WORD_TOKEN;
}
