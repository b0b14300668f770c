#pragma once
// Strict JSON reading and ordered writing for the application's records.
//
// Every record, enumeration and value type that is stored as JSON goes
// through a `Codec<T>`:
//   static Status read(const Value& v, T& out);   // `out` is freshly built
//   static Ordered write(const T& t);
// Codecs exist for bool, every integer width, float, double, std::string,
// std::optional, std::vector, std::map<std::string, T>, raw values, every
// enumeration declared with STRICT_JSON_ENUM (a `json_enum(E)` found by ADL)
// and every record declared with STRICT_JSON_RECORD (a field table,
// `json_record(std::type_identity<R>)`). A field may name its own codec;
// `NameOnly<E>` and `Nullable<C>` are the ready-made ones.
//
// Reading is serde-like. Errors carry the reader's texts:
//   invalid type: integer `-1`, expected a string
//   invalid value: integer `70000`, expected u16
//   unknown variant `x`, expected one of `a`, `b`, `c`
//   missing field `id`
//   invalid length 67, expected fewer elements in array
// Records accept an object (unknown keys skipped, missing keys keep the
// record's default, required fields must be present) or an array holding
// the fields in declared order. Enumerations accept their name as a string
// or a one-key object {"name": null}.
//
// Writing keeps declared order (`Ordered`); `to_value` gives the stored
// form whose objects hold keys sorted by their bytes.
#include <nlohmann/json.hpp>

#include "platform/base/json_depth.h"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace strict_json {

using Value = nlohmann::json;            // stored form: object keys sorted
using Ordered = nlohmann::ordered_json;  // written form: declared order

enum class Category { Io, Syntax, Data, Eof };
std::string_view category_name(Category c);  // "Io", "Syntax", "Data", "Eof"

struct Error {
    Category category = Category::Data;
    std::string message;
    // 1-based line and the column within it; 0 and 0 when the error was
    // found in a value rather than in text.
    std::size_t line = 0;
    std::size_t column = 0;
    // Where in the value the error lies, as a JSON pointer ("" for the
    // whole value; "/bindings/cancel/id" for a nested one).
    std::string pointer;

    // The message, followed by " at line L column C" when a line is known.
    std::string to_string() const;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// ---- error texts ---------------------------------------------------------

// How a value shows in an error: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);

Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error invalid_length(std::size_t len, std::string_view expected);
Error unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
Error unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error custom(std::string message);

// Puts a key or an index in front of the error's pointer, for codecs of
// containers.
Error&& at(Error&& e, std::string_view key);
Error&& at(Error&& e, std::size_t index);

// ---- parsing -------------------------------------------------------------

// The deepest nesting of arrays and objects a text may have; deeper is the
// Syntax error "recursion limit exceeded", found in time linear in the text.
inline constexpr std::size_t kMaxDepth = platform::kJsonDepthLimit;

struct ParseOptions {
    // Refuse an object that holds a key twice ("duplicate field `k`");
    // otherwise the later value is kept.
    bool refuse_duplicates = false;
};

// Where each value of a parsed text ends, by JSON pointer: the offset just
// past the value.
using Positions = std::map<std::string, std::size_t>;

// Parses one JSON text; trailing non-space text is a syntax error.
// Errors carry the Syntax or Eof category and the line and column. With
// `positions`, records where each value ends.
Result<Value> parse(std::string_view text, ParseOptions options = {}, Positions* positions = nullptr);

// Fills line and column of a reading error from the positions of the text
// that was read: the end of the value at the error's pointer, or of the
// nearest enclosing value that has one.
void place(Error& e, std::string_view text, const Positions& positions);

// The same from the text alone: it is read once more, recording only the
// values on the error's pointer.
void locate(Error& e, std::string_view text, ParseOptions options = {});

// Compact text; strings that are not valid UTF-8 are written with U+FFFD
// so that writing cannot fail.
std::string dump(const Ordered& v);
std::string dump(const Value& v);

// ---- codecs --------------------------------------------------------------

template <class T>
struct Codec;

// Enumerations: variant i has the underlying value i and stored name
// names[i]. Legacy names are accepted on reading and never written; they
// are listed in errors right after the variant they read as.
template <class E>
struct EnumSpec {
    std::vector<std::string_view> names;
    std::vector<std::pair<std::string_view, E>> legacy = {};

