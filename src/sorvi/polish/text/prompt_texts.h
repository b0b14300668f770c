#pragma once
// The fixed texts behind the polish prompts (see prompts.h).
#include <array>
#include <string_view>

namespace polish::text::detail {

struct BuiltinExample {
    std::string_view input;
    std::string_view output;
};

// The piece-by-piece system prompt (1,429 bytes, no final line feed).
extern const std::string_view kPiecePrompt;
// The fixed whole-text prompt (7,952 bytes, no final line feed).
extern const std::string_view kWholeTextPrompt;
// Its line on spoken forms, and the line that replaces it for moderate bokmål.
extern const std::string_view kSpokenFormsLine;
extern const std::string_view kModerateLine;
// The seven example pairs every piece request carries.
extern const std::array<BuiltinExample, 7> kPieceExamples;

}  // namespace polish::text::detail
