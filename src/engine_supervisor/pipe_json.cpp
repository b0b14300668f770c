/*
 * Writes and reads JSON as a stream of tokens, without building a tree of values. The writer
 * appends to one string and the reader moves one position through a text, and both keep a stack
 * with a flag per open container that tells whether a comma is due. Callers pull keys and elements
 * in a loop until the reader reports the end, which also closes the container. A failure is thrown
 * as a DecodeError with a byte offset, and error_text turns that into line and column. Messages
 * take their wording from strict_json.
 */
#include "engine_supervisor/pipe_json.h"

#include <charconv>
#include <cmath>

#include "json/strict.h"
#include "json/texts.h"
#include "sorvi_text/unicode.h"
#include "utils/text.h"

namespace engine_supervisor::pipe_json {

// ---- writing -------------------------------------------------------------------

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Expects a finite number, which Writer::f32 ensures. to_chars gives the shortest text that reads
// back as the same float.
std::string f32_text(float f) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, r.ptr);
    // Keeps a whole number recognisable as a float: 1.0f is printed as "1" and becomes "1.0",
    // while a text with an exponent stays as it is.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// Runs before each key and value and decides on the comma. In [1,2] the flag pushed by begin_array
// is true, so 1 only clears it and 2 gets a comma. In an object the comma goes before the key, and
// after_key_ keeps the value behind the colon from getting one. At the top level nothing is
// written.
void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (first_.back()) first_.back() = false;
    else out_ += ',';
}

void Writer::null() {
    separate();
    out_ += "null";
}
void Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
}
void Writer::integer(std::int64_t i) {
    separate();
    out_ += std::to_string(i);
}
void Writer::unsigned_integer(std::uint64_t u) {
    separate();
    out_ += std::to_string(u);
}
void Writer::f32(float f) {
    // JSON has no NaN or infinity. null() calls separate() itself, so this return has to come
    // before the call below or a second comma could be written.
    if (!std::isfinite(f)) return null();
    separate();
    out_ += f32_text(f);
}
void Writer::string(std::string_view s) {
    separate();
    // The reader refuses text that is not UTF-8, so none is written.
    if (utils::is_valid_utf8(s)) append_string(out_, s);
    else append_string(out_, utils::to_valid_utf8(s));
}
void Writer::begin_object() {
    // Must precede the push, because the comma belongs to the enclosing container and not to the
    // one being opened.
    separate();
    out_ += '{';
    first_.push_back(true);
}
void Writer::key(std::string_view k) {
    separate();
    append_string(out_, k);
    out_ += ':';
    after_key_ = true;
}
void Writer::end_object() {
    // Uncovers the flag of the enclosing container, which the separate() in begin_object already
    // cleared, so the next sibling gets its comma.
    first_.pop_back();
    out_ += '}';
}
void Writer::begin_array() {
    separate();
    out_ += '[';
    first_.push_back(true);
}
void Writer::end_array() {
    first_.pop_back();
    out_ += ']';
}

// ---- reading ---------------------------------------------------------------------

void Reader::fail(std::string message) const { throw DecodeError{std::move(message), pos_}; }

void Reader::ws() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
        ++pos_;
}

// Skips whitespace and judges by the first character alone, leaving pos_ on it. The rest of the
// token is checked by the method that reads it, so "nul" is Null here and fails there.
Reader::Kind Reader::peek() {
    ws();
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    const char c = text_[pos_];
    switch (c) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
            fail("expected value");
    }
}

// When the value is something else, only whitespace is consumed and the caller can go on to read
// it, which suits optional fields.
bool Reader::read_null_if_present() {
    if (peek() != Kind::Null) return false;
    if (text_.substr(pos_, 4) != "null") fail("expected ident");
    pos_ += 4;
    return true;
}

