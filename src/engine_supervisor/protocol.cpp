/*
 * Turns requests and responses into the JSON messages and binary frames of the worker pipe, and
 * back again. A frame is two sections, JSON and then PCM samples, each behind a four-byte length;
 * a response leaves the second one empty. Encoding goes from a variant through message_json to a
 * checked length and the frame's bytes, and decoding picks the variant's name first and then reads
 * the record that belongs to it. The name arrays and record tables tie the two directions
 * together: a name's position is the index of its alternative or enumerator. FrameReader takes the
 * sections off a descriptor, and its callers must read them in the order JSON, PCM, or the next
 * length is read from the wrong place.
 */
#include "engine_supervisor/protocol.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "engine_supervisor/pipe_json.h"
#include "platform/system/process.h"
#include "utils/text.h"

// Lengths and samples are copied as they lie in memory, with no byte swapping in put_u32,
// read_length or the PCM code. A length of 6 must therefore lie in memory as 06 00 00 00.
static_assert(std::endian::native == std::endian::little, "the pipe's sample and length bytes are little-endian");

namespace pj = engine_supervisor::pipe_json;

// ---- the records' JSON forms (found by argument-dependent lookup) ------------------

namespace taleverk {

// Position is meaning in these lists. The writer indexes the names with the enumerator's value and
// the reader casts the index back, so "Word" in TimestampKind is read as value 3. The names must
// follow enumerators that count up from 0 without gaps; an enumerator without a name would make
// the writer index past the end.
PIPE_JSON_ENUM(Task, "Transcribe", "Translate", "Instruct")
PIPE_JSON_ENUM(TimestampKind, "None", "Auto", "Segment", "Word", "Token")
PIPE_JSON_ENUM(Toggle, "Default", "Off", "On")
PIPE_JSON_ENUM(CommitPolicy, "Auto", "OnFinalize", "StablePrefix")
PIPE_JSON_ENUM(DeviceType, "Cpu", "Gpu", "Igpu", "Accel", "Unknown")
PIPE_JSON_ENUM(BackendRequest, "Auto", "Cpu", "CpuAccel", "Metal", "Vulkan", "Cuda", "Rocm")

PIPE_JSON_RECORD(WhisperRunOptions, "struct WhisperRunOptions", Lenient, PJ_FIELD(initial_prompt),
                 PJ_FIELD(condition_on_prev_tokens), PJ_FIELD(temperature), PJ_FIELD(temperature_inc),
                 PJ_FIELD(compression_ratio_thold), PJ_FIELD(logprob_thold), PJ_FIELD(no_speech_thold),
                 PJ_FIELD(max_prev_context_tokens), PJ_FIELD(seed), PJ_FIELD(max_initial_timestamp))
PIPE_JSON_RECORD(ParakeetStreamOptions, "struct ParakeetStreamOptions", Lenient, PJ_FIELD(att_context_right))
PIPE_JSON_RECORD(ParakeetBufferedStreamOptions, "struct ParakeetBufferedStreamOptions", Lenient, PJ_FIELD(left_ms),
                 PJ_FIELD(chunk_ms), PJ_FIELD(right_ms))
PIPE_JSON_RECORD(MoonshineStreamingOptions, "struct MoonshineStreamingOptions", Lenient,
                 PJ_FIELD(min_decode_interval_ms))
PIPE_JSON_RECORD(VoxtralRealtimeStreamOptions, "struct VoxtralRealtimeStreamOptions", Lenient,
                 PJ_FIELD(num_delay_tokens), PJ_FIELD(min_decode_interval_ms))

namespace {

// Both family arrays are indexed by the variant's alternative index, when writing through
// v.index() and when reading through emplace. Reordering the names or the alternatives alone would
// put a block under another family's name.
constexpr std::string_view kRunFamilies[] = {"Whisper"};
constexpr std::string_view kStreamFamilies[] = {"ParakeetStream", "ParakeetBuffered", "MoonshineStreaming",
                                                "VoxtralRealtime"};

// A family block: an object with one key, the family, holding its record.
template <class Variant, std::size_t N>
void read_family(pj::Reader& r, Variant& out, const std::string_view (&names)[N], std::string_view expected) {
    // A bare name is refused either way, since a family needs its record. The lookup runs first so
    // that an unknown name fails with the list of names, and only a known one gets the type error.
    if (r.peek() == pj::Reader::Kind::String) {
        pj::variant_index(r, r.read_string(), names);
        r.fail("invalid type: unit variant, expected newtype variant");
    }
    r.begin_object(expected);
    auto key = r.next_key();
    // Reached for an empty object, which names no family.
    if (!key) r.fail("invalid type: map, expected " + std::string(expected));
    const std::size_t i = pj::variant_index(r, *key, names);
    // Turns the runtime index into a compile-time one: the fold tries each I, and only the
    // matching one acts. "MoonshineStreaming" gives i = 2, so emplace<2> runs and the record is
    // read into it. The emplace comes first because std::get needs that alternative active, and
    // because a fresh record gives keys missing from a lenient table their defaults instead of
    // values left from earlier.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((i == I ? (void)(out.template emplace<I>(), pj::read_value(r, std::get<I>(out))) : void()), ...);
    }(std::make_index_sequence<N>{});
    // Asking for another key does two jobs: it ends the object, as the Reader expects after
    // begin_object, and it refuses a second family.
    if (r.next_key()) r.fail("invalid type: map, expected " + std::string(expected));
}

// The counterpart of read_family, giving for example {"Whisper":{...}}. The variant must hold a
// value, since its index selects the name.
template <class Variant, std::size_t N>
void write_family(pj::Writer& w, const Variant& v, const std::string_view (&names)[N]) {
    w.begin_object();
    w.key(names[v.index()]);
    std::visit([&](const auto& f) { pj::write_value(w, f); }, v);
    w.end_object();
}

}  // namespace

