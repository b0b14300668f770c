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
//
// A header that only declares records and enumerations with their JSON
// forms includes "json/strict_fwd.h" instead.
#include <nlohmann/json.hpp>

#include "json/strict_fwd.h"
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
    static Ordered write(bool b);
};

template <>
struct Codec<std::string> {
    static Status read(const Value& v, std::string& out);
    static Ordered write(const std::string& s);
};

template <>
struct Codec<Value> {
    static Status read(const Value& v, Value& out);
    static Ordered write(const Value& v);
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
