/*
 * Parses JSON text into a `Value`, turns failed reads into errors with a pointer, line and column,
 * and writes values back as compact text. A parse drives `Builder` through the library's SAX
 * events while `TrackingIterator` publishes the read offset through a cursor both share, so the
 * builder can place its own refusals. Reading errors start without a place: each enclosing codec
 * puts its key or index in front of the pointer, and `locate` then parses the text again to find
 * where that value ends. The codecs here are the non-template ones; the templates in the header
 * build on them and on the error makers.
 */
#include "json/strict.h"

#include <algorithm>
#include <iterator>

#include "json/texts.h"

namespace strict_json {

// A value outside the four named categories falls through the switch and reads as "Data".
std::string_view category_name(Category c) {
    switch (c) {
        case Category::Io: return "Io";
        case Category::Syntax: return "Syntax";
        case Category::Data: return "Data";
        case Category::Eof: return "Eof";
    }
    return "Data";
}

std::string Error::to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- error texts ---------------------------------------------------------

namespace {

// Adds ".0" where the dump shows digits only, so that a float can't be taken for an integer in an
// error text. A number that is not finite dumps as "null" and stays so.
std::string float_text(double d) {
    std::string s = Value(d).dump();
    if (s.find_first_of(".eE") == std::string::npos && s != "null") s += ".0";
    return s;
}

// The wording follows the count: none, "expected `a`", "expected `a` or `b`", and from three names
// on "expected one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names) {
    auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return "expected " + q(names[0]);
    if (names.size() == 2) return "expected " + q(names[0]) + " or " + q(names[1]);
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += q(names[i]);
    }
    return out;
}

Error make(Category c, std::string message) {
    Error e;
    e.category = c;
    e.message = std::move(message);
    return e;
}

Error data(std::string message) { return make(Category::Data, std::move(message)); }

}  // namespace

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer: return describe_integer(std::to_string(v.get<std::int64_t>()));
        case Value::value_t::number_unsigned: return describe_integer(std::to_string(v.get<std::uint64_t>()));
        case Value::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
        // `dump` quotes and escapes the string and replaces bad UTF-8, so describing a damaged
        // string does not throw.
        case Value::value_t::string: return "string " + dump(v);
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

std::string describe_integer(std::string_view digits) { return "integer `" + std::string(digits) + "`"; }

Error invalid_type_of(std::string_view described, std::string_view expected) {
    return data("invalid type: " + std::string(described) + ", expected " + std::string(expected));
}

Error invalid_value_of(std::string_view described, std::string_view expected) {
    return data("invalid value: " + std::string(described) + ", expected " + std::string(expected));
}

Error invalid_type(const Value& v, std::string_view expected) { return invalid_type_of(describe(v), expected); }

Error invalid_value(const Value& v, std::string_view expected) { return invalid_value_of(describe(v), expected); }

Error invalid_length(std::size_t len, std::string_view expected) {
    return data("invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}

Error unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
    return data("unknown variant `" + std::string(name) + "`, " + one_of(expected));
}

Error unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
    return data("unknown field `" + std::string(name) + "`, " + one_of(expected));
}

Error missing_field(std::string_view key) { return data("missing field `" + std::string(key) + "`"); }

Error duplicate_field(std::string_view key) { return data("duplicate field `" + std::string(key) + "`"); }

Error custom(std::string message) { return data(std::move(message)); }

namespace {
// Escapes a key as a JSON pointer token: "a/b" becomes "a~1b" and "a~b" becomes "a~0b". Every '/'
// left in a pointer therefore separates two steps, which `place` needs when it cuts a pointer
// back. Going character by character keeps the '~' of an inserted "~1" from being escaped again.
std::string pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}
}  // namespace

// Called from the innermost value outwards, hence the new step goes in front. A bad "id" in
// element 2 of a list gets "/id" first and then "/2/id". The result refers to the argument itself,
// so that error must outlive its use.
Error&& at(Error&& e, std::string_view key) {
    e.pointer = "/" + pointer_token(key) + e.pointer;
    return std::move(e);
}

