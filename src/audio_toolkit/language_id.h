#pragma once
// Names the language of a text by its two-letter code. The identifier is
// CLD2; the choice among the codes the caller allows is ours: codes CLD2
// does not know are ignored, an empty list allows every language it knows,
// and a list none of whose codes it knows allows nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio_toolkit::text {

class LanguageIdentifier {
public:
    virtual ~LanguageIdentifier() = default;
    // The text's language among `allowed` (primary subtags compared, "no"
    // read as "nb"), or none.
    virtual std::optional<std::string> identify(std::string_view text,
                                                const std::vector<std::string>& allowed) const = 0;
};

// The process-wide CLD2 identifier.
const LanguageIdentifier& cld2_identifier();

}  // namespace audio_toolkit::text
