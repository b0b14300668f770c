#pragma once
// The JSON of the worker pipe, written straight into a frame's buffer and
// read straight from a frame's bytes, without a document tree in between.
//
// A reader of its own beside the strict layer (json/strict.h): a transcript
// on the pipe carries thousands of segments, words and token floats, read
// here from their digits straight into the records in one pass, where the
// strict layer first builds a tree node for every value and then reads the
// records from the tree. Its errors are placed where reading stopped and
// its syntax errors have texts of their own ("EOF while parsing a string",
// "trailing comma"), where the strict layer places an error at the end of
// the value it concerns and keeps the JSON library's syntax texts. What
// the two share comes from the strict layer: how a value is described, the
// type, value, length, variant and field texts, and the depth limit and
// its text.
//
// Writing: compact, every key of a record in declared order, an absent
// optional as null, a 32-bit float as the shortest text that reads back to
// it (a whole number keeps ".0"), a float that is not finite as null.
//
// Reading: one value; nesting deeper than 128 levels is refused. A record
// is an object (keys in any order, unknown keys skipped with their values, a
// key given twice refused) or an array of its fields in declared order.
// Lenient records give a missing field its default; strict ones refuse it
// (their optional fields excepted, in the object form). Enumerations are a
// bare name or a one-key object holding the name with null. Errors read
// like the strict layer's ("missing field `key`", "invalid type: ...") and
// end with the position in the text.
//
// A record takes part by declaring a table next to it:
//   PIPE_JSON_RECORD(Segment, "struct Segment", Leniency::Lenient, PJ_FIELD(t0_ms), ...)
// and an enumeration by PIPE_JSON_ENUM(TimestampKind, "None", "Auto", ...).
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/json_depth.h"

namespace engine_supervisor::pipe_json {

// ---- writing -----------------------------------------------------------------

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    void null();
    void boolean(bool b);
    void integer(std::int64_t i);
    void unsigned_integer(std::uint64_t u);
    void f32(float f);
    void string(std::string_view s);
    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

private:
    void separate();
    std::string& out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

// The JSON string of `s`: quotation mark and backslash escaped, \b \t \n \f
// \r, other control characters as \u00xx, everything else as it is.
void append_string(std::string& out, std::string_view s);
// The shortest text that reads back to `f` ("1.0", "0.2"); f must be finite.
std::string f32_text(float f);

// ---- reading -------------------------------------------------------------------

// A decoding failure, thrown inside the reader and caught by `decode`.
struct DecodeError {
    std::string message;
    std::size_t offset = 0;  // where in the text
};

class Reader {
public:
    static constexpr int kMaxDepth = static_cast<int>(platform::kJsonDepthLimit);
    explicit Reader(std::string_view text) : text_(text) {}

    enum class Kind { Null, Bool, Number, String, Array, Object };
    // The kind of the next value (white space skipped); a character that
    // starts no value is an error.
    Kind peek();

    bool read_null_if_present();
    bool read_bool();
    std::string read_string(std::string_view expected = "a string");
    std::int64_t read_signed(int bits);
    std::uint64_t read_unsigned(int bits);
    float read_f32();

    // Objects: begin, then next_key until it gives nothing.
    void begin_object(std::string_view expected);
    std::optional<std::string> next_key();
    // Arrays: begin, then has_element before each element.
    void begin_array(std::string_view expected);
    bool has_element();

    void skip_value();
    // Only white space may follow the value.
    void finish();

    [[noreturn]] void fail(std::string message) const;
    [[noreturn]] void fail_type(std::string_view expected);
    [[noreturn]] void fail_value(std::string_view expected);
    std::size_t offset() const { return pos_; }

private:
    void ws();
    std::string_view number_token();
    std::string describe_next();
    void enter();
    void leave() { --depth_; }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::vector<bool> first_;  // per open container: no element read yet
};

// "message at line L column C" for an error of this text.
std::string error_text(const DecodeError& e, std::string_view text);

// ---- records and enumerations ----------------------------------------------------

enum class Leniency { Lenient, Strict };

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    bool null_is_nan = false;  // a float field that also takes null as NaN
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member};
}
template <class R>
constexpr Field<R, float> nan_field(std::string_view key, float R::*member) {
    return {key, member, true};
}

template <class R, class... F>
struct Table {
    std::string_view name;  // "struct Segment", "struct variant Response::Fed"
    Leniency leniency;
    std::tuple<F...> fields;
    static constexpr std::size_t size = sizeof...(F);
};

template <class R, class... F>
constexpr Table<R, F...> table(std::string_view name, Leniency leniency, F... fields) {
    return {name, leniency, {fields...}};
}

#define PJ_FIELD(member) ::engine_supervisor::pipe_json::field(#member, &R::member)
#define PIPE_JSON_RECORD(Type, Name, Leniency_, ...)                                                   \
    inline const auto& pipe_json_table(std::type_identity<Type>) {                                     \
        using R = Type;                                                                                \
        static const auto t = ::engine_supervisor::pipe_json::table<R>(                                \
            Name, ::engine_supervisor::pipe_json::Leniency::Leniency_, __VA_ARGS__);                   \
        return t;                                                                                      \
    }

template <class T>
concept Record = requires { pipe_json_table(std::type_identity<T>{}); };

// Enumerations without payload: the names in declaration order.
#define PIPE_JSON_ENUM(Type, ...)                                              \
    inline std::span<const std::string_view> pipe_json_names(Type) {           \
        static constexpr std::string_view names[] = {__VA_ARGS__};             \
        return names;                                                          \
    }

