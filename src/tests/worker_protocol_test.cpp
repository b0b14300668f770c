// The worker pipe's bytes: frames, the requests and responses with the
// records they carry, their JSON both ways, and the frame reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cost_of.h"
#include "engine_supervisor/protocol.h"
#include "platform/system/process.h"

using namespace engine_supervisor::protocol;
using taleverk::TimestampKind;

namespace {

std::string u32le(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Lays out a frame by hand: JSON length, JSON, PCM length, PCM, with both lengths in bytes. The
// second length is there even without samples, so the frame for "Ok" in quotes takes 4 + 4 + 4 =
// 12 bytes.
std::string frame(std::string_view json, std::string_view pcm = {}) {
    return u32le(static_cast<std::uint32_t>(json.size())) + std::string(json) +
           u32le(static_cast<std::uint32_t>(pcm.size())) + std::string(pcm);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(WorkerProtocol, RecordsAreWrittenWithEveryKeyInOrder) {
    // Compared as one string, so both the order of the keys and the presence of the unset ones,
    // written as null, are fixed here.
    EXPECT_EQ(request_json(request::Run{}),
              R"({"Run":{"options":{"task":"Transcribe","timestamps":"Auto","pnc":"Default","itn":"Default",)"
              R"("diarize":"Default","language":null,"target_language":null,"keep_special_tags":false,)"
              R"("spec_k_drafts":-1,"family":null,"vocabulary":[],"prompt":null,"prefix":null}}})");
    request::StreamBegin begin;
    // Starts at the stream key because the run options before it are covered by the check above.
    EXPECT_EQ(request_json(begin).substr(request_json(begin).find("\"stream\"")),
              R"("stream":{"commit_policy":"Auto","stable_prefix_agreement_n":0,"family":null}}})");

    taleverk::WhisperRunOptions w;
    // The four values test how floats are written: 0.2 in its short form without the digits a
    // float adds, 1.0 with its decimal, NaN as null because JSON has no such number, and 1e30 as a
    // large value that has to survive the way back.
    w.temperature = 0.2f;
    w.temperature_inc = 1.0f;
    w.logprob_thold = std::numeric_limits<float>::quiet_NaN();
    w.max_initial_timestamp = 1e30f;
    request::Run run;
    run.options.family = w;
    run.options.vocabulary = {"a\"b\\c", "tab\there", "\x01"};
    const std::string json = request_json(run);
    EXPECT_NE(json.find(R"("family":{"Whisper":{"initial_prompt":null,"condition_on_prev_tokens":null,)"
                        R"("temperature":0.2,"temperature_inc":1.0,"compression_ratio_thold":null,"logprob_thold":null,)"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("vocabulary":["a\"b\\c","tab\there","\u0001"])"), std::string::npos) << json;
    // Written floats read back to the same value; one that is not finite reads as absent.
    auto back = decode_request(json);
    ASSERT_TRUE(back) << back.error();
    const auto& got = std::get<taleverk::WhisperRunOptions>(*std::get<request::Run>(*back).options.family);
    EXPECT_EQ(got.temperature, 0.2f);
    EXPECT_EQ(got.max_initial_timestamp, 1e30f);
    EXPECT_FALSE(got.logprob_thold);
    EXPECT_EQ(std::get<request::Run>(*back).options.vocabulary, run.options.vocabulary);
}

TEST(WorkerProtocol, RequestFrames) {
    auto feed = encode_request(request::Feed{});
    ASSERT_TRUE(feed);
    EXPECT_EQ(*feed, frame("\"Feed\""));
    const float two[] = {1.0f, -0.5f};
    auto run = encode_request(request::Feed{}, two);
    ASSERT_TRUE(run);
    // The first ten bytes are the JSON length (4) and "Feed" with its quotes (6), so the PCM
    // section starts at offset 10. Two floats make eight bytes.
    EXPECT_EQ(run->substr(10), u32le(8) + std::string(reinterpret_cast<const char*>(two), 8));
    EXPECT_EQ(*encode_request(request::Run{}, {}), *encode_request(request::Run{}, std::span<const float>()));
    EXPECT_TRUE(encode_request(request::Run{})->ends_with(u32le(0)));

    EXPECT_TRUE(check_section_len(1073741824));
    // The limit itself, 2 to the power of 30, is still allowed; one byte more is refused.
    EXPECT_EQ(check_section_len(1073741825).error(), "frame section too large: 1073741825");
    // The encoder looks at the count before it touches a sample.
    const std::span<const float> over(reinterpret_cast<const float*>(two), 268435457);
    // The span claims 268435457 samples where just two exist, so touching the rest would read past
    // the array. At four bytes each they come to 1073741828, four above the section limit. At 16
    // kHz that is 279.6 minutes, shown rounded up to 280 for the audio and down to 279 for the
    // limit.
    EXPECT_EQ(encode_request(request::Run{}, over).error(),
              "failed to encode request: audio too long for one transcription: 280 minutes (limit 279 minutes)");
    // The byte C3 opens a two-byte UTF-8 character whose second byte is lacking. JSON text has to
    // be UTF-8, so such a path cannot be sent.
    EXPECT_EQ(encode_request(request::Load{"/m\xC3", taleverk::BackendRequest::Auto, {}}).error(),
              "failed to encode request: path contains invalid UTF-8 characters");
}

TEST(WorkerProtocol, DecodingRequests) {
    using taleverk::BackendRequest;
    struct Case {
        const char* json;
        // An empty value means that decoding has to fail with a message containing error_part.
        std::optional<Request> want;
        const char* error_part = "";
    };
    taleverk::RunOptions defaults;
    taleverk::RunOptions pnc_on;
    pnc_on.pnc = taleverk::Toggle::On;
    taleverk::WhisperRunOptions seed;
    // The largest 32-bit unsigned value, which must pass; the cases also try one more and -1,
    // which must not.
    seed.seed = 4294967295u;
    taleverk::RunOptions seeded;
    seeded.family = seed;
    // A record may also come as an array that fills its fields in order: ["Translate","Word"] sets
    // the task and the timestamps and leaves the rest at their defaults.
    taleverk::RunOptions positional;
    positional.task = taleverk::Task::Translate;
    positional.timestamps = TimestampKind::Word;
    taleverk::WhisperRunOptions one;
    one.temperature = 1.0f;
    taleverk::RunOptions temperature;
    temperature.family = one;
    taleverk::ParakeetBufferedStreamOptions chunk;
    chunk.chunk_ms = 560;
    taleverk::StreamOptions buffered;
    buffered.family = chunk;
    taleverk::RunOptions norwegian;
    norwegian.language = "bl\xC3\xA5";
    // The accepted cases show how loose the input may be: a variant without data as a string or
    // with null, a record as an object or an array, unknown keys skipped, left-out options at
    // their defaults, a whole number for a float. Refused are duplicate keys, names in the wrong
    // case, numbers out of range, a fraction for an integer, text after the value and broken
    // Unicode.
    const Case cases[] = {
        {R"("Feed")", request::Feed{}},
        {R"({"Feed":null})", request::Feed{}},
        {" \"StreamReset\" \n", request::StreamReset{}},
        {R"("Load")", std::nullopt, "invalid type: unit variant"},
        {R"("Nope")", std::nullopt,
         "unknown variant `Nope`, expected one of `Hello`, `Load`, `Run`, `StreamBegin`, `Feed`, `Finalize`, "
         "`StreamReset`"},
        {R"({"Hello":{}})", std::nullopt, "missing field `list_devices`"},
        {R"({"Hello":{"list_devices":true,"x":[1,2]}})", request::Hello{true}},
        {R"({"Hello":{"list_devices":true,"list_devices":false}})", std::nullopt, "duplicate field `list_devices`"},
        {R"({"Hello":[true]})", request::Hello{true}},
        {R"({"Hello":[]})", std::nullopt, "invalid length 0, expected struct variant Request::Hello with 1 element"},
        {R"({"Hello":{"list_devices":1}})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {R"({"Load":{"path":"/m","backend":"Metal","device":{"Index":0}}})",
         request::Load{"/m", BackendRequest::Metal, DeviceChoice::by_index(0)}},
        {R"({"Load":{"path":"/m","backend":{"Cuda":null},"device":{"Key":"[\"k\"]"}}})",
         request::Load{"/m", BackendRequest::Cuda, DeviceChoice::by_key("[\"k\"]")}},
        {R"({"Load":{"path":"/m","backend":"Auto","device":{"Auto":null}}})", request::Load{"/m", {}, {}}},
        {R"({"Load":{"path":"/m","backend":"Auto","device":{"Index":-1}}})", std::nullopt, "invalid value: integer `-1`"},
        {R"({"Load":{"path":"/m","backend":"Auto","device":"Key"}})", std::nullopt, "invalid type"},
        {R"({"Load":{"path":"/m","backend":"metal","device":"Auto"}})", std::nullopt, "unknown variant `metal`"},
        {R"({"Load":{"path":7,"backend":"Auto","device":"Auto"}})", std::nullopt, "invalid type: integer `7`"},
        {R"({"Run":{"options":{}}})", request::Run{defaults}},
        {R"({"Run":{"options":{"pnc":{"On":null}}}})", request::Run{pnc_on}},
        {R"({"Run":{"options":{"pnc":"on"}}})", std::nullopt, "unknown variant `on`, expected one of `Default`, `Off`, `On`"},
        {R"({"Run":{"options":{"family":{"Whisper":{"seed":4294967295}}}}})", request::Run{seeded}},
        {R"({"Run":{"options":{"family":{"Whisper":{"seed":4294967296}}}}})", std::nullopt, "expected u32"},
        {R"({"Run":{"options":{"family":{"Whisper":{"seed":-1}}}}})", std::nullopt, "expected u32"},
        {R"({"Run":{"options":{"spec_k_drafts":2147483648}}})", std::nullopt, "expected i32"},
        {R"({"Run":{"options":{"spec_k_drafts":1.5}}})", std::nullopt, "invalid type: floating point `1.5`, expected i32"},
        {R"({"Run":{"options":{"family":{"Whisper":{"temperature":1}}}}})", request::Run{temperature}},
        {R"({"Run":{"options":["Translate","Word"]}})", request::Run{positional}},
        {R"({"Run":{"options":{"family":"Whisper"}}})", std::nullopt, "invalid type"},
        {R"({"Run":{"options":{"family":{"Other":{}}}}})", std::nullopt, "unknown variant `Other`, expected `Whisper`"},
        {R"({"Run":{"options":{"vocabulary":null}}})", std::nullopt, "invalid type: null, expected a sequence"},
        {R"({"Run":{"options":{"keep_special_tags":1}}})", std::nullopt, "expected a boolean"},
        {R"({"StreamBegin":{"run":{},"stream":{"family":{"ParakeetBuffered":{"chunk_ms":560}}}}})",
         request::StreamBegin{defaults, buffered}},
        {R"({"Finalize":{"want_language":false}})", request::Finalize{false}},
        {R"("Feed" x)", std::nullopt, "trailing characters"},
        {R"({"Feed":null,"Hello":{}})", std::nullopt, "map with a single key"},
        {R"({"Run":{"options":{"language":"\ud800"}}})", std::nullopt, "lone leading surrogate"},
        {"{\"Run\":{\"options\":{\"language\":\"\xC3\"}}}", std::nullopt, "invalid unicode code point"},
        {R"({"Run":{"options":{"language":"bl\u00e5"}}})", request::Run{norwegian}},
    };
    for (const auto& c : cases) {
        auto got = decode_request(c.json);
        if (c.want) {
            ASSERT_TRUE(got) << c.json << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.json;
        } else {
            ASSERT_FALSE(got) << c.json;
            EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.json << ": " << got.error();
            // Checked for each refused case, so an error without its position in the input would
            // fail here.
            EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos) << got.error();
        }
    }
    // Nesting: 128 levels are read (and skipped), 129 are refused.
    EXPECT_TRUE(decode_request(R"({"Hello":{"list_devices":true,"x":)" + nested(126) + "}}"));
    // The two objects around the arrays count as levels too: 126 arrays make 128, and 127 make the
    // 129 that is one too many.
    EXPECT_NE(decode_request(R"({"Hello":{"list_devices":true,"x":)" + nested(127) + "}}")
                  .error()
                  .find("recursion limit exceeded"),
              std::string::npos);
}

// Deep and wide frames from the pipe cost time and memory linear in their
// size, the deep ones refused at the nesting limit.
TEST(WorkerProtocol, DeepAndWideFramesCostLinearTimeAndMemory) {
    std::string wide = R"({"Hello":{"list_devices":true,"x":[)";
    // Each round adds 12 bytes, about 2.4 MB in the end. The closing 0 follows the last comma,
    // which keeps the array valid, and the unknown key x means that the whole value has to be
    // skipped.
    for (int i = 0; i < 200000; ++i) wide += "{\"k\":[1,2]},";
    wide += "0]}}";
    std::string deep_objects = R"({"Hello":{"list_devices":true,"x":)";
    // The objects are left open on purpose. The expected error is the nesting limit and not an
    // unexpected end, which shows that the decoder gives up on the way down and does not read to
    // the end first.
    for (int i = 0; i < 100000; ++i) deep_objects += R"({"a":)";
    struct Case {
        const char* name;
        std::string json;
        bool response;
        const char* error;  // nullptr: decoded
    } cases[] = {
        {"a request with arrays 100,000 deep", R"({"Hello":{"list_devices":true,"x":)" + nested(100000) + "}}", false,
         "recursion limit exceeded"},
        {"a request with open objects 100,000 deep", deep_objects, false, "recursion limit exceeded"},
        {"a response 100,000 deep", R"({"Hello":{"x":)" + nested(100000) + "}}", true, "recursion limit exceeded"},
        {"a request with 200,000 values to skip", wide, false, nullptr},
    };
    for (const auto& c : cases) {
        // Filled inside the measured call and looked at after it, so the cost covers the decoding
        // and not the checks.
        std::optional<std::string> error;
        const auto cost = test::cost_of([&] {
            if (c.response) {
                if (auto r = decode_response(c.json); !r) error = r.error();
            } else if (auto r = decode_request(c.json); !r) {
                error = r.error();
            }
        });
        // Loose bounds, meant to tell linear growth from worse and not to time the decoder: three
        // seconds and 64 MiB for inputs of at most a few megabytes.
        EXPECT_LT(cost.took, std::chrono::milliseconds(3000)) << c.name;
        EXPECT_LT(cost.memory_kb, 64u * 1024) << c.name;
        if (!c.error) {
            EXPECT_FALSE(error) << c.name << ": " << *error;
            continue;
        }
        ASSERT_TRUE(error) << c.name;
        EXPECT_NE(error->find(c.error), std::string::npos) << c.name << ": " << *error;
    }
}

taleverk::Transcript sample_transcript() {
    taleverk::Transcript t;
    t.text = "hei verden";
    t.raw_text = "<|0.00|> hei verden";
    t.language = "no";
    t.timestamp_kind = TimestampKind::Segment;
    t.segments = {{0, 5000, 0, 2, 0, 2, "hei verden", 1}};
    t.words = {{0, 2000, 0, 0, 1, "hei"}, {2000, 5000, 0, 1, 1, "verden"}};
    // The second token and the speaker segment have NaN as their probability, so that an unknown
    // probability takes part in the round trip as well.
    t.tokens = {{300, 0.75f, 0, 2000, 0, 0, " hei"}, {301, std::numeric_limits<float>::quiet_NaN(), 2000, 5000, 0, 1, " verden"}};
    t.speaker_segments = {{0, 5000, 1, std::numeric_limits<float>::quiet_NaN()}};
    t.timings = {12.5f, 1.0f, 2.25f, 0.1f};
    return t;
}

LoadedInfo sample_loaded() {
    LoadedInfo l;
    l.arch = "whisper";
    l.variant = "base";
    l.backend = "CPU";
    l.device = "fake processor";
    l.capabilities.native_sample_rate = 16000;
    l.capabilities.languages = {"en", "no"};
    l.capabilities.max_timestamp_kind = TimestampKind::Segment;
    l.capabilities.max_audio_ms = 30000;
    l.supports_vocabulary = true;
    return l;
}

TEST(WorkerProtocol, ResponsesTravelBothWays) {
    taleverk::Device dev;
    dev.index = 2;
    dev.name = "a\"b";
    dev.backend = "vulkan";
    dev.device_type = DeviceType::Gpu;
    dev.memory_total = 1 << 30;
    const DeviceInfo info = DeviceInfo::from_device(dev);
    EXPECT_EQ(info.key, R"(["vulkan","name","a\"b"])");
    dev.device_id = "0000:03:00.0";
    // The key is built from the backend and the device id if there is one, and from the name
    // otherwise. A device with an id therefore keeps its key when its name changes.
    EXPECT_EQ(DeviceInfo::from_device(dev).key, R"(["vulkan","id","0000:03:00.0"])");
    // The key is itself JSON text stored in a JSON string, so it is escaped twice: the quote in
    // the name becomes \" inside the key and \\\" in the message.
    EXPECT_EQ(response_json(response::Hello{std::vector{info}}),
              R"({"Hello":{"devices":[{"name":"a\"b","description":"","kind":"vulkan","device_type":"Gpu",)"
              R"("device_id":null,"memory_total":1073741824,"index":2,"key":"[\"vulkan\",\"name\",\"a\\\"b\"]"}]}})");

    // Most kinds appear both with empty or default content and with filled records, so optional
    // parts go through the round trip absent as well as present.
    const Response all[] = {
        response::Hello{},
        response::Hello{std::vector{info, DeviceInfo::from_device(dev)}},
        response::Loaded{sample_loaded()},
        response::Transcript{sample_transcript()},
        response::Transcript{},
        response::Fed{{true, false, 3, 5000, 3000, 1500, true, false}, StreamText{"hei ver", "hei", "ver"}},
        response::Fed{},
        response::Finalized{{true, true, 4, 5000, 5000, 0, true, true}, StreamText{"hei verden", "hei verden", ""}, "no"},
        response::Ok{},
        response::Error{"no model loaded"},
        response::Partial{"output truncated before end-of-stream: run: ...", sample_transcript()},
    };
    for (const Response& r : all) {
        const std::string json = response_json(r);
        auto back = decode_response(json);
        ASSERT_TRUE(back) << json << ": " << back.error();
        // Ordinary comparison finds NaN unequal to itself, so with the NaN probabilities of the
        // sample this holds only if the records' own equality counts two of them as the same.
        EXPECT_EQ(*back, r) << json;
    }
    EXPECT_EQ(response_json(response::Hello{}), R"({"Hello":{"devices":null}})");
    EXPECT_EQ(response_json(response::Fed{}).substr(0, 16), R"({"Fed":{"update")");
    // Absent values are written as null and not left out. The decoder insists on some of these
    // keys, text among them, so leaving them out would break the round trip.
    EXPECT_TRUE(response_json(response::Fed{}).ends_with(R"("text":null}})"));
    EXPECT_TRUE(response_json(response::Finalized{}).ends_with(R"("language":null}})"));
    EXPECT_EQ(response_json(response::Ok{}), R"("Ok")");
}