// The generic code calls read_value and write_value unqualified, so these overloads have to stay
// in a namespace that argument-dependent lookup searches for the variant.
void read_value(pj::Reader& r, RunFamilyOptions& out) { read_family(r, out, kRunFamilies, "enum RunFamilyOptions"); }
void write_value(pj::Writer& w, const RunFamilyOptions& v) { write_family(w, v, kRunFamilies); }
void read_value(pj::Reader& r, StreamFamilyOptions& out) {
    read_family(r, out, kStreamFamilies, "enum StreamFamilyOptions");
}
void write_value(pj::Writer& w, const StreamFamilyOptions& v) { write_family(w, v, kStreamFamilies); }

// In these tables the order of fields matters as well as their names: a record may also arrive as
// an array, matched by position, so a field inserted in the middle shifts all later ones. Lenient
// means that a missing field keeps the value the record was constructed with. The nan_field
// entries for p take null as NaN, which matches the writer, where a float that is not finite
// becomes null; an infinity therefore comes back as NaN.
PIPE_JSON_RECORD(RunOptions, "struct RunOptions", Lenient, PJ_FIELD(task), PJ_FIELD(timestamps), PJ_FIELD(pnc),
                 PJ_FIELD(itn), PJ_FIELD(diarize), PJ_FIELD(language), PJ_FIELD(target_language),
                 PJ_FIELD(keep_special_tags), PJ_FIELD(spec_k_drafts), PJ_FIELD(family), PJ_FIELD(vocabulary),
                 PJ_FIELD(prompt), PJ_FIELD(prefix))
PIPE_JSON_RECORD(StreamOptions, "struct StreamOptions", Lenient, PJ_FIELD(commit_policy),
                 PJ_FIELD(stable_prefix_agreement_n), PJ_FIELD(family))

PIPE_JSON_RECORD(Segment, "struct Segment", Lenient, PJ_FIELD(t0_ms), PJ_FIELD(t1_ms), PJ_FIELD(first_word),
                 PJ_FIELD(n_words), PJ_FIELD(first_token), PJ_FIELD(n_tokens), PJ_FIELD(text), PJ_FIELD(speaker_id))
PIPE_JSON_RECORD(Word, "struct Word", Lenient, PJ_FIELD(t0_ms), PJ_FIELD(t1_ms), PJ_FIELD(seg_index),
                 PJ_FIELD(first_token), PJ_FIELD(n_tokens), PJ_FIELD(text))
