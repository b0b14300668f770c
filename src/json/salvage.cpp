#include "json/salvage.h"

#include <algorithm>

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

// The string that begins at `i` (its opening quote) as far as it still
// reads: to its closing quote, else to the first byte that breaks it (a
// control byte, a bad escape, the end of the text).
std::string string_prefix(std::string_view t, std::size_t i) {
    std::string kept = "\"";
    for (std::size_t k = i + 1; k < t.size(); ++k) {
        const char c = t[k];
        if (c == '"') break;
        if (static_cast<unsigned char>(c) < 0x20) break;
        if (c == '\\') {
            const std::size_t len = k + 1 < t.size() && t[k + 1] == 'u' ? 6 : 2;
            if (k + len > t.size()) break;
            const std::string escape(t.substr(k, len));
            if (!parse("\"" + escape + "\"")) break;
            kept += escape;
            k += len - 1;
            continue;
        }
        kept += c;
    }
    auto v = parse(kept + "\"");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The next place from `from` where a member of an object can begin: a
// quote after a comma.
std::size_t next_member(std::string_view t, std::size_t from) {
    for (std::size_t k = t.find('"', from); k != std::string_view::npos; k = t.find('"', k + 1)) {
        std::size_t p = k;
        while (p > 0 && is_space(t[p - 1])) --p;
        if (p > 0 && t[p - 1] == ',') return k;
    }
    return std::string_view::npos;
}

// The elements of a list from `i`, just past its opening bracket, each
// that parses on its own; gives where the reading stopped. After a garbled
// stretch it goes on at the next element that begins: of a list of objects
// the next opening brace, of another list the next comma. A list inside an
// object (`inner`) ends at its closing bracket; a list that is the store's
// own goes on past a bracket that ends it too early.
std::size_t read_elements(std::string_view t, std::size_t i, bool inner, std::vector<Value>& items) {
    bool records = false;  // a list of objects
    while (i < t.size()) {
        i = skip_space(t, i);
        if (i >= t.size()) break;
        if (t[i] == ',') {
            ++i;
            continue;
        }
        if (t[i] == ']' && inner) return i + 1;
        records = records || t[i] == '{';
        if (t[i] != ']') {
            const std::size_t end = value_end(t, i);
            if (end != std::string_view::npos && end > i) {
                if (auto v = parse(t.substr(i, end - i))) {
                    items.push_back(std::move(*v));
                    i = end;
                    continue;
                }
            }
        }
        // A garbled stretch: the next element that begins after it.
        i = records ? next_start(t, i + 1) : t.find_first_of(inner ? ",]" : ",", i + 1);
    }
    return t.size();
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
    read_elements(t, i + 1, false, out.items);
    return out;
}

SalvagedObject salvage_object(std::string_view text, bool partial_strings) {
    bool replaced = false;
    const std::string repaired = valid_utf8(text, &replaced);
    const std::string_view t = repaired;
    SalvagedObject out;
    if (auto whole = parse(t)) {
        out.damaged = replaced || !whole->is_object();
        if (whole->is_object()) out.object = std::move(*whole);
        return out;
    }
    out.damaged = true;
    std::size_t i = skip_space(t, 0);
    if (i >= t.size() || t[i] != '{') return out;
    Value object = Value::object();
    ++i;
    bool after_comma = false;  // a brace there is no end (none may follow a comma): it is garbled
    while (i < t.size()) {
        i = skip_space(t, i);
        if (i >= t.size() || (t[i] == '}' && !after_comma)) break;
        after_comma = t[i] == ',';
        if (after_comma) {
            ++i;
            continue;
        }
        std::size_t next = std::string_view::npos;
        if (t[i] == '"') {
            const std::size_t key_end = value_end(t, i);
            auto key = key_end == std::string_view::npos ? Result<Value>(std::unexpected(Error{}))
                                                         : parse(t.substr(i, key_end - i));
            std::size_t v = key ? skip_space(t, key_end) : t.size();
            if (key && v < t.size() && t[v] == ':') {
                v = skip_space(t, v + 1);
                if (v < t.size()) {
                    const std::size_t end = value_end(t, v);
                    auto value = end == std::string_view::npos || end <= v ? Result<Value>(std::unexpected(Error{}))
                                                                          : parse(t.substr(v, end - v));
                    if (value) {
                        object[key->get<std::string>()] = std::move(*value);
                        i = end;
                        continue;
                    }
                    if (t[v] == '"') {
                        if (partial_strings) object[key->get<std::string>()] = string_prefix(t, v);
                        next = next_member(t, v + 1);
                    } else if (t[v] == '[') {
                        // A damaged list inside: each element that still
                        // parses, to its closing bracket.
                        std::vector<Value> list;
                        i = read_elements(t, v + 1, true, list);
                        object[key->get<std::string>()] = Value(std::move(list));
                        continue;
                    } else if (t[v] == '{') {
                        // A damaged object inside: its members that read; where
                        // it ends is not known, so nothing after it is taken.
                        if (auto inner = salvage_object(t.substr(v), partial_strings).object)
                            object[key->get<std::string>()] = std::move(*inner);
                        break;
                    }
                }
            }
        }
        // A garbled stretch: the next member that begins after it.
        i = next != std::string_view::npos ? next : next_member(t, i + 1);
    }
    out.object = std::move(object);
    return out;
}

}  // namespace strict_json

namespace strict_json {

std::size_t take_readable(Value& record, const Value& members, const std::function<bool(const Value&)>& reads) {
    if (!record.is_object() || !members.is_object()) return 0;
    std::size_t taken = 0;
    for (auto m = members.begin(); m != members.end(); ++m) {
        auto at = record.find(m.key());
        if (at == record.end()) continue;  // no field of the record
        Value before = *at;
        *at = *m;
        if (reads(record)) {
            ++taken;
            continue;
        }
        *at = before;
        bool any = false;
        if (m->is_array() && before.is_array()) {
            // A list keeps each element that reads.
            for (const auto& e : *m) {
                at->push_back(e);
                if (reads(record)) any = true;
                else at->erase(at->size() - 1);
            }
        } else if (m->is_object() && before.is_object()) {
            // A record inside keeps each member that reads.
            Value inner = before;
            any = take_readable(inner, *m, [&](const Value& v) {
                Value whole = record;
                whole[m.key()] = v;
                return reads(whole);
            }) > 0;
            if (any) *at = std::move(inner);
        }
        if (any) ++taken;
    }
    return taken;
}

namespace {

bool is_digest(std::string_view s) {
    return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::map<std::string, std::string> readable_digests(const Value& members, std::string_view key) {
    std::map<std::string, std::string> out;
    if (!members.is_object()) return out;
    const auto it = members.find(key);
    if (it == members.end() || !it->is_object()) return out;
    for (auto m = it->begin(); m != it->end(); ++m)
        if (m.key().find(kReplacement) == std::string::npos && !m.key().empty() && m->is_string() &&
            is_digest(m->get_ref<const std::string&>()))
            out.emplace(m.key(), m->get<std::string>());
    return out;
}

std::optional<std::string> readable_string(const Value& members, std::string_view key) {
    if (!members.is_object()) return std::nullopt;
    const auto it = members.find(key);
    if (it == members.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (s.find(kReplacement) != std::string::npos) return std::nullopt;
    return s;
}

}  // namespace strict_json
