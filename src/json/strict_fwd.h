#pragma once
// The declarations of the strict JSON layer that a header needs to declare
// records and enumerations with their JSON forms (STRICT_JSON_RECORD,
// STRICT_JSON_ENUM), to name Value and Ordered in signatures, and to pass
// errors on. Value and Ordered are incomplete here; a file that reads,
// writes or looks into JSON values includes "json/strict.h".
#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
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

}  // namespace strict_json
