// The engine's entries on arbitrary bytes: the first four bytes choose the
// options, the rest is the text (and, split at the first NUL, a heard text).
// Neither entry may fail, leave a private marker or return broken UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorvi_text/mask.h"
#include "sorvi_text/pipeline.h"
#include "sorvi_text/spoken_symbols.h"
#include "sorvi_text/unicode.h"

namespace {

// Walks the text one decoded code point at a time and stops at the first bad one; empty text
// passes.
bool valid_output(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = sorvi_text::decode_at(text, i);
        // The input bytes may already hold these code points, so output passes only if the engine
        // removes them even then.
        if (d.cp == 0x01 || d.cp == 0x03 || d.cp == 0xE000 || (d.cp >= 0xE100 && d.cp <= 0xE7FF)) return false;
        // A real U+FFFD is spelled EF BF BD in the text; the same code point decoded from other
        // bytes means a broken sequence.
        if (d.cp == 0xFFFD && text.substr(i, d.len) != "\xEF\xBF\xBD") return false;
        i += d.len;
    }
    return true;
}

void check(std::string_view what, std::string_view out) {
    if (valid_output(out)) return;
    std::fprintf(stderr, "%.*s left a marker or broken UTF-8\n", static_cast<int>(what.size()), what.data());
    // Aborting makes libFuzzer record the input as a crash.
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    sorvi_text::pipeline::CleanOptions o;
    o.layout_kind = data[0] % 5;
    o.level = data[1] % 4;
    o.style = data[2] % 3;
    o.chat_lowercase = data[3] & 1;
    // Only the low two bits of the byte count: 2 gives chat_lowercase off and message_layout on.
    o.message_layout = (data[3] >> 1) & 1;
    const std::string_view all(reinterpret_cast<const char*>(data + 4), size - 4);
    const std::size_t nul = all.find('\0');
    // Without a NUL, find gives npos and the text is everything.
    const std::string_view text = all.substr(0, nul);
    const std::string_view heard = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);

    // Built on the first input long enough to get here, then shared by later ones.
    static const sorvi_text::pipeline::Pipeline engine = [] {
        sorvi_text::pipeline::Pipeline p;
        p.use_vocabulary = true;
        p.exact_entries = sorvi_text::dict::Dictionary::build({{{"nordlys"}, "NordLys"}}).exact_entries();
        return p;
    }();
    check("process", engine.process(text, {}, o).text);
    check("apply_spoken_symbols", sorvi_text::commands::apply_spoken_symbols(engine, text, std::nullopt, o));
    // Tests the NUL's position, not heard.empty(), so a trailing NUL still exercises an empty
    // heard text.
    if (nul != std::string_view::npos)
        check("apply_spoken_symbols with heard text",
              sorvi_text::commands::apply_spoken_symbols(engine, text, heard, o));
    (void)sorvi_text::mask_national_ids(text);
    return 0;
}