    std::vector<std::string_view> listed() const {
        std::vector<std::string_view> out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            out.push_back(names[i]);
            for (const auto& [name, e] : legacy)
                if (static_cast<std::size_t>(e) == i) out.push_back(name);
        }
        return out;
    }
};

// Declares the stored names of an enumeration, in variant order:
//   STRICT_JSON_ENUM(ModelTier, "small", "medium")
// A template for the same reason as STRICT_JSON_RECORD's.
#define STRICT_JSON_ENUM(Type, ...)                                                       \
    template <class E>                                                                   \
        requires std::same_as<E, Type>                                                   \
    inline const ::strict_json::EnumSpec<E>& json_enum(E) {                              \
        static const ::strict_json::EnumSpec<E> spec{{__VA_ARGS__}};                     \
        return spec;                                                                     \
    }

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires(E e) {
    { json_enum(e) };
};

template <JsonEnum E>
const auto& enum_spec() {
    return json_enum(E{});
}

// Stored name of a variant.
template <JsonEnum E>
std::string_view enum_name(E e) {
    return enum_spec<E>().names.at(static_cast<std::size_t>(e));
}

// Reads a bare name (stored or legacy); unknown names give the
// unknown-variant error.
template <JsonEnum E>
Result<E> enum_from_name(std::string_view name) {
    const auto& spec = enum_spec<E>();
    for (std::size_t i = 0; i < spec.names.size(); ++i)
        if (spec.names[i] == name) return static_cast<E>(i);
    for (const auto& [legacy, e] : spec.legacy)
        if (legacy == name) return e;
    return std::unexpected(unknown_variant(name, spec.listed()));
}

// Reads the string-or-map enumeration forms.
template <JsonEnum E>
Status read_enum(const Value& v, E& out) {
    if (v.is_string()) {
        auto e = enum_from_name<E>(v.get_ref<const std::string&>());
        if (!e) return std::unexpected(e.error());
        out = *e;
        return {};
    }
    if (v.is_object()) {
        if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
        auto it = v.begin();
        auto e = enum_from_name<E>(it.key());
        if (!e) return std::unexpected(e.error());
        if (!it.value().is_null()) return std::unexpected(at(invalid_type(it.value(), "unit variant"), it.key()));
        out = *e;
        return {};
    }
    return std::unexpected(invalid_type(v, "string or map"));
}

template <JsonEnum E>
struct Codec<E> {
    static Status read(const Value& v, E& out) { return read_enum(v, out); }
    static Ordered write(E e) { return Ordered(std::string(enum_name(e))); }
};

// An enumeration read from its name as a JSON string only; any other JSON
// value is an invalid type.
template <JsonEnum E>
struct NameOnly {
    static Status read(const Value& v, E& out) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        auto e = enum_from_name<E>(v.get_ref<const std::string&>());
        if (!e) return std::unexpected(e.error());
        out = *e;
        return {};
    }
    static Ordered write(E e) { return Codec<E>::write(e); }
};

// An optional value whose inner value is read by the codec C.
template <class C>
struct Nullable {
    template <class T>
    static Status read(const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T t{};
        auto st = C::read(v, t);
        if (!st) return st;
        out = std::move(t);
        return {};
    }
    template <class T>
    static Ordered write(const std::optional<T>& o) {
        return o ? C::write(*o) : Ordered(nullptr);
    }
};

template <>
struct Codec<bool> {
    static Status read(const Value& v, bool& out);
    static Ordered write(bool b) { return Ordered(b); }
};

template <>
struct Codec<std::string> {
    static Status read(const Value& v, std::string& out);
    static Ordered write(const std::string& s) { return Ordered(s); }
};

template <>
struct Codec<Value> {
    static Status read(const Value& v, Value& out) {
        out = v;
        return {};
    }
    static Ordered write(const Value& v) { return Ordered(v); }
};