Error&& at(Error&& e, std::size_t index) {
    e.pointer = "/" + std::to_string(index) + e.pointer;
    return std::move(e);
}

// ---- primitive codecs ----------------------------------------------------

Status Codec<bool>::read(const Value& v, bool& out) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
}

Status Codec<std::string>::read(const Value& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
}

// The writers of the plain codecs stay out of the header: defined inline
// there, they instantiate the written form's class in every file that
// includes it.
Ordered Codec<bool>::write(bool b) { return Ordered(b); }

Ordered Codec<std::string>::write(const std::string& s) { return Ordered(s); }

Status Codec<Value>::read(const Value& v, Value& out) {
    out = v;
    return {};
}

Ordered Codec<Value>::write(const Value& v) { return Ordered(v); }

namespace detail {

// Checks `v` against the range of an integer `bits` wide. A non-negative number sets both `s` and
// `u`; a negative one sets only `s`, which suffices because it passes for signed types only. A
// number out of range is an invalid value, whereas a float, even 1.0, is an invalid type.
Status read_integer(const Value& v, bool is_signed, int bits, std::int64_t& s, std::uint64_t& u) {
    const std::string expected = (is_signed ? "i" : "u") + std::to_string(bits);
    // Shifting a 64-bit one by 64 is undefined, so the full width takes its limit directly. For 16
    // bits this gives 65535, and 70000 is refused as an invalid value for u16.
    const std::uint64_t umax = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    const std::int64_t smax = bits == 64 ? std::numeric_limits<std::int64_t>::max()
                                         : std::int64_t((std::uint64_t{1} << (bits - 1)) - 1);
    // Two's complement reaches one further below zero: 8 bits give `smax` 127 and `smin` -128.
    const std::int64_t smin = -smax - 1;
    // Values built in code may hold a non-negative number as signed.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto x = v.get<std::uint64_t>();
        // Both sides are compared unsigned, so a number above the signed 64-bit range is refused
        // before the cast below could change it.
        if (is_signed ? x > std::uint64_t(smax) : x > umax) return std::unexpected(invalid_value(v, expected));
        s = std::int64_t(x);
        u = x;
        return {};
    }
    if (v.is_number_integer()) {
        const auto x = v.get<std::int64_t>();
        // Only negative numbers get here, so every unsigned target refuses them.
        if (!is_signed || x < smin || x > smax) return std::unexpected(invalid_value(v, expected));
        s = x;
        return {};
    }
    return std::unexpected(invalid_type(v, expected));
}

// Integers are accepted as well; one beyond 2^53 may be rounded to the nearest double.
Status read_number(const Value& v, std::string_view expected, double& out) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, expected));
    out = v.get<double>();
    return {};
}

}  // namespace detail

// ---- parsing -------------------------------------------------------------

namespace {

// A char iterator that publishes how far the parser has read, so that the
// builder can place its own errors.
struct TrackingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Shared by all copies the library makes of the iterator, so the position survives them. The
    // end iterator leaves it null and publishes nothing.
    const char** cursor = nullptr;

    reference operator*() const { return *p; }
    TrackingIterator& operator++() {
        ++p;
        if (cursor) *cursor = p;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIterator& o) const { return p == o.p; }
};

void place_error(Error& e, std::string_view text, std::size_t consumed) {
    // The library counts the end of input as one more character read, so its position may lie past
    // the text.
    consumed = std::min(consumed, text.size());
    const auto prefix = text.substr(0, consumed);
    e.line = 1 + std::size_t(std::count(prefix.begin(), prefix.end(), '\n'));
    const auto nl = prefix.rfind('\n');
    e.column = nl == std::string_view::npos ? consumed : consumed - nl - 1;
}