bool Reader::read_bool() {
    if (peek() != Kind::Bool) fail_type("a boolean");
    if (text_.substr(pos_, 4) == "true") {
        pos_ += 4;
        return true;
    }
    if (text_.substr(pos_, 5) == "false") {
        pos_ += 5;
        return false;
    }
    fail("expected ident");
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Returns the decoded text. The argument is used only in the message for a value of another kind.
std::string Reader::read_string(std::string_view expected) {
    if (peek() != Kind::String) fail_type(expected);
    ++pos_;
    std::string out;
    auto hex4 = [&]() -> std::uint32_t {
        // Checked before any digit is read, so an escape cut off by the end of the text is
        // reported and not read past.
        if (pos_ + 4 > text_.size()) fail("EOF while parsing a string");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(text_[pos_ + static_cast<std::size_t>(i)]);
            if (d < 0) fail("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        pos_ += 4;
        return v;
    };
    for (;;) {
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            break;
        }
        if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (c != '\\') {
            out += c;
            ++pos_;
            continue;
        }
        if (++pos_ >= text_.size()) fail("EOF while parsing a string");
        const char e = text_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4();
                // A low surrogate is valid only as the second half of a pair, and that half is
                // consumed below together with its first.
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
                    pos_ += 2;
                    const std::uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                sorvi_text::append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default: fail("invalid escape");
        }
    }
    // Raw bytes were copied without a look at their encoding, so the whole result is checked once
    // here. The offset reported is therefore the one behind the closing quote.
    if (!utils::is_valid_utf8(out)) fail("invalid unicode code point");
    return out;
}

// Takes the longest number JSON allows from pos_ and returns a view into the text. It skips no
// whitespace, so callers run peek() first.
std::string_view Reader::number_token() {
    const std::size_t start = pos_;
    auto digits = [&] {
        const std::size_t from = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
        // Nothing but a point or an exponent may follow a leading zero. For "01" the token is "0",
        // and the 1 left over is refused by whatever is read next.
        ++pos_;
    } else if (!digits()) {
        fail("invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (!digits()) fail("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digits()) fail("invalid number");
    }
    return text_.substr(start, pos_ - start);
}

namespace {

bool is_integer_token(std::string_view tok) { return tok.find_first_of(".eE") == std::string_view::npos; }

double to_double(std::string_view tok) {
    double d = 0;
    const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    // from_chars leaves d unchanged here and does not say in which direction the range was left,
    // so the sign of the exponent decides: 1e400 becomes infinity and -1e-400 becomes negative
    // zero.
    if (r.ec == std::errc::result_out_of_range) {
        const bool negative = tok.starts_with('-');
        const bool tiny = tok.find("e-") != std::string_view::npos || tok.find("E-") != std::string_view::npos;
        d = tiny ? 0.0 : HUGE_VAL;
        if (negative) d = -d;
    }
    return d;
}

}  // namespace

// Only on the way to an error: the value is described as the strict layer
// describes it (an integer by its digits as they stand).
std::string Reader::describe_next() {
    using strict_json::Value;
    // Strings and numbers are consumed here, so callers save and restore pos_. A malformed string
    // or number throws its own syntax error instead of being described.
    switch (peek()) {
        case Kind::Null: return strict_json::describe(Value(nullptr));
        case Kind::Bool: return strict_json::describe(Value(text_.substr(pos_, 4) == "true"));
        case Kind::String: return strict_json::describe(Value(read_string()));
        case Kind::Array: return strict_json::describe(Value::array());
        case Kind::Object: return strict_json::describe(Value::object());
        case Kind::Number: {
            const std::string_view tok = number_token();
            if (is_integer_token(tok)) return strict_json::describe_integer(tok);
            return strict_json::describe(Value(to_double(tok)));
        }
    }
    return "value";
}

void Reader::fail_type(std::string_view expected) {
    const std::size_t at = pos_;
    std::string what = describe_next();
    // Puts the offset of the error back at the start of the value, where describe_next() may have
    // moved past it.
    pos_ = at;
    fail(strict_json::invalid_type_of(what, expected).message);
}

