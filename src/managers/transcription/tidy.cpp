#include "managers/transcription/tidy.h"

#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"

namespace managers::transcription {

namespace {
sorvi_text::LazyPattern white_space(R"(\s{2,})");
}

std::string tidy_transcript_text(std::string_view text, const settings::AppSettings&, bool, const LanguageSource&,
                                 const std::vector<std::string>&) {
    return white_space->replace_all(sorvi_text::trim(text), " ");
}

}  // namespace managers::transcription