TEST(WorkerProtocol, DecodingResponses) {
    struct Case {
        std::string json;
        const char* error_part;  // empty: must decode
    };
    const std::string loaded = response_json(response::Loaded{sample_loaded()});
    std::string no_max = loaded;
    // Cuts one field out of an otherwise complete message, so the error can come from nothing
    // else. If the text were not found, erase would throw and the test would fail at once.
    no_max.erase(no_max.find(",\"max_audio_ms\":30000"), std::strlen(",\"max_audio_ms\":30000"));
    // Responses are stricter in places than requests. Null is refused for timings and for texts,
    // and the keys update, text and max_audio_ms must be there, while a Hello may leave out its
    // device list. An array for a device or a variant needs its full number of elements.
    const Case cases[] = {
        {R"({"Ok":null})", ""},
        {R"({"Ok":{}})", "invalid type: map, expected unit variant"},
        {R"("Error")", "invalid type: unit variant"},
        {R"({"Error":{}})", "invalid type: map, expected a string"},
        {R"({"Hello":{}})", ""},
        {R"({"Fed":{"text":null}})", "missing field `update`"},
        {R"({"Fed":[]})", "invalid length 0, expected struct variant Response::Fed with 2 elements"},
        {R"({"Finalized":[{}]})", "invalid length 1, expected struct variant Response::Finalized with 3 elements"},
        {R"({"Finalized":{"update":{}}})", "missing field `text`"},
        {R"({"Transcript":{"timings":{"load_ms":null}}})", "invalid type: null, expected f32"},
        {R"({"Transcript":{"segments":[{"text":null}]}})", "invalid type: null, expected a string"},
        {R"({"Fed":{"update":{"revision":2147483648},"text":null}})", "expected i32"},
        {R"({"Hello":{"devices":[["n","d","cpu","Cpu",null,0,0]]}})",
         "invalid length 7, expected struct DeviceInfo with 8 elements"},
        {R"({"Hello":{"devices":[{"name":"n","description":"","kind":"cpu","device_type":"Cpu","memory_total":0}]}})",
         "missing field `key`"},
        {R"({"Hello":{"devices":[{"name":"n","description":"","kind":"cpu","device_type":"gpu","memory_total":0,"key":"k"}]}})",
         "unknown variant `gpu`, expected one of `Cpu`, `Gpu`, `Igpu`, `Accel`, `Unknown`"},
        {R"({"Hello":{"devices":[{"name":"n","description":"","kind":"cpu","device_type":"Gpu","memory_total":0,"index":-1,"key":"k"}]}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"Loaded":{"arch":"whisper"}})", "missing field"},
        {no_max, "missing field `max_audio_ms`"},
        {R"("Ok" ,)", "trailing characters"},
        {R"({"Partial":{"error":"e"}})", "missing field `transcript`"},
    };
    for (const auto& c : cases) {
        auto got = decode_response(c.json);
        if (*c.error_part == '\0') {
            EXPECT_TRUE(got) << c.json << ": " << got.error();
        } else {
            ASSERT_FALSE(got) << c.json;
            EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.json << ": " << got.error();
        }
    }

    // Lenient records take defaults; unknown probabilities read as NaN.
    auto t = decode_response(
        R"({"Transcript":{"segments":[[100,2500]],"tokens":[{"id":4}],"speaker_segments":[{"p":null}],"timings":{"load_ms":12},"extra":[{"x":1}]}})");
    ASSERT_TRUE(t) << t.error();
    const auto& tr = std::get<response::Transcript>(*t).transcript;
    // The array gave just the two times, 100 and 2500; the fields after them take their defaults.
    EXPECT_EQ(tr.segments.at(0), (taleverk::Segment{100, 2500, 0, 0, 0, 0, "", 0}));
    // The token has no p at all and the speaker segment has null for it; both read as NaN, so
    // neither can be mistaken for a probability of zero.
    EXPECT_TRUE(std::isnan(tr.tokens.at(0).p));
    EXPECT_TRUE(std::isnan(tr.speaker_segments.at(0).p));
    EXPECT_EQ(tr.timings.load_ms, 12.0f);
    EXPECT_EQ(tr.timestamp_kind, TimestampKind::Auto);
    EXPECT_FALSE(tr.language);

    auto d = decode_response(
        R"({"Hello":{"devices":[{"name":"n","description":"","kind":"cpu","device_type":"Cpu","memory_total":0,"key":"k"}]}})");
    ASSERT_TRUE(d) << d.error();
    const DeviceInfo& di = std::get<response::Hello>(*d).devices->at(0);
    // The device id and the index may be left out, unlike the key, whose absence is an error in
    // the table above.
    EXPECT_FALSE(di.device_id);
    EXPECT_FALSE(di.index);
}