// For a value of the right type that is out of range, whereas fail_type is for one of another
// type.
void Reader::fail_value(std::string_view expected) {
    const std::size_t at = pos_;
    std::string what = describe_next();
    pos_ = at;
    fail(strict_json::invalid_value_of(what, expected).message);
}

std::int64_t Reader::read_signed(int bits) {
    const std::string expected = "i" + std::to_string(bits);
    if (peek() != Kind::Number) fail_type(expected);
    const std::size_t at = pos_;
    const std::string_view tok = number_token();
    // Both failures below describe the value by reading it again, so the position returns to its
    // start and moves on only after success.
    pos_ = at;
    // Decided by spelling, not by value: 1.0 and 1e2 are refused although they are whole numbers.
    if (!is_integer_token(tok)) fail_type(expected);
    std::int64_t v = 0;
    const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    // For 8 bits this is (1 << 7) - 1 = 127, and the lower bound -max - 1 is -128. 64 bits need
    // their own case because the subtraction would overflow.
    const std::int64_t max = bits == 64 ? INT64_MAX : (std::int64_t{1} << (bits - 1)) - 1;
    if (r.ec != std::errc() || v > max || v < -max - 1) fail_value(expected);
    pos_ += tok.size();
    return v;
}

std::uint64_t Reader::read_unsigned(int bits) {
    const std::string expected = "u" + std::to_string(bits);
    if (peek() != Kind::Number) fail_type(expected);
    const std::size_t at = pos_;
    const std::string_view tok = number_token();
    pos_ = at;
    if (!is_integer_token(tok)) fail_type(expected);
    std::uint64_t v = 0;
    const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    // For 8 bits this is 255. A shift by 64 would be undefined, hence the separate case.
    const std::uint64_t max = bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
    // The sign is tested by itself, so "-0" is refused as well as "-1".
    if (tok.starts_with('-') || r.ec != std::errc() || v > max) fail_value(expected);
    pos_ += tok.size();
    return v;
}

float Reader::read_f32() {
    if (peek() != Kind::Number) fail_type("f32");
    const std::string_view tok = number_token();
    float f = 0;
    // Parsing straight to float rounds once; going through double each time could round twice.
    const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), f);
    // A number too small for float may still fit a double: 1e-50 is parsed there and the cast
    // rounds it to 0.
    if (r.ec == std::errc::result_out_of_range) f = static_cast<float>(to_double(tok));
    return f;
}

void Reader::enter() {
    // The limit also bounds the recursion of skip_value(), so deeply nested input ends in an error
    // and not in an exhausted stack.
    if (++depth_ > kMaxDepth) fail(std::string(strict_json::kTooDeepText));
}

void Reader::begin_object(std::string_view expected) {
    if (peek() != Kind::Object) fail_type(expected);
    enter();
    ++pos_;
    first_.push_back(true);
}

// Returns the next key with pos_ behind its colon, or nullopt once the closing brace is consumed.
// The caller must read or skip the value before calling again, and must stop after nullopt,
// because the flag then on top belongs to the enclosing container. Repeated keys are returned as
// they come; finding duplicates is up to the caller.
std::optional<std::string> Reader::next_key() {
    ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        first_.pop_back();
        leave();
        return std::nullopt;
    }
    if (!first_.back()) {
        if (pos_ >= text_.size()) fail("EOF while parsing an object");
        if (text_[pos_] != ',') fail("expected `,` or `}`");
        ++pos_;
        ws();
        // Without this check {"a":1,} would fail below with the less helpful message about the
        // key.
        if (pos_ < text_.size() && text_[pos_] == '}') fail("trailing comma");
    }
    first_.back() = false;
    ws();
    if (pos_ >= text_.size()) fail("EOF while parsing an object");
    if (text_[pos_] != '"') fail("key must be a string");
    std::string key = read_string();
    ws();
    if (pos_ >= text_.size()) fail("EOF while parsing an object");
    if (text_[pos_] != ':') fail("expected `:`");
    ++pos_;
    return key;
}