namespace detail {
// Range check of a JSON integer for an integer type of the given width.
Status read_integer(const Value& v, bool is_signed, int bits, std::int64_t& s, std::uint64_t& u);
Status read_number(const Value& v, std::string_view expected, double& out);
}  // namespace detail

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    static Status read(const Value& v, I& out) {
        std::int64_t s = 0;
        std::uint64_t u = 0;
        auto st = detail::read_integer(v, std::is_signed_v<I>, int(sizeof(I) * 8), s, u);
        if (!st) return st;
        out = std::is_signed_v<I> ? static_cast<I>(s) : static_cast<I>(u);
        return {};
    }
    static Ordered write(I i) { return Ordered(i); }
};

template <std::floating_point F>
struct Codec<F> {
    static Status read(const Value& v, F& out) {
        double d = 0;
        auto st = detail::read_number(v, sizeof(F) == 4 ? "f32" : "f64", d);
        if (!st) return st;
        out = static_cast<F>(d);
        return {};
    }
    // A float that is not finite is written as null.
    static Ordered write(F f) {
        if (!std::isfinite(f)) return Ordered(nullptr);
        return Ordered(static_cast<double>(f));
    }
};

template <class T>
struct Codec<std::optional<T>> : Nullable<Codec<T>> {};

template <class T>
struct Codec<std::vector<T>> {
    static Status read(const Value& v, std::vector<T>& out) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> items;
        items.reserve(v.size());
        for (const auto& e : v) {
            T t{};
            auto st = Codec<T>::read(e, t);
            if (!st) return std::unexpected(at(std::move(st.error()), items.size()));
            items.push_back(std::move(t));
        }
        out = std::move(items);
        return {};
    }
    static Ordered write(const std::vector<T>& items) {
        Ordered a = Ordered::array();
        for (const auto& e : items) a.push_back(Codec<T>::write(e));
        return a;
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static Status read(const Value& v, std::map<std::string, T>& out) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
        std::map<std::string, T> items;
        for (auto it = v.begin(); it != v.end(); ++it) {
            T t{};
            auto st = Codec<T>::read(it.value(), t);
            if (!st) return std::unexpected(at(std::move(st.error()), it.key()));
            items.emplace(it.key(), std::move(t));
        }
        out = std::move(items);
        return {};
    }
    static Ordered write(const std::map<std::string, T>& items) {
        Ordered o = Ordered::object();
        for (const auto& [k, e] : items) o[k] = Codec<T>::write(e);
        return o;
    }
};

// ---- records -------------------------------------------------------------

// One field of a record: its key, the member and the codec that reads and
// writes it. A required field must be present in the object form.
template <class R, class M, class C>
struct Field {
    std::string_view key;
    M R::*member;
    bool is_required = false;

    constexpr Field required() const {
        Field f = *this;
        f.is_required = true;
        return f;
    }
};

// field("key", &R::member) with the member type's codec, or
// field<MyCodec>("key", &R::member) with an own codec.
template <class C = void, class R, class M>
constexpr auto field(std::string_view key, M R::*member) {
    using Used = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<R, M, Used>{key, member};
}

template <class R, class... F>
struct RecordSpec {
    std::string_view name;  // the type name in errors ("struct EngineSettings")
    std::tuple<F...> fields;
    static constexpr std::size_t size = sizeof...(F);
};

template <class R, class... F>
constexpr RecordSpec<R, F...> record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>{fields...}};
}

template <class R>
concept JsonRecord = requires { json_record(std::type_identity<R>{}); };

template <JsonRecord R>
const auto& record_spec() {
    return json_record(std::type_identity<R>{});
}

// The record's keys in declared order.
template <JsonRecord R>
std::vector<std::string_view> record_keys() {
    std::vector<std::string_view> keys;
    std::apply([&](const auto&... f) { (keys.push_back(f.key), ...); }, record_spec<R>().fields);
    return keys;
}

