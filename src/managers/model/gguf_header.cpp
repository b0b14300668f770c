/*
 * Parses the start of a GGUF file into a small map of kept keys and turns that map into a typed
 * record. parse_gguf_header walks the pairs with a Reader, whose methods advance one shared
 * position and throw Stop when the bytes run out or a limit is passed; the catch there makes it
 * the returned outcome. Pairs with other keys are not stored, but their values must be measured to
 * find the next key. metadata_from_keys then looks the keys up by name and leaves a field empty
 * when its key is absent or holds an unsuitable type.
 */
#include "managers/model/gguf_header.h"

#include <algorithm>
#include <cstring>

#include "utils/text.h"

namespace managers::model {

namespace {

// The length of this list also ends the pair loop early, and metadata_from_keys looks up the same
// names, so the two places must change together.
constexpr std::string_view kKept[] = {"general.name",
                                      "general.architecture",
                                      "stt.variant",
                                      "general.languages",
                                      "stt.capability.streaming",
                                      "stt.capability.translate",
                                      "stt.capability.lang_detect"};

bool is_kept(std::string_view key) { return std::find(std::begin(kKept), std::end(kKept), key) != std::end(kKept); }

// The numbers are those stored in the file, counted up from 0: STRING is 8, ARRAY 9, FLOAT64 12.
// Reordering the names would misread every later type.
enum Type : std::uint32_t {
    UINT8 = 0, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64
};

// Gives 0 for STRING and ARRAY as well as for an unknown number. skip_value deals with those two
// first, so there 0 can only mean unknown.
std::uint64_t fixed_size(std::uint32_t type) {
    switch (type) {
        case UINT8: case INT8: case BOOL: return 1;
        case UINT16: case INT16: return 2;
        case UINT32: case INT32: case FLOAT32: return 4;
        case UINT64: case INT64: case FLOAT64: return 8;
        default: return 0;
    }
}

// Thrown inside the parser only; the entry point turns it into the outcome.
struct Stop {
    GgufParse outcome;
};

// A forward cursor over borrowed bytes, which must outlive it. Each read or skip calls need before
// it moves, so pos_ never passes the end. Nothing is rewound after a Stop; a new parse starts
// again from the first byte.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    std::uint64_t pos() const { return pos_; }