PIPE_JSON_RECORD(Token, "struct Token", Lenient, PJ_FIELD(id), pj::nan_field("p", &R::p), PJ_FIELD(t0_ms),
                 PJ_FIELD(t1_ms), PJ_FIELD(seg_index), PJ_FIELD(word_index), PJ_FIELD(text))
PIPE_JSON_RECORD(SpeakerSegment, "struct SpeakerSegment", Lenient, PJ_FIELD(t0_ms), PJ_FIELD(t1_ms),
                 PJ_FIELD(speaker_id), pj::nan_field("p", &R::p))
PIPE_JSON_RECORD(Timings, "struct Timings", Lenient, PJ_FIELD(load_ms), PJ_FIELD(mel_ms), PJ_FIELD(encode_ms),
                 PJ_FIELD(decode_ms))
PIPE_JSON_RECORD(Transcript, "struct Transcript", Lenient, PJ_FIELD(text), PJ_FIELD(raw_text), PJ_FIELD(language),
                 PJ_FIELD(timestamp_kind), PJ_FIELD(segments), PJ_FIELD(speaker_segments), PJ_FIELD(words),
                 PJ_FIELD(tokens), PJ_FIELD(timings))
PIPE_JSON_RECORD(StreamText, "struct StreamText", Lenient, PJ_FIELD(full), PJ_FIELD(committed), PJ_FIELD(tentative))
PIPE_JSON_RECORD(StreamUpdate, "struct StreamUpdate", Lenient, PJ_FIELD(result_changed), PJ_FIELD(is_final),
                 PJ_FIELD(revision), PJ_FIELD(input_received_ms), PJ_FIELD(audio_committed_ms), PJ_FIELD(buffered_ms),
                 PJ_FIELD(committed_changed), PJ_FIELD(tentative_changed))
PIPE_JSON_RECORD(Capabilities, "struct Capabilities", Strict, PJ_FIELD(native_sample_rate), PJ_FIELD(languages),
                 PJ_FIELD(translate_target_languages), PJ_FIELD(max_timestamp_kind),
                 PJ_FIELD(supports_language_detect), PJ_FIELD(supports_translate), PJ_FIELD(supports_streaming),
                 PJ_FIELD(supports_spec_decode), PJ_FIELD(max_audio_ms))

}  // namespace taleverk