template <class E>
concept Enum = std::is_enum_v<E> && requires(E e) { pipe_json_names(e); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string invalid_length_text(std::size_t length, std::string_view name, std::size_t elements);
std::string too_long_text(std::size_t length);

// Finds a variant name; unknown ones fail with the list.
std::size_t variant_index(Reader& r, std::string_view name, std::span<const std::string_view> names);
// A bare name, or a one-key object holding the name with null.
std::size_t read_unit_variant(Reader& r, std::span<const std::string_view> names, std::string_view expected);

// -- values --

inline void read_value(Reader& r, bool& out) { out = r.read_bool(); }
inline void read_value(Reader& r, std::string& out) { out = r.read_string(); }
inline void read_value(Reader& r, float& out) { out = r.read_f32(); }
template <std::integral I>
    requires(!std::is_same_v<I, bool>)
void read_value(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) out = static_cast<I>(r.read_signed(int(sizeof(I) * 8)));
    else out = static_cast<I>(r.read_unsigned(int(sizeof(I) * 8)));
}
template <Enum E>
void read_value(Reader& r, E& out) {
    out = static_cast<E>(read_unit_variant(r, pipe_json_names(E{}), "unit variant"));
}
template <Record R>
void read_value(Reader& r, R& out);
template <class T>
void read_value(Reader& r, std::optional<T>& out) {
    if (r.read_null_if_present()) {
        out.reset();
        return;
    }
    T t{};
    read_value(r, t);
    out = std::move(t);
}
template <class T>
void read_value(Reader& r, std::vector<T>& out) {
    r.begin_array("a sequence");
    std::vector<T> items;
    while (r.has_element()) {
        T t{};
        read_value(r, t);
        items.push_back(std::move(t));
    }
    out = std::move(items);
}

inline void write_value(Writer& w, bool b) { w.boolean(b); }
inline void write_value(Writer& w, const std::string& s) { w.string(s); }
inline void write_value(Writer& w, float f) { w.f32(f); }
template <std::integral I>
    requires(!std::is_same_v<I, bool>)
void write_value(Writer& w, I i) {
    if constexpr (std::is_signed_v<I>) w.integer(i);
    else w.unsigned_integer(i);
}
template <Enum E>
void write_value(Writer& w, E e) {
    w.string(pipe_json_names(E{})[static_cast<std::size_t>(e)]);
}
template <Record R>
void write_value(Writer& w, const R& r);
template <class T>
void write_value(Writer& w, const std::optional<T>& o) {
    if (o) write_value(w, *o);
    else w.null();
}
template <class T>
void write_value(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& i : items) write_value(w, i);
    w.end_array();
}

// -- records --

namespace detail {

template <class R, class M>
void read_field(Reader& r, const Field<R, M>& f, R& out) {
    if constexpr (std::is_same_v<M, float>) {
        if (f.null_is_nan && r.read_null_if_present()) {
            out.*(f.member) = std::numeric_limits<float>::quiet_NaN();
            return;
        }
    }
    read_value(r, out.*(f.member));
}

template <class M>
constexpr bool may_be_missing(Leniency l) {
    return l == Leniency::Lenient || is_optional<M>::value;
}

}  // namespace detail

template <Record R>
void read_value(Reader& r, R& out) {
    const auto& t = pipe_json_table(std::type_identity<R>{});
    constexpr std::size_t n = std::remove_cvref_t<decltype(t)>::size;
    if (r.peek() == Reader::Kind::Array) {
        r.begin_array(t.name);
        std::size_t i = 0;
        bool ended = false;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (ended) return;
                        if (!r.has_element()) {
                            ended = true;
                            if (t.leniency == Leniency::Strict) r.fail(invalid_length_text(i, t.name, n));
                            return;
                        }
                        detail::read_field(r, f, out);
                        ++i;
                    }(),
                    ...);
            },
            t.fields);
        if (!ended && r.has_element())
            r.fail(too_long_text(n + 1));
        return;
    }
    r.begin_object(t.name);
    bool seen[n == 0 ? 1 : n] = {};
    while (auto key = r.next_key()) {
        std::size_t i = 0;
        bool known = false;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!known && f.key == *key) {
                            known = true;
                            if (seen[i]) r.fail(duplicate_field_text(f.key));
                            seen[i] = true;
                            detail::read_field(r, f, out);
                        }
                        ++i;
                    }(),
                    ...);
            },
            t.fields);
        if (!known) r.skip_value();
    }
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                    if (!seen[i] && !detail::may_be_missing<M>(t.leniency)) r.fail(missing_field_text(f.key));
                    ++i;
                }(),
                ...);
        },
        t.fields);
}

template <Record R>
void write_value(Writer& w, const R& r) {
    const auto& t = pipe_json_table(std::type_identity<R>{});
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
            ((w.key(f.key), write_value(w, r.*(f.member))), ...);
        },
        t.fields);
    w.end_object();
}

// Reads one whole text with `read` (a function of the Reader giving the
// value); the error text carries the position.
template <class Fn>
auto decode(std::string_view text, Fn&& read) -> std::expected<decltype(read(std::declval<Reader&>())), std::string> {
    Reader r(text);
    try {
        auto value = read(r);
        r.finish();
        return value;
    } catch (const DecodeError& e) {
        return std::unexpected(error_text(e, text));
    }
}

}  // namespace engine_supervisor::pipe_json