    void need(std::uint64_t n) {
        // Must come before the sum below, which could otherwise wrap round to a small number and
        // pass the bounds test.
        if (n > UINT64_MAX - pos_) throw Stop{GgufInvalid{"length overflow"}};
        // Reports the end offset wanted, not the shortfall: at position 100 of a 104-byte buffer,
        // need(8) gives 108. The pairs behind it may need still more.
        if (pos_ + n > b_.size()) throw Stop{GgufIncomplete{pos_ + n}};
    }
    void skip(std::uint64_t n) {
        need(n);
        pos_ += n;
    }
    template <class T>
    T scalar() {
        need(sizeof(T));
        T t;
        // The position can be any offset, so the bytes are copied rather than read through a T
        // pointer, which would need alignment.
        std::memcpy(&t, b_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return t;
    }
    std::uint64_t string_length() {
        const auto len = scalar<std::uint64_t>();
        // Tested before the bytes are asked for, so an absurd length ends the parse as invalid
        // instead of telling the caller to read that much more.
        if (len > kGgufMaxString) throw Stop{GgufInvalid{"string length too large"}};
        return len;
    }
    std::string string() {
        const auto len = string_length();
        need(len);
        std::string_view raw(reinterpret_cast<const char*>(b_.data() + pos_), len);
        pos_ += len;
        return utils::to_valid_utf8(raw);
    }
    void skip_string() { skip(string_length()); }

    // Must consume the same bytes as value does for the same type, or the next key would be read
    // from the wrong place.
    void skip_value(std::uint32_t type) {
        if (type == STRING) return skip_string();
        if (type == ARRAY) {
            const auto elem = scalar<std::uint32_t>();
            if (elem == ARRAY) throw Stop{GgufInvalid{"nested arrays are not allowed"}};
            const auto count = scalar<std::uint64_t>();
            if (count > kGgufMaxArray) throw Stop{GgufInvalid{"array length too large"}};
            if (elem == STRING) {
                // Strings have no common size, so each length has to be read to find the next one.
                for (std::uint64_t i = 0; i < count; ++i) skip_string();
                return;
            }
            const auto size = fixed_size(elem);
            if (size == 0) throw Stop{GgufInvalid{"unknown array element type"}};
            return skip(size * count);  // count <= 2^24, size <= 8: no overflow
        }
        const auto size = fixed_size(type);
        if (size == 0) throw Stop{GgufInvalid{"unknown value type"}};
        skip(size);
    }

    // Array elements are read by calling value again; as an element type of ARRAY is refused, this
    // goes only one level deep.
    GgufValue value(std::uint32_t type) {
        switch (type) {
            case UINT8: return {scalar<std::uint8_t>()};
            case INT8: return {scalar<std::int8_t>()};
            case UINT16: return {scalar<std::uint16_t>()};
            case INT16: return {scalar<std::int16_t>()};
            case UINT32: return {scalar<std::uint32_t>()};
            case INT32: return {scalar<std::int32_t>()};
            case FLOAT32: return {scalar<float>()};
            case BOOL: return {scalar<std::uint8_t>() != 0};
            case STRING: return {string()};
            case UINT64: return {scalar<std::uint64_t>()};
            case INT64: return {scalar<std::int64_t>()};
            case FLOAT64: return {scalar<double>()};
            case ARRAY: {
                const auto elem = scalar<std::uint32_t>();
                if (elem == ARRAY) throw Stop{GgufInvalid{"nested arrays are not allowed"}};
                const auto count = scalar<std::uint64_t>();
                if (count > kGgufMaxArray) throw Stop{GgufInvalid{"array length too large"}};
                // Stricter than the limit for skipped arrays, because these elements are held in
                // memory. An array of 5000 numbers makes the whole parse invalid under a kept key,
                // but is simply passed over under another.
                if (count > kGgufMaxKeptArray) throw Stop{GgufInvalid{"stored array length too large"}};
                GgufArray items;
                // The count is only the file's claim at this point, so at most 1024 places are
                // reserved and the vector grows as elements are really read.
                items.reserve(std::min<std::uint64_t>(count, 1024));
                for (std::uint64_t i = 0; i < count; ++i) items.push_back(value(elem));
                return {std::move(items)};
            }
            default: throw Stop{GgufInvalid{"unknown value type"}};
        }
    }

private:
    std::span<const std::uint8_t> b_;
    std::uint64_t pos_ = 0;
};

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid; the
// views point at string literals.
const std::vector<std::string_view>& known_architectures() {
    static const std::vector<std::string_view> names = {
        "moss",         "cohere",       "canary",         "gigaam",           "medasr",
        "whisper",      "voxtral",      "granite",        "parakeet",         "qwen3_asr",
        "moonshine",    "cohere_asr",   "sensevoice",     "sortformer",       "canary_qwen",
        "granite_nar",  "funasr_nano",  "granite5_ctc",   "granite_speech",   "voxtral_realtime",
        "granite_speech_nar", "moonshine_streaming", "granite_speech5_ctc"};
    return names;
}

// GgufIncomplete asks for a longer piece from the start of the file, while GgufRejected and
// GgufInvalid are final, since more bytes would not change them. The magic is compared as soon as
// four bytes are there, so a foreign file is refused without asking for more.
GgufParse parse_gguf_header(std::span<const std::uint8_t> bytes) {
    try {
        if (bytes.size() < 4) return GgufIncomplete{4};
        if (std::memcmp(bytes.data(), "GGUF", 4) != 0) return GgufRejected{};
        Reader r(bytes);
        r.skip(4);
        if (bytes.size() < 8) return GgufIncomplete{8};
        const auto version = r.scalar<std::uint32_t>();
        if (version != 2 && version != 3) return GgufRejected{};
        if (bytes.size() < 16) return GgufIncomplete{16};
        // The tensor count is passed over without being looked at.
        r.skip(8);
        if (bytes.size() < 24) return GgufIncomplete{24};
        const auto pairs = r.scalar<std::uint64_t>();
        if (pairs > kGgufMaxPairs) return GgufRejected{};
        GgufKeys keys;
        // Stops once all the kept keys are found, so whatever follows them need not be in the
        // buffer. If one is missing, every pair has to be walked.
        for (std::uint64_t i = 0; i < pairs && keys.size() < std::size(kKept); ++i) {
            std::string key = r.string();
            const auto type = r.scalar<std::uint32_t>();
            if (is_kept(key)) {
                // A repeated key replaces the earlier value and does not grow the map, so it does
                // not bring the early stop closer.
                keys.insert_or_assign(std::move(key), r.value(type));
            } else {
                r.skip_value(type);
            }
        }
        return keys;
    } catch (Stop& stop) {
        return std::move(stop.outcome);
    }
}

namespace {

// The map's transparent comparison allows a lookup by view without building a string. The pointer
// leads into keys and is valid only as long as that entry.
const GgufValue* find(const GgufKeys& keys, std::string_view key) {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
}

std::optional<std::string> text_of(const GgufKeys& keys, std::string_view key) {
    const GgufValue* v = find(keys, key);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v->v)) return *s;
    return std::nullopt;
}

// Accepts a flag stored as a bool or as an 8-bit or 32-bit integer, where any non-zero number is
// true. Other types, 16-bit and 64-bit integers included, give none, just like an absent key.
std::optional<bool> flag_of(const GgufKeys& keys, std::string_view key) {
    const GgufValue* v = find(keys, key);
    if (!v) return std::nullopt;
    return std::visit(
        [](const auto& x) -> std::optional<bool> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) return x;
            if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> ||
                          std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t>)
                return x != 0;
            return std::nullopt;
        },
        v->v);
}

}  // namespace

GgufMetadata metadata_from_keys(const GgufKeys& keys) {
    GgufMetadata m;
    m.name = text_of(keys, "general.name");
    m.architecture = text_of(keys, "general.architecture");
    m.variant = text_of(keys, "stt.variant");
    if (const GgufValue* v = find(keys, "general.languages")) {
        if (const auto* items = std::get_if<GgufArray>(&v->v)) {
            std::vector<std::string> langs;
            bool all_text = true;
            for (const auto& item : *items) {
                if (const auto* s = std::get_if<std::string>(&item.v)) {
                    langs.push_back(*s);
                } else {
                    // One item that is not text discards the whole list: "en" followed by a number
                    // leaves languages unset. An empty array gives a list that is present but
                    // empty.
                    all_text = false;
                    break;
                }
            }
            if (all_text) m.languages = std::move(langs);
        }
    }
    m.streaming = flag_of(keys, "stt.capability.streaming");
    m.translate = flag_of(keys, "stt.capability.translate");
    m.lang_detect = flag_of(keys, "stt.capability.lang_detect");
    const auto& known = known_architectures();
    // An exact, case-sensitive match; without an architecture the result is false.
    m.architecture_supported =
        m.architecture && std::find(known.begin(), known.end(), *m.architecture) != known.end();
    return m;
}

}  // namespace managers::model