TEST(WorkerProtocol, DebugTextShowsSizesNotWords) {
    const std::string shown = debug_text(response::Transcript{sample_transcript()});
    // The text of the sample, "hei verden", is ten bytes long. Its size is shown while its words
    // stay out, so debug output does not give away what was said.
    EXPECT_EQ(shown.find("hei"), std::string::npos) << shown;
    EXPECT_NE(shown.find("text: 10 bytes"), std::string::npos) << shown;
    EXPECT_NE(shown.find("segments: 1"), std::string::npos) << shown;
    EXPECT_EQ(debug_text(response::Ok{}), "Ok");
    EXPECT_EQ(debug_text(response::Hello{}), "Hello { devices: None }");
    EXPECT_EQ(debug_text(response::Fed{{}, StreamText{"hemmelig", "", ""}}).find("hemmelig"), std::string::npos);
}

// Writes bytes into a pipe from another thread and reads them back as frames.
struct PipeFrames {
    explicit PipeFrames(std::string bytes) {
        auto p = platform::system::make_pipe();
        read_end = std::move(p->first);
        // Written from a thread of its own because a pipe holds a limited amount: with more bytes
        // than that, a write before the first read would block for good. The write end goes with
        // the thread's function and closes when that is done, which gives the reader its end of
        // input.
        writer = std::thread([w = std::move(p->second), bytes = std::move(bytes)]() mutable {
            (void)platform::system::write_all(w.get(), bytes.data(), bytes.size());
        });
        reader.emplace(read_end.get());
    }
    // The read end is still open during the join, since members are destroyed after this body.
    // Bytes a test leaves unread must therefore fit into the pipe, or the writer would block and
    // the join with it.
    ~PipeFrames() { writer.join(); }
    platform::system::Fd read_end;
    std::thread writer;
    std::optional<FrameReader> reader;
};

