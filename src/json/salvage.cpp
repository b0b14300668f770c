#include "json/salvage.h"

namespace strict_json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// The length of the valid UTF-8 sequence at `i`, 0 when there is none.
std::size_t sequence_at(std::string_view t, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong form
        if (c == 0xED) hi = 0x9F;  // no surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (i + len > t.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return len;
}

// Just past the value that begins at `i` as far as its brackets and
// quotes tell; npos when the text ends first.
std::size_t value_end(std::string_view t, std::size_t i) {
    const char first = t[i];
    if (first == '"') {
        for (std::size_t k = i + 1; k < t.size(); ++k) {
            if (t[k] == '\\') ++k;
            else if (t[k] == '"') return k + 1;
        }
        return std::string_view::npos;
    }
    if (first != '{' && first != '[') {
        std::size_t k = i;
        while (k < t.size() && t[k] != ',' && t[k] != ']' && t[k] != '}' && !is_space(t[k])) ++k;
        return k;
    }
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t k = i; k < t.size(); ++k) {
        const char c = t[k];
        if (in_string) {
            if (c == '\\') ++k;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return k + 1;
        }
    }
    return std::string_view::npos;
}

// The next place from `from` where an element of a list of objects can
// begin: an opening brace after a comma or the list's own bracket.
std::size_t next_start(std::string_view t, std::size_t from) {
    for (std::size_t k = t.find('{', from); k != std::string_view::npos; k = t.find('{', k + 1)) {
        std::size_t p = k;
        while (p > 0 && is_space(t[p - 1])) --p;
        if (p > 0 && (t[p - 1] == ',' || t[p - 1] == '[')) return k;
    }
    return std::string_view::npos;
}

// Where the list begins: the text's own opening bracket, else the one
// after `"key":`.
std::size_t list_start(std::string_view t, std::string_view key) {
    const std::size_t first = skip_space(t, 0);
    if (first < t.size() && t[first] == '[') return first;
    if (key.empty()) return std::string_view::npos;
    const std::string quoted = "\"" + std::string(key) + "\"";
    for (std::size_t k = t.find(quoted); k != std::string_view::npos; k = t.find(quoted, k + 1)) {
        std::size_t p = skip_space(t, k + quoted.size());
        if (p >= t.size() || t[p] != ':') continue;
        p = skip_space(t, p + 1);
        if (p < t.size() && t[p] == '[') return p;
    }
    return std::string_view::npos;
}

const Value* list_of(const Value& v, std::string_view key) {
    if (v.is_array()) return &v;
    if (!v.is_object() || key.empty()) return nullptr;
    auto it = v.find(key);
    return it != v.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::string valid_utf8(std::string_view text, bool* replaced) {
    std::string out;
    out.reserve(text.size());
    bool any = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequence_at(text, i);
        if (len == 0) {
            out += kReplacement;
            any = true;
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    if (replaced) *replaced = any;
    return out;
}

Salvaged salvage_list(std::string_view text, std::string_view key) {
    bool replaced = false;
    const std::string repaired = valid_utf8(text, &replaced);
    const std::string_view t = repaired;
    Salvaged out;
    if (auto whole = parse(t)) {
        const Value* list = list_of(*whole, key);
        out.damaged = replaced || !list;
        if (list) out.items.assign(list->begin(), list->end());
        return out;
    }
    out.damaged = true;
    std::size_t i = list_start(t, key);
    if (i == std::string_view::npos) return out;
    ++i;
    while (i < t.size()) {
        i = skip_space(t, i);
        if (i >= t.size()) break;
        if (t[i] == ',') {
            ++i;
            continue;
        }
        if (t[i] != ']') {
            const std::size_t end = value_end(t, i);
            if (end != std::string_view::npos && end > i) {
                if (auto v = parse(t.substr(i, end - i))) {
                    out.items.push_back(std::move(*v));
                    i = end;
                    continue;
                }
            }
        }
        // A garbled stretch, or a bracket that ends the list too early: the
        // next element that begins after it.
        i = next_start(t, i + 1);
    }
    return out;
}

}  // namespace strict_json