// Declares the field table of a record in the record's namespace:
//   STRICT_JSON_RECORD(PilleSettings, SJ_FIELD(alltid), SJ_FIELD(valgt).required(),
//                      strict_json::field<OwnCodec>("hoyre", &R::hoyre))
// `R` names the record inside the table; SJ_FIELD(m) is the field whose key
// is the member's name.
#define SJ_FIELD(member) ::strict_json::field(#member, &R::member)
// A template, so that the field table is built only where a record is
// read or written, not in every file that sees the declaration.
#define STRICT_JSON_RECORD(Type, ...)                                                     \
    template <class R>                                                                   \
        requires std::same_as<R, Type>                                                   \
    inline const auto& json_record(std::type_identity<R>) {                              \
        static const auto spec = ::strict_json::record<R>(#Type, __VA_ARGS__);           \
        return spec;                                                                     \
    }

namespace detail {

template <class R, class M, class C>
C codec_of(const Field<R, M, C>&);

template <class R, class F>
Status read_field(const F& f, const Value& v, R& out, std::string_view at_key) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    M m{};
    auto st = decltype(codec_of(f))::read(v, m);
    if (!st) return std::unexpected(at(std::move(st.error()), at_key));
    out.*(f.member) = std::move(m);
    return {};
}


// Applies fn(field, index) to each field until one returns an error.
template <class Tuple, class Fn>
Status each_field(const Tuple& fields, Fn&& fn) {
    Status st;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((st ? (st = fn(f, i++), 0) : 0), ...); }, fields);
    return st;
}

}  // namespace detail

template <JsonRecord R>
struct Codec<R> {
    static Status read(const Value& v, R& out) {
        const auto& spec = record_spec<R>();
        if (v.is_object()) {
            auto st = detail::each_field(spec.fields, [&](const auto& f, std::size_t) -> Status {
                auto it = v.find(f.key);
                if (it == v.end()) return {};
                return detail::read_field(f, *it, out, f.key);
            });
            if (!st) return st;
            return detail::each_field(spec.fields, [&](const auto& f, std::size_t) -> Status {
                if (f.is_required && !v.contains(f.key)) return std::unexpected(missing_field(f.key));
                return {};
            });
        }
        if (v.is_array()) {
            if (v.size() > spec.size)
                return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
            return detail::each_field(spec.fields, [&](const auto& f, std::size_t i) -> Status {
                if (i < v.size()) return detail::read_field(f, v[i], out, std::to_string(i));
                if (f.is_required)
                    return std::unexpected(invalid_length(
                        v.size(), "struct " + std::string(spec.name) + " with " +
                                      std::to_string(spec.size) + " elements"));
                return {};
            });
        }
        return std::unexpected(invalid_type(v, "struct " + std::string(spec.name)));
    }

    static Ordered write(const R& r) {
        Ordered o = Ordered::object();
        std::apply(
            [&](const auto&... f) {
                ((o[std::string(f.key)] = decltype(detail::codec_of(f))::write(r.*(f.member))), ...);
            },
            record_spec<R>().fields);
        return o;
    }
};

// ---- entry points ----------------------------------------------------------

// Reads a whole value; on error nothing is returned.
template <class T>
Result<T> read(const Value& v) {
    T t{};
    auto st = Codec<T>::read(v, t);
    if (!st) return std::unexpected(st.error());
    return t;
}

// Parses the text and reads it.
template <class T>
Result<T> read_text(std::string_view text, ParseOptions options = {}) {
    auto v = parse(text, options);
    if (!v) return std::unexpected(v.error());
    auto r = read<T>(*v);
    if (!r) {
        Error e = std::move(r.error());
        locate(e, text, options);
        return std::unexpected(std::move(e));
    }
    return r;
}

// Written form, in declared order.
template <class T>
Ordered write(const T& t) {
    return Codec<T>::write(t);
}

// Stored form: the same value with every object's keys sorted by bytes.
template <class T>
Value to_value(const T& t) {
    return Value(Codec<T>::write(t));
}

// Compact JSON text in declared order.
template <class T>
std::string to_text(const T& t) {
    return dump(Codec<T>::write(t));
}

}  // namespace strict_json