void Reader::begin_array(std::string_view expected) {
    if (peek() != Kind::Array) fail_type(expected);
    enter();
    ++pos_;
    first_.push_back(true);
}

// True means that a value has to follow, not that one is there: after "[" at the end of the text
// it returns true and reading the value reports the error. On false the bracket has been consumed.
bool Reader::has_element() {
    ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        first_.pop_back();
        leave();
        return false;
    }
    if (!first_.back()) {
        if (pos_ >= text_.size()) fail("EOF while parsing a list");
        if (text_[pos_] != ',') fail("expected `,` or `]`");
        ++pos_;
        ws();
        if (pos_ < text_.size() && text_[pos_] == ']') fail("trailing comma");
    }
    first_.back() = false;
    return true;
}

// Skipped values go through the same readers as wanted ones, so a syntax error in an ignored field
// still fails the whole text.
void Reader::skip_value() {
    switch (peek()) {
        case Kind::Null: read_null_if_present(); return;
        case Kind::Bool: read_bool(); return;
        case Kind::Number: number_token(); return;
        case Kind::String: read_string(); return;
        case Kind::Array:
            begin_array("a sequence");
            while (has_element()) skip_value();
            return;
        case Kind::Object:
            begin_object("a map");
            while (next_key()) skip_value();
            return;
    }
}

// Call this after the top-level value; otherwise text behind it goes unnoticed.
void Reader::finish() {
    ws();
    if (pos_ < text_.size()) fail("trailing characters");
}

std::string error_text(const DecodeError& e, std::string_view text) {
    // The text must be the one the reader was given. The clamp keeps the loop inside it for any
    // offset.
    const std::size_t at = std::min(e.offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (text[i] == '\n') ++line, line_start = i + 1;
    return e.message + " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

// ---- variants and record texts --------------------------------------------------------

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
    return strict_json::unknown_variant(name, std::vector<std::string_view>(names.begin(), names.end())).message;
}
std::string missing_field_text(std::string_view key) { return strict_json::missing_field(key).message; }
std::string duplicate_field_text(std::string_view key) { return strict_json::duplicate_field(key).message; }
std::string invalid_length_text(std::size_t length, std::string_view name, std::size_t elements) {
    return strict_json::invalid_length(length, std::string(name) + " with " + std::to_string(elements) +
                                                   (elements == 1 ? " element" : " elements"))
        .message;
}
std::string too_long_text(std::size_t length) {
    return strict_json::invalid_length(length, "fewer elements in array").message;
}

// Returns the position in names, so the order of that list must match what the caller maps the
// index to. An unknown name throws, hence no return at the end.
std::size_t variant_index(Reader& r, std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    r.fail(unknown_variant_text(name, names));
}

// Accepts a variant without data as "name" or as {"name":null}; both give the same index.
std::size_t read_unit_variant(Reader& r, std::span<const std::string_view> names, std::string_view expected) {
    if (r.peek() == Reader::Kind::String) return variant_index(r, r.read_string(), names);
    if (r.peek() != Reader::Kind::Object) r.fail_type(expected);
    r.begin_object(expected);
    auto key = r.next_key();
    // An empty object names no variant and is reported as a value of the wrong type.
    if (!key) r.fail(strict_json::invalid_type(strict_json::Value::object(), expected).message);
    const std::size_t i = variant_index(r, *key, names);
    if (!r.read_null_if_present()) r.fail_type("unit variant");
    // This call also consumes the closing brace, so it is needed even for valid input. A second
    // key makes the object ambiguous and is refused.
    if (r.next_key()) r.fail(strict_json::invalid_type(strict_json::Value::object(), expected).message);
    return i;
}

}  // namespace engine_supervisor::pipe_json