// Builds the value like the library's own DOM parser, refuses repeated keys
// when asked and nesting deeper than kMaxDepth. With positions, records
// where values end: every value's, or (with `only`) those of the value at
// that pointer and of its enclosing ones, so that finding an error's place
// costs no pointer for every value.
class Builder {
public:
    Builder(std::string_view text, const char* const* cursor, ParseOptions options, Positions* positions,
            const std::string* only = nullptr)
        : text_(text), cursor_(cursor), options_(options), positions_(positions), only_(only) {}

    bool null() { return add(Value(nullptr)); }
    bool boolean(bool b) { return add(Value(b)); }
    bool number_integer(Value::number_integer_t n) { return add(Value(n), number_end()); }
    bool number_unsigned(Value::number_unsigned_t n) { return add(Value(n), number_end()); }
    bool number_float(Value::number_float_t n, const std::string&) { return add(Value(n), number_end()); }
    bool string(std::string& s) { return add(Value(std::move(s))); }
    bool binary(Value::binary_t& b) { return add(Value::binary(std::move(b))); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        // Earlier members are already in the object, since each is stored when its value begins.
        // In {"a":1,"a":2} the second key is refused at column 10, just past its closing quote.
        if (options_.refuse_duplicates && stack_.back().node->contains(k)) {
            error_ = duplicate_field(k);
            place_error(*error_, text_, offset());
            return false;
        }
        stack_.back().key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // The library tells a text that ends too early only by its message, so the category is
        // taken from there, before the prefix is cut off.
        const bool eof = what.find("unexpected end of input") != std::string::npos;
        // Drop the library's "[json.exception...] parse error at line L, column C: " prefix.
        if (auto col = what.find("column "); col != std::string::npos)
            if (auto colon = what.find(": ", col); colon != std::string::npos) what = what.substr(colon + 2);
        error_ = make(eof ? Category::Eof : Category::Syntax, what);
        place_error(*error_, text_, position);
        return false;
    }

    Value take() { return std::move(root_); }
    const std::optional<Error>& error() const { return error_; }

private:
    struct Frame {
        // Points into the tree under `root_`. It stays valid because only the innermost open
        // container grows: a parent array gets no new element until this frame is popped.
        Value* node;
        std::string key;
        std::string pointer;
        bool on_path = false;  // its pointer is recorded
    };

    // Once a container is off the wanted path, nothing inside it can be on it, so no pointer is
    // built for its content.
    bool tracking() const { return positions_ && (stack_.empty() || stack_.back().on_path); }
    // Accepts the target and its ancestors. For the target "/a/b" these are "", "/a" and "/a/b";
    // the check for '/' keeps "/a" from matching a target "/ab".
    bool wanted(const std::string& pointer) const {
        if (!only_) return true;
        return only_->starts_with(pointer) && (only_->size() == pointer.size() || (*only_)[pointer.size()] == '/');
    }

    std::size_t offset() const { return std::size_t(*cursor_ - text_.data()); }

    // Pointer of the value about to be placed.
    std::string child_pointer() const {
        if (stack_.empty()) return {};
        const Frame& top = stack_.back();
        // The array's size is the index of the element about to be added, so this must run before
        // `slot` appends it.
        if (top.node->is_array()) return top.pointer + "/" + std::to_string(top.node->size());
        return top.pointer + "/" + pointer_token(top.key);
    }

    // Gives the place for the next value: the root, a new array element, or the member under the
    // pending key. A repeated key that was not refused yields the existing member, so the later
    // value overwrites the earlier.
    Value* slot() {
        if (stack_.empty()) return &root_;
        Frame& top = stack_.back();
        if (top.node->is_array()) {
            top.node->push_back(nullptr);
            return &top.node->back();
        }
        return &(*top.node)[top.key];
    }
    // The lexer reads one character past a number unless the text ends there.
    std::size_t number_end() const {
        // In {"n":12} the lexer has also read the '}' when 12 is reported, so the offset is 8 and
        // the number ends at 7. For the bare text "12" the last character read is a digit and the
        // offset 2 is already the end.
        const std::size_t off = offset();
        if (off == 0) return off;
        const char last = text_[off - 1];
        const bool in_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                               last == '+' || last == '-';
        return in_number ? off : off - 1;
    }

