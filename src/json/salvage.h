#pragma once
// Reading what a damaged JSON list still holds: a file cut short, garbled in
// its middle, or with bytes that are no UTF-8. Every element that still
// parses on its own is taken, in order; a bad byte costs one character
// (U+FFFD in its place), a garbled stretch the elements it touches, a cut
// the element it cuts.
//
//   auto s = strict_json::salvage_list(text, "entries");
//   for (const auto& v : s.items) ...        // each readable element
//   if (s.damaged) ...                       // keep the file aside, tell it
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"

namespace strict_json {

struct Salvaged {
    std::vector<Value> items;
    bool damaged = false;  // anything in the text was not as written
};

// The text with every byte that does not begin or continue a valid UTF-8
// sequence replaced by U+FFFD; `replaced` tells whether any was.
std::string valid_utf8(std::string_view text, bool* replaced = nullptr);

// The elements of the list: the whole text when it is an array, else the
// array under `key` of its object (a bare array is taken there too). A text
// that parses whole and needs no repair is not damaged.
Salvaged salvage_list(std::string_view text, std::string_view key = {});

// The members of a damaged JSON object, in order: each whose key and value
// still parse; with `partial_strings`, a string cut short, or broken by a
// byte no JSON string holds, keeps what comes before the break (a text),
// else it is lost (a value that must be whole). None when the text holds no
// object.
struct SalvagedObject {
    std::optional<Value> object;
    bool damaged = false;
};
SalvagedObject salvage_object(std::string_view text, bool partial_strings = true);

// Takes into `record` (an object holding every field of a record at its
// default) each member of the damaged `members` under which the record
// still `reads`: a member that does not read whole keeps, of a list, each
// element that reads, and of an object, each member that reads. Members
// naming no field are skipped. Gives the number of members taken, whole or
// in part.
std::size_t take_readable(Value& record, const Value& members, const std::function<bool(const Value&)>& reads);

// Of a damaged sync state's members (salvage_object), the object under
// `key` whose members map an id to a SHA-256 digest: each member whose id
// and digest still read (no character lost to a bad byte, the digest 64
// lower-case hex digits); a digest that reads otherwise is a wrong one, and
// a state that trusted it would decide from it.
std::map<std::string, std::string> readable_digests(const Value& members, std::string_view key);
// The string member `key` of a damaged object's members when it still
// reads whole.
std::optional<std::string> readable_string(const Value& members, std::string_view key);

// The record T of a damaged object: each of its members that reads as its
// field (take_readable), the others at T's defaults. `taken` gets the
// number of members taken.
template <class T>
T salvage_record(const Value& members, std::size_t* taken = nullptr) {
    Value record = to_value(T{});
    const std::size_t n = take_readable(record, members, [](const Value& v) { return bool(read<T>(v)); });
    if (taken) *taken = n;
    return read<T>(record).value_or(T{});
}

// The record of a store's `file` that does not read whole (`text`, its
// bytes): each member that still reads (salvage_record; a string cut short
// keeps its start only with `partial_strings`, as salvage_object). The file is kept
// aside, the record written in its place with `to_text`, and the store
// reported (platform::damaged::repair). None when nothing of it reads (the
// file goes once kept) or it could not be kept aside (it is left as it is).
template <class T, class ToText>
std::optional<T> repair_record(const std::filesystem::path& file, std::string_view text, std::string store,
                               ToText to_text, bool partial_strings = true) {
    const auto s = salvage_object(text, partial_strings);
    std::size_t taken = 0;
    std::optional<T> r;
    if (s.object) r = salvage_record<T>(*s.object, &taken);
    if (taken == 0) r.reset();
    auto kept = platform::damaged::repair(file, std::move(store), taken,
                                          r ? std::optional<std::string>(to_text(*r)) : std::nullopt, text);
    if (!kept) {
        platform::log::warn("vokra::damaged", "The damaged {} could not be kept aside ({}); it is left as it is",
                            file.string(), kept.error().message);
        return std::nullopt;
    }
    return r;
}

// The same, each element read as T; an element that does not read as T is
// lost and makes the list damaged.
template <class T>
struct SalvagedList {
    std::vector<T> items;
    bool damaged = false;
};

template <class T>
SalvagedList<T> salvage_records(std::string_view text, std::string_view key = {}) {
    Salvaged s = salvage_list(text, key);
    SalvagedList<T> out;
    out.damaged = s.damaged;
    for (const auto& v : s.items) {
        auto r = read<T>(v);
        if (r)
            out.items.push_back(std::move(*r));
        else
            out.damaged = true;
    }
    return out;
}

}  // namespace strict_json
