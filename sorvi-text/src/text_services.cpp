#include "sorvi_text/text_services.h"

#include "sorvi_text/unicode.h"

namespace sorvi_text::layout {
std::string apply_lists(std::string_view text) { return std::string(text); }

std::string apply_style(std::string_view text, const pipeline::CleanOptions& o) {
    if (o.style == 0) {
        std::string out(text);
        for (char& c : out)
            if (c == '!') c = '.';
        return out;
    }
    if (o.style == 2 && o.layout_kind == 2 && o.chat_lowercase && !text.empty()) {
        const auto d = decode_at(text, 0);
        return to_lower(text.substr(0, d.len)) + std::string(text.substr(d.len));
    }
    return std::string(text);
}
}  // namespace sorvi_text::layout
