/*
 * Reads a GGUF file's metadata through a growing buffer and derives what is shown of it: a display
 * name, a language list and capability flags. read_gguf_metadata alternates between read_start,
 * which fills the buffer from the beginning of the file, and parse_gguf_header, until the parse
 * ends or a larger read cannot help. The remaining functions work on values in memory, with ICU
 * deciding what counts as white space.
 */
#include "managers/model/gguf_metadata.h"

#include <fcntl.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>

namespace managers::model {

namespace {
constexpr std::size_t kFirstRead = 64 * 1024;
constexpr std::size_t kMaxRead = 16 * 1024 * 1024;

// Fills buf from the start of the file; the count read, or none on an error.
std::optional<std::size_t> read_start(const std::filesystem::path& path, std::vector<std::uint8_t>& buf) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        // The file is shorter than the buffer; the caller recognises this by a count below
        // buf.size().
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}
}  // namespace

GgufMetadata read_gguf_metadata(const std::filesystem::path& path) {
    std::vector<std::uint8_t> buf(kFirstRead);
    for (;;) {
        auto got = read_start(path, buf);
        if (!got) return {};
        auto parsed = parse_gguf_header(std::span(buf.data(), *got));
        if (auto* keys = std::get_if<GgufKeys>(&parsed)) return metadata_from_keys(*keys);
        auto* incomplete = std::get_if<GgufIncomplete>(&parsed);
        // Rejected or invalid bytes stay so however many are read, and a buffer that was not
        // filled means the file has ended.
        if (!incomplete || *got < buf.size()) return {};
        // At least doubles, or jumps to the size asked for: from 64 KiB, a need of 70,000 gives
        // 131,072 bytes, a need of 1,000,000 gives just that, and one of 40 MiB is cut to
        // kMaxRead.
        const std::uint64_t next = std::min<std::uint64_t>(std::max<std::uint64_t>(2 * buf.size(), incomplete->needed), kMaxRead);
        // True once the buffer has reached kMaxRead; every other round grows it, so the loop ends.
        if (next <= buf.size()) return {};
        buf.assign(static_cast<std::size_t>(next), 0);
    }
}

namespace {
// Unicode white space, as the text is trimmed and split.
bool is_white(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
}  // namespace

std::optional<std::string> display_name_from_metadata(const GgufMetadata& m) {
    if (!m.name) return std::nullopt;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(*m.name);
    // Offsets in UTF-16 units, with e just past the end. They move by whole code points, so a
    // surrogate pair is never split.
    int32_t b = 0, e = u.length();
    while (b < e && is_white(u.char32At(b))) b = u.moveIndex32(b, 1);
    while (e > b) {
        int32_t prev = u.moveIndex32(e, -1);
        if (!is_white(u.char32At(prev))) break;
        e = prev;
    }
    if (b >= e) return std::nullopt;
    std::string out;
    icu::UnicodeString(u, b, e - b).toUTF8String(out);
    return out;
}

// Empty words are not stored, so runs of separators collapse: "a--b_c" gives "A B C". Replacing
// single bytes is harmless to UTF-8, whose multi-byte characters contain no ASCII bytes.
std::string display_name_from_file_stem(std::string_view stem) {
    std::string replaced(stem);
    std::replace(replaced.begin(), replaced.end(), '-', ' ');
    std::replace(replaced.begin(), replaced.end(), '_', ' ');
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(replaced);
    std::vector<icu::UnicodeString> words;
    icu::UnicodeString word;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        UChar32 c = u.char32At(i);
        if (is_white(c)) {
            if (!word.isEmpty()) words.push_back(word);
            word.remove();
        } else {
            word.append(c);
        }
    }
    if (!word.isEmpty()) words.push_back(word);
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const icu::UnicodeString& w = words[i];
        // Two units for a character outside the basic plane, otherwise one.
        const int32_t first_len = U16_LENGTH(w.char32At(0));
        // The full upper-case mapping of the first character ("ß" -> "SS").
        icu::UnicodeString first(w, 0, first_len);
        // The root locale keeps the result independent of the user's language; Turkish rules, for
        // one, would turn "i" into a dotted capital. The rest of the word keeps its case.
        first.toUpper(icu::Locale::getRoot());
        icu::UnicodeString rest(w, first_len);
        if (i) out += ' ';
        first.toUTF8String(out);
        rest.toUTF8String(out);
    }
    return out;
}

// Keeps the order of first appearance: zh-Hans, en, zh-Hant gives zh, en.
std::vector<std::string> normalize_language_list(const std::vector<std::string>& codes) {
    std::vector<std::string> out;
    for (const auto& c : codes) {
        std::string code = (c == "zh-Hans" || c == "zh-Hant") ? std::string("zh") : c;
        if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
    }
    return out;
}

MetadataCapabilities capabilities_from_metadata(const GgufMetadata& m) {
    MetadataCapabilities c;
    c.supported_languages = normalize_language_list(m.languages.value_or(std::vector<std::string>{}));
    // Counted after merging, so a file naming just zh-Hans and zh-Hant offers no selection.
    c.supports_language_selection = c.supported_languages.size() > 1;
    c.supports_streaming = m.streaming.value_or(false);
    c.supports_translation = m.translate.value_or(false);
    c.supports_language_detection = m.lang_detect.value_or(false);
    return c;
}

}  // namespace managers::model