TEST(WorkerProtocol, ReadingFrames) {
    {
        PipeFrames f("");
        auto end = f.reader->read_json_section();
        // The result has two layers: the outer one tells whether reading went well, the inner one
        // whether there was a frame. An end of input right before a frame is a success without a
        // frame.
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end) << "an end between frames is the end of the conversation";
    }
    const std::string eight(8, '\0');
    // An end of input is harmless just between frames. Within a length, within the JSON or between
    // the JSON and the PCM length it is an error, and the cases try each of these places. The
    // oversized length is refused with no bytes behind it, so it is judged before the content is
    // read.
    struct Case {
        std::string bytes;
        const char* error;  // empty: two good frames
    } cases[] = {
        {frame("\"Ok\"") + frame("\"Ok\"", eight), ""},
        {std::string("\x02\x00", 2), "failed to fill whole buffer"},
        {u32le(1073741825), "frame section too large: 1073741825"},
        {frame("\"Ok\"", "123456"), "PCM section is not a whole number of f32s"},
        {u32le(4) + "\"Ok\"", "failed to fill whole buffer"},
        {u32le(10) + "\"Ok\"", "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        PipeFrames f(c.bytes);
        std::string error;
        int frames = 0;
        // Reads on until an error or the end between frames. A frame counts once both of its
        // sections have been read, in that order.
        while (error.empty()) {
            auto json = f.reader->read_json_section();
            if (!json) error = json.error();
            else if (!*json) break;
            else {
                auto pcm = f.reader->read_pcm_section();
                if (!pcm) error = pcm.error();
                else ++frames;
            }
        }
        EXPECT_EQ(error, c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(frames, 2);
        }
    }
    // A section larger than the read buffer arrives whole.
    std::vector<float> many(50000);
    // Whole numbers up to 49,999 are exact in a float and all different, so a lost, repeated or
    // shifted piece would show. The samples take 200,000 bytes, which have to be put together from
    // several reads.
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i);
    PipeFrames big(*encode_request(request::Feed{}, many));
    ASSERT_EQ(big.reader->read_json_section()->value(), "\"Feed\"");
    EXPECT_EQ(*big.reader->read_pcm_section(), many);
}

TEST(WorkerProtocol, OkIsTwelveBytesAndAGoneReaderIsAnError) {
    // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test
    // program before the write could return its error.
    platform::system::ignore_sigpipe();
    auto p = platform::system::make_pipe();
    ASSERT_TRUE(write_response(p->second.get(), response::Ok{}));
    char buf[32];
    // The buffer has room for 32 bytes, so a count of exactly 12 also shows that nothing follows
    // the frame.
    ASSERT_EQ(::read(p->first.get(), buf, sizeof buf), 12);
    EXPECT_EQ(std::string(buf, 12), u32le(4) + "\"Ok\"" + u32le(0));
    // This was the one read end of the pipe, so the next write fails with EPIPE, which is error 32
    // on Linux.
    p->first.reset();
    auto gone = write_response(p->second.get(), response::Ok{});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Broken pipe (os error 32)");
}

}  // namespace
