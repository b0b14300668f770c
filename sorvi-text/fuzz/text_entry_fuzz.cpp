// Arbitrary bytes through the text engine's entries. The first byte picks
// the options, the rest is the text and, after its first NUL, the text as the
// cloud service heard it (the text itself when there is no NUL). Every entry must return (no exception),
// and every text it returns must be valid UTF-8 free of the engine's private
// marker characters; the dictionary never leaves one of its placeholders.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "sorvi_text/mask.h"
#include "sorvi_text/pipeline.h"
#include "sorvi_text/spoken_symbols.h"

namespace {

using sorvi_text::pipeline::CleanOptions;
using sorvi_text::pipeline::Pipeline;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Sets `marker` when a private marker character is found.
bool valid_utf8(std::string_view s, bool& marker) {
    marker = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp;
        if (b0 < 0x80) {
            n = 1, cp = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            n = 2, cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            n = 3, cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            n = 4, cp = b0 & 0x07;
        } else {
            return false;
        }
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp == 0x01 || cp == 0x03 || cp == 0xE000 || (cp >= 0xE100 && cp <= 0xE7FF)) marker = true;
        i += n;
    }
    return true;
}

[[noreturn]] void fail(const char* entry, const char* what, std::string_view out) {
    std::fprintf(stderr, "%s: %s; output (%zu bytes): ", entry, what, out.size());
    for (const char c : out) std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
    std::fputc('\n', stderr);
    std::abort();
}

void check(const char* entry, std::string_view out) {
    bool marker = false;
    if (!valid_utf8(out, marker)) fail(entry, "invalid UTF-8", out);
    if (marker) fail(entry, "private marker left", out);
}

// A word list of every kind: names with spoken forms and letter tails, a
// homonym name, a replacement of a digit (digits meet the dictionary's own
// placeholders), and snippets.
constexpr std::string_view kWordList = R"json([
  {"id": "1", "kind": "Ord", "spoken": ["nord lys"], "written": "NordLys", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0},
  {"id": "2", "kind": "Erstatt", "spoken": ["c pluss pluss"], "written": "C++", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0},
  {"id": "3", "kind": "Tekstbit", "spoken": ["min adresse"], "written": "Storgata 1, 0150 Oslo", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0},
  {"id": "4", "kind": "Ord", "spoken": ["kari"], "written": "Kari (kari@firma.no)", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0},
  {"id": "5", "kind": "Ord", "spoken": [], "written": "Vennli", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0},
  {"id": "6", "kind": "Ord", "spoken": ["ris ar flow"], "written": "Rizar Flow", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0},
  {"id": "7", "kind": "Erstatt", "spoken": ["1", "en"], "written": "én", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0},
  {"id": "8", "kind": "Ord", "spoken": [], "written": "iPhone", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0},
  {"id": "9", "kind": "Tekstbit", "spoken": ["hilsen"], "written": "Hilsen\nKari", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0}
])json";

const Pipeline& engine_state() {
    static const Pipeline state = [] {
        auto entries = sorvi_text::dict::parse_entries(kWordList);
        if (!entries) fail("parse_entries", entries.error().c_str(), {});
        Pipeline p = Pipeline::from_dictionary(sorvi_text::dict::Dictionary(std::move(*entries)), true);
        p.extra_names = {"solveig", "ingrid"};
        return p;
    }();
    return state;
}

// Bits 0-2 the application category, 3-4 the clean-up level, 5-6 the symbol
// style, 7 message layout and chat lower case.
CleanOptions options_from(std::uint8_t bits) {
    CleanOptions o;
    o.layout_kind = static_cast<std::uint8_t>((bits & 0x07) % 5);
    o.level = static_cast<std::uint8_t>((bits >> 3) & 0x03);
    o.style = static_cast<std::uint8_t>(((bits >> 5) & 0x03) % 3);
    o.message_layout = (bits >> 7) & 1;
    o.chat_lowercase = (bits >> 7) & 1;
    return o;
}

void run_entries(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const CleanOptions o = options_from(data[0]);
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);
    const std::string_view heard = nul == std::string_view::npos ? text : input.substr(nul + 1);
    const Pipeline& state = engine_state();

    // The dictionary's placeholders never reach its result. It reads text the
    // engine has made valid, as the clean pass hands it over.
    const std::string valid = sorvi_text::commands::sanitize_input(text);
    const std::string repaired = state.dictionary.apply(valid);
    check("Dictionary::apply", repaired);
    if (valid.find('\x02') == std::string::npos && repaired.find('\x02') != std::string::npos)
        fail("Dictionary::apply", "placeholder left", repaired);

    const std::string local = state.process(text, {}, o).text;
    check("process", local);
    check("apply_spoken_symbols", sorvi_text::commands::apply_spoken_symbols(state, text, std::nullopt, o));
    check("apply_spoken_symbols with heard text", sorvi_text::commands::apply_spoken_symbols(state, text, heard, o));

    // Masking and the rewrite check read texts the engine wrote.
    const std::string masked = sorvi_text::mask_national_ids(local);
    check("mask_national_ids", masked);
    (void)sorvi_text::check_rewrite(local, {}, masked, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        run_entries(data, size);
    } catch (const std::exception& e) {
        fail("entry", e.what(), {});
    } catch (...) {
        fail("entry", "unknown exception", {});
    }
    return 0;
}