    bool add(Value v) { return add(std::move(v), offset()); }
    bool add(Value v, std::size_t end) {
        if (tracking())
            if (std::string pointer = child_pointer(); wanted(pointer)) (*positions_)[std::move(pointer)] = end;
        *slot() = std::move(v);
        return true;
    }
    bool open(Value v) {
        // `kMaxDepth` containers may be open at once; the next one is refused before it is stored,
        // which ends the parse.
        if (stack_.size() >= kMaxDepth) {
            error_ = make(Category::Syntax, std::string(kTooDeepText));
            place_error(*error_, text_, offset());
            return false;
        }
        std::string pointer;
        bool on_path = false;
        if (tracking()) {
            pointer = child_pointer();
            on_path = wanted(pointer);
            if (!on_path) pointer.clear();
        }
        Value* s = slot();
        *s = std::move(v);
        stack_.push_back({s, {}, std::move(pointer), on_path});
        return true;
    }
    bool close() {
        // The closing bracket has just been read, so the offset lies right behind the container.
        if (positions_ && stack_.back().on_path) (*positions_)[stack_.back().pointer] = offset();
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const char* const* cursor_;
    ParseOptions options_;
    Positions* positions_;
    const std::string* only_;
    Value root_;
    std::vector<Frame> stack_;
    std::optional<Error> error_;
};

}  // namespace

namespace {

// The cursor lives here and the builder keeps its address, so the builder must not outlive this
// call. The final `true` makes the library refuse text after the value.
Result<Value> parse_with(std::string_view text, ParseOptions options, Positions* positions, const std::string* only) {
    const char* cursor = text.data();
    Builder builder(text, &cursor, options, positions, only);
    TrackingIterator first{text.data(), &cursor};
    TrackingIterator last{text.data() + text.size(), nullptr};
    bool ok = false;
    try {
        ok = Value::sax_parse(first, last, &builder, Value::input_format_t::json, true);
    } catch (const std::exception& e) {
        // An exception carries no offset, so this error is not given a place.
        return std::unexpected(make(Category::Syntax, e.what()));
    }
    if (!ok || builder.error()) {
        // The builder's own error comes first: it holds the category and place of a syntax error,
        // a repeated key or excessive depth.
        if (builder.error()) return std::unexpected(*builder.error());
        return std::unexpected(make(Category::Syntax, "invalid JSON"));
    }
    return builder.take();
}

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options, Positions* positions) {
    return parse_with(text, options, positions, nullptr);
}

// Pass the options of the first parse, so that the second takes the same course. Its result is
// dropped, as only the recorded ends matter. The builder borrows `e.pointer` during the parse, and
// `e` changes only afterwards.
void locate(Error& e, std::string_view text, ParseOptions options) {
    Positions positions;
    (void)parse_with(text, options, &positions, &e.pointer);
    place(e, text, positions);
}

void place(Error& e, std::string_view text, const Positions& positions) {
    std::string pointer = e.pointer;
    // Tries the pointer, then each enclosing one: "/2/id", "/2" and last "", the whole text. If
    // none was recorded, the error keeps the place it had.
    for (;;) {
        if (auto it = positions.find(pointer); it != positions.end()) {
            place_error(e, text, it->second);
            return;
        }
        if (pointer.empty()) return;
        // Needs a '/' in every pointer that is not empty, which `at` ensures by starting each step
        // with one.
        pointer.erase(pointer.rfind('/'));
    }
}

// An indent of -1 writes everything on one line, and `false` leaves non-ASCII characters
// unescaped. With the library's default handler, invalid UTF-8 would throw instead of being
// replaced.
std::string dump(const Ordered& v) { return v.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

}  // namespace strict_json