namespace engine_supervisor::protocol {

// Strict tables refuse a missing key unless the field is optional. In the array form even optional
// fields must be present, so a DeviceInfo array of seven values fails because the table has eight.
PIPE_JSON_RECORD(DeviceInfo, "struct DeviceInfo", Strict, PJ_FIELD(name), PJ_FIELD(description), PJ_FIELD(kind),
                 PJ_FIELD(device_type), PJ_FIELD(device_id), PJ_FIELD(memory_total), PJ_FIELD(index), PJ_FIELD(key))
PIPE_JSON_RECORD(LoadedInfo, "struct LoadedInfo", Strict, PJ_FIELD(arch), PJ_FIELD(variant), PJ_FIELD(backend),
                 PJ_FIELD(device), PJ_FIELD(on_gpu), PJ_FIELD(capabilities), PJ_FIELD(supports_initial_prompt),
                 PJ_FIELD(supports_long_form), PJ_FIELD(supports_vocabulary))

namespace {
// Indexed by the value of DeviceChoice::Kind when writing, and matched by the case numbers in
// read_value below.
constexpr std::string_view kDeviceChoices[] = {"Auto", "Key", "Index"};
// The order is that of Request's alternatives. Positions 4 and 6, the requests without payload,
// also appear as plain numbers in request_json and decode_request, and label has an array in the
// same order, so a new request has to be worked into all of them.
constexpr std::string_view kRequests[] = {"Hello", "Load", "Run", "StreamBegin", "Feed", "Finalize", "StreamReset"};
// The order is that of Response's alternatives; position 5, "Ok", is the one without payload and
// is repeated as a number in response_json and decode_response.
constexpr std::string_view kResponses[] = {"Hello", "Loaded", "Transcript", "Fed",
                                           "Finalized", "Ok", "Error", "Partial"};
}  // namespace

// Takes "Auto", {"Auto":null}, {"Key":"..."} or {"Index":n}. The writer uses only the bare form
// for the automatic choice, but both are read.
void read_value(pj::Reader& r, DeviceChoice& out) {
    constexpr std::string_view expected = "enum DeviceChoice";
    if (r.peek() == pj::Reader::Kind::String) {
        // Index 0 is "Auto", the one choice complete without a value. A bare "Key" or "Index" is a
        // known name that lacks its payload, hence the type error.
        if (pj::variant_index(r, r.read_string(), kDeviceChoices) != 0)
            r.fail("invalid type: unit variant, expected newtype variant");
        out = DeviceChoice::automatic();
        return;
    }
    r.begin_object(expected);
    auto key = r.next_key();
    if (!key) r.fail("invalid type: map, expected " + std::string(expected));
    // An unknown name has already failed inside variant_index, so default stands for index 2
    // alone: {"Index":1} becomes by_index(1).
    switch (pj::variant_index(r, *key, kDeviceChoices)) {
        case 0:
            if (!r.read_null_if_present()) r.fail_type("unit variant");
            out = DeviceChoice::automatic();
            break;
        case 1: out = DeviceChoice::by_key(r.read_string()); break;
        default: out = DeviceChoice::by_index(r.read_unsigned(64)); break;
    }
    // Ends the object and refuses a second choice beside the first.
    if (r.next_key()) r.fail("invalid type: map, expected " + std::string(expected));
}

void write_value(pj::Writer& w, const DeviceChoice& d) {
    if (d.kind == DeviceChoice::Kind::Auto) return w.string("Auto");
    w.begin_object();
    // The cast relies on Kind being declared in the order Auto, Key, Index.
    w.key(kDeviceChoices[static_cast<std::size_t>(d.kind)]);
    if (d.kind == DeviceChoice::Kind::Key) w.string(d.key);
    else w.unsigned_integer(d.index);
    w.end_object();
}

namespace request {
// The tables sit in the namespace of their types so that the Record concept can find them. Feed
// and StreamReset have none because they carry no payload, and request_json uses that absence to
// tell them apart.
PIPE_JSON_RECORD(Hello, "struct variant Request::Hello", Strict, PJ_FIELD(list_devices))
PIPE_JSON_RECORD(Load, "struct variant Request::Load", Strict, PJ_FIELD(path), PJ_FIELD(backend), PJ_FIELD(device))
PIPE_JSON_RECORD(Run, "struct variant Request::Run", Strict, PJ_FIELD(options))
PIPE_JSON_RECORD(StreamBegin, "struct variant Request::StreamBegin", Strict, PJ_FIELD(run), PJ_FIELD(stream))
PIPE_JSON_RECORD(Finalize, "struct variant Request::Finalize", Strict, PJ_FIELD(want_language))
}  // namespace request

namespace response {
// Loaded, Transcript and Error have no table here: their single value stands directly under the
// variant's name, as in {"Error":"text"}, and the encoder and decoder handle each by hand.
PIPE_JSON_RECORD(Hello, "struct variant Response::Hello", Strict, PJ_FIELD(devices))
PIPE_JSON_RECORD(Fed, "struct variant Response::Fed", Strict, PJ_FIELD(update), PJ_FIELD(text))
PIPE_JSON_RECORD(Finalized, "struct variant Response::Finalized", Strict, PJ_FIELD(update), PJ_FIELD(text),
                 PJ_FIELD(language))
PIPE_JSON_RECORD(Partial, "struct variant Response::Partial", Strict, PJ_FIELD(error), PJ_FIELD(transcript))
}  // namespace response

DeviceInfo DeviceInfo::from_device(const taleverk::Device& d) {
    DeviceInfo out;
    out.name = d.name;
    out.description = d.description;
    out.kind = d.backend;
    out.device_type = d.device_type;
    out.device_id = d.device_id;
    out.memory_total = d.memory_total;
    out.index = d.index;
    // The key is a JSON array of three strings. A device of backend "b" with id "x" gets
    // ["b","id","x"], and one without an id but named "x" gets ["b","name","x"], so the middle tag
    // keeps ids and names from colliding. Escaping through append_string keeps a quotation mark or
    // comma inside a name from blurring the parts. Devices without an id that share backend and
    // name share a key.
    out.key = "[";
    pj::append_string(out.key, d.backend);
    out.key += ',';
    pj::append_string(out.key, d.device_id ? "id" : "name");
    out.key += ',';
    pj::append_string(out.key, d.device_id ? *d.device_id : d.name);
    out.key += ']';
    return out;
}

// The array must keep the order of Request's alternatives, as it is indexed without a check.
std::string_view label(const Request& request) {
    static constexpr std::string_view labels[] = {"hello",        "model load",      "transcription", "stream begin",
                                                  "stream feed",  "stream finalize", "stream reset"};
    return labels[request.index()];
}

// A length equal to the limit passes. The parameter is 64 bits wide so that callers can test the
// full size before narrowing it to the frame's 32-bit length.
std::expected<void, std::string> check_section_len(std::uint64_t len) {
    if (len > kSectionLimit) return std::unexpected("frame section too large: " + std::to_string(len));
    return {};
}

namespace {

// A message whose variant has a payload is an object with the variant's
// name as its one key; one without a payload is the bare name.
template <class Variant, std::size_t N, class WriteBody>
std::string message_json(const Variant& v, const std::string_view (&names)[N], std::initializer_list<std::size_t> bare,
                         WriteBody&& body) {
    std::string out;
    out.reserve(128);
    pj::Writer w(out);
    const std::size_t i = v.index();
    // For a bare variant the body callback is never run, so its payload, if it had one, would be
    // dropped silently. The indices in `bare` must match the ones the decoders accept as bare
    // names.
    if (std::find(bare.begin(), bare.end(), i) != bare.end()) {
        w.string(names[i]);
        return out;
    }
    w.begin_object();
    w.key(names[i]);
    body(w);
    w.end_object();
    return out;
}

// Reads the head of a message: its variant, from a bare name (`bare` true)
// or from the one key of an object (the reader then stands at its value).
struct Head {
    std::size_t index;
    bool bare;
};

// When the result is not bare, the object is still open: the caller must read exactly one value
// and then call end_head. A bare name is already consumed whole, and end_head must not follow it.
template <std::size_t N>
Head read_head(pj::Reader& r, const std::string_view (&names)[N], std::string_view expected) {
    if (r.peek() == pj::Reader::Kind::String) return {pj::variant_index(r, r.read_string(), names), true};
    if (r.peek() != pj::Reader::Kind::Object) r.fail_type(expected);
    r.begin_object(expected);
    auto key = r.next_key();
    if (!key) r.fail("invalid length 0, expected map with a single key");
    return {pj::variant_index(r, *key, names), false};
}

// Closes the object opened by read_head. The text says length 2 however many further keys there
// are, because reading stops at the first extra one.
void end_head(pj::Reader& r) {
    if (r.next_key()) r.fail("invalid length 2, expected map with a single key");
}

// In the object form a variant without payload still needs a value, and only null is accepted, as
// in {"Feed":null}.
void unit_value(pj::Reader& r) {
    if (!r.read_null_if_present()) r.fail_type("unit variant");
}

// For a known bare name whose message needs a payload, such as "Load".
[[noreturn]] void not_unit(pj::Reader& r) { r.fail("invalid type: unit variant, expected struct variant"); }

}  // namespace

std::string request_json(const Request& request) {
    return message_json(request, kRequests, {4, 6}, [&](pj::Writer& w) {
        std::visit(
            [&](const auto& r) {
                using T = std::decay_t<decltype(r)>;
                // std::visit compiles this lambda for every alternative, including Feed and
                // StreamReset, which have no write_value. The compile-time test keeps the call out
                // of those instantiations.
                if constexpr (pj::Record<T>) pj::write_value(w, r);
            },
            request);
    });
}

// Each alternative writes just the value under its name: records through their table, the wrapped
// ones through their member. Ok matches no branch, and being listed as bare it never gets here at
// run time.
std::string response_json(const Response& response) {
    return message_json(response, kResponses, {5}, [&](pj::Writer& w) {
        std::visit(
            [&](const auto& r) {
                using T = std::decay_t<decltype(r)>;
                if constexpr (pj::Record<T>) pj::write_value(w, r);
                else if constexpr (std::is_same_v<T, response::Loaded>) pj::write_value(w, r.info);
                else if constexpr (std::is_same_v<T, response::Transcript>) pj::write_value(w, r.transcript);
                else if constexpr (std::is_same_v<T, response::Error>) w.string(r.message);
            },
            response);
    });
}

// Failures inside the lambda are thrown by the Reader and turned into the error text by
// pj::decode, so no step here checks a result. The same decode refuses anything but white space
// after the message.
std::expected<Request, std::string> decode_request(std::string_view json) {
    return pj::decode(json, [](pj::Reader& r) -> Request {
        const Head h = read_head(r, kRequests, "enum Request");
        Request out;
        // The type is passed as an empty tag so that each case can name its record. The value is
        // moved into `out` only once it has been read completely.
        auto body = [&]<class T>(std::type_identity<T>) {
            T v{};
            pj::read_value(r, v);
            out = std::move(v);
        };
        // These returns skip end_head because no object was opened.
        if (h.bare) {
            if (h.index == 4) return request::Feed{};
            if (h.index == 6) return request::StreamReset{};
            not_unit(r);
        }
        switch (h.index) {
            case 0: body(std::type_identity<request::Hello>{}); break;
            case 1: body(std::type_identity<request::Load>{}); break;
            case 2: body(std::type_identity<request::Run>{}); break;
            case 3: body(std::type_identity<request::StreamBegin>{}); break;
            // The comma runs unit_value first; if the value is not null it throws and the
            // assignment is not reached.
            case 4: unit_value(r), out = request::Feed{}; break;
            case 5: body(std::type_identity<request::Finalize>{}); break;
            default: unit_value(r), out = request::StreamReset{}; break;
        }
        end_head(r);
        return out;
    });
}

// Follows the same path as decode_request: head, payload by index, end of the object. The case
// numbers are positions in kResponses, and default stands for 7, "Partial", since unknown names
// have failed in read_head.
std::expected<Response, std::string> decode_response(std::string_view json) {
    return pj::decode(json, [](pj::Reader& r) -> Response {
        const Head h = read_head(r, kResponses, "enum Response");
        if (h.bare) {
            if (h.index == 5) return response::Ok{};
            not_unit(r);
        }
        Response out;
        switch (h.index) {
            case 0: {
                response::Hello v;
                pj::read_value(r, v);
                out = std::move(v);
                break;
            }
            case 1: {
                response::Loaded v;
                // Reads into the member, not the wrapper, because the record lies directly under
                // the name; the Transcript case does the same.
                pj::read_value(r, v.info);
                out = std::move(v);
                break;
            }
            case 2: {
                response::Transcript v;
                pj::read_value(r, v.transcript);
                out = std::move(v);
                break;
            }
            case 3: {
                response::Fed v;
                pj::read_value(r, v);
                out = std::move(v);
                break;
            }
            case 4: {
                response::Finalized v;
                pj::read_value(r, v);
                out = std::move(v);
                break;
            }
            case 5: unit_value(r), out = response::Ok{}; break;
            case 6: out = response::Error{r.read_string()}; break;
            default: {
                response::Partial v;
                pj::read_value(r, v);
                out = std::move(v);
                break;
            }
        }
        end_head(r);
        return out;
    });
}

namespace {

// Appends the four bytes in memory order, which the assertion at the top fixes as little-endian.
void put_u32(std::string& out, std::uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

// Gives for example "Broken pipe (os error 32)" for EPIPE on Linux.
std::string os_error_text(const std::error_code& e) {
    return e.message() + " (os error " + std::to_string(e.value()) + ")";
}

}  // namespace

std::expected<std::string, std::string> encode_request(const Request& request, std::span<const float> samples) {
    const std::string failed = "failed to encode request: ";
    // append_string copies bytes above the control characters unchanged, so a path that is not
    // UTF-8 would end up as invalid JSON on the pipe. It is refused before anything is built.
    if (const auto* load = std::get_if<request::Load>(&request); load && !utils::is_valid_utf8(load->path))
        return std::unexpected(failed + "path contains invalid UTF-8 characters");
    const std::string json = request_json(request);
    if (auto st = check_section_len(json.size()); !st) return std::unexpected(failed + st.error());
    // Four bytes for each float sample.
    const std::uint64_t pcm = std::uint64_t{4} * samples.size();
    if (!check_section_len(pcm)) {
        // Minutes of 16 kHz audio, rounded up: just over the limit never reads as the limit itself.
        constexpr std::uint64_t kMinute = 3'840'000;
        // One minute is 16,000 samples x 4 bytes x 60 s = 3,840,000 bytes. One byte more than 280
        // minutes, 1,075,200,001, is reported as 281. The 279 in the text is written out by hand
        // and does not follow kSectionLimit if that changes.
        return std::unexpected(failed + "audio too long for one transcription: " +
                               std::to_string((pcm + kMinute - 1) / kMinute) + " minutes (limit 279 minutes)");
    }
    std::string frame;
    // The 8 covers the two length fields. The Feed request is the 6 bytes "Feed" with its
    // quotation marks, so with two samples the frame has 4 + 6 + 4 + 8 = 22 bytes.
    frame.reserve(8 + json.size() + pcm);
    put_u32(frame, static_cast<std::uint32_t>(json.size()));
    frame += json;
    put_u32(frame, static_cast<std::uint32_t>(pcm));
    frame.append(reinterpret_cast<const char*>(samples.data()), pcm);
    return frame;
}

std::expected<void, std::string> write_response(int fd, const Response& response) {
    const std::string json = response_json(response);
    if (auto st = check_section_len(json.size()); !st) return std::unexpected(st.error());
    std::string frame;
    frame.reserve(json.size() + 8);
    put_u32(frame, static_cast<std::uint32_t>(json.size()));
    frame += json;
    // A response carries no samples, but the empty PCM section is still written so that frames
    // have the same layout in both directions.
    put_u32(frame, 0);
    if (auto st = platform::system::write_all(fd, frame.data(), frame.size()); !st)
        return std::unexpected(os_error_text(st.error()));
    return {};
}

// Describes a response by counts and by whether optional parts are present; no transcript text or
// error message is copied into the result. The last branch assumes Partial, so a new alternative
// needs a branch of its own before it.
std::string debug_text(const Response& response) {
    auto transcript = [](const taleverk::Transcript& t) {
        return "Transcript { text: " + std::to_string(t.text.size()) + " bytes, segments: " +
               std::to_string(t.segments.size()) + ", words: " + std::to_string(t.words.size()) +
               ", tokens: " + std::to_string(t.tokens.size()) +
               ", speaker_segments: " + std::to_string(t.speaker_segments.size()) + " }";
    };
    auto text = [](const StreamText& t) { return "StreamText { full: " + std::to_string(t.full.size()) + " bytes }"; };
    return std::visit(
        [&](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, response::Hello>)
                return "Hello { devices: " +
                       (r.devices ? "Some(" + std::to_string(r.devices->size()) + " devices)" : std::string("None")) +
                       " }";
            else if constexpr (std::is_same_v<T, response::Loaded>) return "Loaded(LoadedInfo)";
            else if constexpr (std::is_same_v<T, response::Transcript>) return "Transcript(" + transcript(r.transcript) + ")";
            else if constexpr (std::is_same_v<T, response::Fed>)
                return "Fed { update: StreamUpdate, text: " + (r.text ? "Some(" + text(*r.text) + ")" : std::string("None")) +
                       " }";
            else if constexpr (std::is_same_v<T, response::Finalized>)
                return "Finalized { update: StreamUpdate, text: " + text(r.text) +
                       ", language: " + (r.language ? "Some" : "None") + " }";
            else if constexpr (std::is_same_v<T, response::Ok>) return "Ok";
            else if constexpr (std::is_same_v<T, response::Error>) return "Error(" + std::to_string(r.message.size()) + " bytes)";
            else return "Partial(" + std::to_string(r.error.size()) + " bytes, " + transcript(r.transcript) + ")";
        },
        response);
}

// ---- frame reading --------------------------------------------------------------------

std::expected<std::size_t, std::string> FrameReader::fill(char* into, std::size_t n) {
    // The result is smaller than n only when the input ended first; that is not an error here, and
    // the callers judge what a short count means.
    std::size_t done = 0;
    while (done < n) {
        // Bytes left in the buffer are older than anything still in the descriptor, so they must
        // be used up before the next read.
        if (at_ < have_) {
            const std::size_t take = std::min(n - done, have_ - at_);
            std::memcpy(into + done, buf_ + at_, take);
            at_ += take;
            done += take;
            continue;
        }
        // Large sections go straight into their buffer.
        const bool direct = n - done >= sizeof buf_;
        // Reached only with an empty buffer. The buffered read may take in more than was asked
        // for, even the start of the next frame, so everything read from this descriptor has to go
        // through the same FrameReader. Either read may return less than requested, and the loop
        // goes on until n is reached.
        const ssize_t got = direct ? ::read(fd_, into + done, n - done) : ::read(fd_, buf_, sizeof buf_);
        // A signal that interrupts the read before any data arrived is no failure, so the read is
        // tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error_text({errno, std::system_category()}));
        if (got == 0) return done;
        if (direct) {
            done += static_cast<std::size_t>(got);
        } else {
            // Nothing is copied out here; the next turn of the loop takes its share from the
            // refilled buffer.
            have_ = static_cast<std::size_t>(got);
            at_ = 0;
        }
    }
    return done;
}

// Tells an input that ends between frames from one cut off inside a length. The flag is only ever
// set to true, so the caller must start it as false.
std::expected<std::uint32_t, std::string> FrameReader::read_length(bool* clean_end) {
    char b[4];
    auto got = fill(b, 4);
    if (!got) return std::unexpected(got.error());
    if (*got == 0 && clean_end != nullptr) {
        *clean_end = true;
        // The 0 is a placeholder here. A real length of 0 returns the same number, which is why
        // the flag is needed.
        return 0;
    }
    // One to three bytes always mean a truncated length. Without a clean_end pointer, no bytes at
    // all is an error too.
    if (*got < 4) return std::unexpected("failed to fill whole buffer");
    std::uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

// An empty optional means that the input ended before a new frame; an empty string would be a
// section of length 0. After a section has been returned, read_pcm_section must be called next,
// even if no samples are expected.
std::expected<std::optional<std::string>, std::string> FrameReader::read_json_section() {
    bool end = false;
    auto len = read_length(&end);
    if (!len) return std::unexpected(len.error());
    if (end) return std::optional<std::string>();
    // Checked before the buffer is allocated, so a corrupt length cannot ask for more memory than
    // the limit.
    if (auto st = check_section_len(*len); !st) return std::unexpected(st.error());
    std::string json(*len, '\0');
    auto got = fill(json.data(), json.size());
    if (!got) return std::unexpected(got.error());
    if (*got < json.size()) return std::unexpected("failed to fill whole buffer");
    return std::optional<std::string>(std::move(json));
}

std::expected<std::vector<float>, std::string> FrameReader::read_pcm_section() {
    // No end flag is passed: once the JSON section has been read, the frame must have a second
    // length, and an input that stops here is an error.
    auto len = read_length(nullptr);
    if (!len) return std::unexpected(len.error());
    if (auto st = check_section_len(*len); !st) return std::unexpected(st.error());
    // Rounds up so that the bytes fit even when the length is no multiple of four: 10 bytes give
    // (10 + 3) / 4 = 3 floats, which is 12 bytes of room.
    std::vector<float> samples((*len + 3) / 4);
    auto got = fill(reinterpret_cast<char*>(samples.data()), *len);
    if (!got) return std::unexpected(got.error());
    if (*got < *len) return std::unexpected("failed to fill whole buffer");
    // Tested after the read, so the whole section has been consumed and the reader stands at the
    // next frame even when this one is refused.
    if (*len % 4 != 0) return std::unexpected("PCM section is not a whole number of f32s");
    return samples;
}

}  // namespace engine_supervisor::protocol
