// The capture engine's parts on their own: the sample transport, the error
// texts and classification, and the host backend's device list.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/audio/scripted_host.h"
#include "recorder/backend/backend.h"
#include "recorder/capture/errors.h"
#include "recorder/capture/transport.h"

namespace {

namespace cap = orvik_recorder::capture;
using cap::BackendErrorClass;
using cap::RecorderErrorKind;
using cap::RecorderSampleType;
using platform::audio::DeviceError;
using platform::audio::DeviceErrorKind;

// A producer over a ring of `capacity` samples, and what it wrote.
struct Transport {
    // Members are built in declaration order, so `ring` and `shared` must stay declared before
    // `consumer` and `producer`, whose initialisers use them. `.first` keeps the sending half of
    // the channel and lets the receiving half go, so these tests look at samples and counters, not
    // at messages.
    Transport(cap::ChannelSelection sel, std::uint16_t channels, std::size_t capacity)
        : ring(std::make_shared<cap::AudioRing>(capacity)),
          shared(std::make_shared<cap::SharedEngine>(platform::make_channel<cap::DeviceThreadMessage>().first)),
          consumer(ring),
          producer(sel, cap::RingProducer(ring), shared, channels) {}
    // `v.size()` counts samples over all channels, not frames or bytes: two values on a stereo
    // transport make one frame. The caller picks T to fit the format in `t`, with 32-bit integers
    // for the 24-bit ones. The slice points into `v`, which is gone once this returns.
    template <class T>
    void push(RecorderSampleType t, std::vector<T> v) {
        producer.push(cap::SampleSlice{t, v.data(), v.size()});
    }
    // Drains the ring. Readable samples can wrap around its end, so they come in two pieces, and
    // `b` may be empty. They are copied before the commit, because the commit gives their slots
    // back to the producer.
    std::vector<float> take() {
        const std::size_t n = consumer.readable();
        auto [a, b] = consumer.region(n);
        std::vector<float> out(a.begin(), a.end());
        out.insert(out.end(), b.begin(), b.end());
        consumer.commit(n);
        return out;
    }
    std::shared_ptr<cap::AudioRing> ring;
    std::shared_ptr<cap::SharedEngine> shared;
    cap::RingConsumer consumer;
    cap::AudioProducer producer;
};

// Each case pushes one stereo frame, with values picked so that the result can be compared without
// a tolerance. Signed integers are divided by half their range, and unsigned ones lose their
// midpoint first: I16 16384 / 32768 = 0.5, U8 (0 - 128) / 128 = -1.
TEST(SampleTransport, ConvertsEveryFormatAndAppliesTheSelection) {
    struct Case {
        const char* what;
        std::function<void(Transport&)> push;
        cap::ChannelSelection sel;
        std::vector<float> want;
    };
    // The first three cases send one frame through three selections: the average is (0.5 - 1.0) /
    // 2 = -0.25, `all` keeps both samples, and single(1) takes the second channel, as indexes
    // start at 0. The 24-bit formats fill the low bits of a 32-bit word, so the sign is bit 23:
    // 0x00C00000 means -0x400000, and divided by 0x800000 that is -0.5. The F64 value -2.0 comes
    // out as it is, not clamped to -1.
    const Case cases[] = {
        {"i16 average", [](Transport& t) { t.push<std::int16_t>(RecorderSampleType::I16, {16384, -32768}); },
         cap::ChannelSelection::average(), {-0.25f}},
        {"i16 all", [](Transport& t) { t.push<std::int16_t>(RecorderSampleType::I16, {16384, -32768}); },
         cap::ChannelSelection::all(), {0.5f, -1.0f}},
        {"i16 one", [](Transport& t) { t.push<std::int16_t>(RecorderSampleType::I16, {16384, -32768}); },
         cap::ChannelSelection::single(1), {-1.0f}},
        {"u8", [](Transport& t) { t.push<std::uint8_t>(RecorderSampleType::U8, {128, 0}); }, cap::ChannelSelection::all(),
         {0.0f, -1.0f}},
        {"i8", [](Transport& t) { t.push<std::int8_t>(RecorderSampleType::I8, {-128, 64}); }, cap::ChannelSelection::all(),
         {-1.0f, 0.5f}},
        {"u16", [](Transport& t) { t.push<std::uint16_t>(RecorderSampleType::U16, {32768, 49152}); },
         cap::ChannelSelection::all(), {0.0f, 0.5f}},
        {"i24 in 32 bits",
         [](Transport& t) { t.push<std::int32_t>(RecorderSampleType::I24, {0x00C00000, 0x00400000}); },
         cap::ChannelSelection::all(), {-0.5f, 0.5f}},
        {"u24 in 32 bits",
         [](Transport& t) { t.push<std::uint32_t>(RecorderSampleType::U24, {0x00800000, 0x00C00000}); },
         cap::ChannelSelection::all(), {0.0f, 0.5f}},
        {"i32", [](Transport& t) { t.push<std::int32_t>(RecorderSampleType::I32, {INT32_MIN, 1 << 30}); },
         cap::ChannelSelection::all(), {-1.0f, 0.5f}},
        {"u32", [](Transport& t) { t.push<std::uint32_t>(RecorderSampleType::U32, {0x80000000u, 0xC0000000u}); },
         cap::ChannelSelection::all(), {0.0f, 0.5f}},
        {"i64", [](Transport& t) { t.push<std::int64_t>(RecorderSampleType::I64, {INT64_MIN, std::int64_t{1} << 62}); },
         cap::ChannelSelection::all(), {-1.0f, 0.5f}},
        {"u64",
         [](Transport& t) {
             // 3 << 62 sets the two top bits: (3 * 2^62 - 2^63) / 2^63 = 0.5. The shifted values
             // have to be 64 bits wide already, as a plain int would be too narrow for the shift.
             t.push<std::uint64_t>(RecorderSampleType::U64, {std::uint64_t{1} << 63, (std::uint64_t{3} << 62)});
         },
         cap::ChannelSelection::all(), {0.0f, 0.5f}},
        {"f32", [](Transport& t) { t.push<float>(RecorderSampleType::F32, {0.125f, -0.75f}); }, cap::ChannelSelection::all(),
         {0.125f, -0.75f}},
        {"f64", [](Transport& t) { t.push<double>(RecorderSampleType::F64, {0.1, -2.0}); }, cap::ChannelSelection::all(),
         {0.1f, -2.0f}},
    };
    for (const Case& c : cases) {
        // A fresh transport per case keeps samples from carrying over, and 64 slots leave ample
        // room for one frame.
        Transport t(c.sel, 2, 64);
        c.push(t);
        EXPECT_EQ(t.take(), c.want) << c.what;
    }
}

TEST(SampleTransport, CountsCallbacksFramesAndDrops) {
    {
        Transport t(cap::ChannelSelection::all(), 2, 64);
        // The third sample is neither written nor kept for later. If it were kept, the single
        // sample pushed below would complete a frame and count as a second callback.
        t.push<std::int16_t>(RecorderSampleType::I16, {1, 2, 3});  // a frame and a half
        EXPECT_EQ(t.shared->callbacks.value.load(), 1u);
        EXPECT_EQ(t.take().size(), 2u);
        t.push<std::int16_t>(RecorderSampleType::I16, {1});  // less than a frame
        EXPECT_EQ(t.shared->callbacks.value.load(), 1u);
    }
    {
        // 100 free slots, every channel of 80 stereo frames: 50 fit.
        Transport t(cap::ChannelSelection::all(), 2, 100);
        // Drops are counted in frames, not samples: 80 - 50 = 30. The part of the block that fits
        // is still written.
        t.push<std::int16_t>(RecorderSampleType::I16, std::vector<std::int16_t>(160, 7));
        EXPECT_EQ(t.take().size(), 100u);
        EXPECT_EQ(t.shared->dropped_frames.value.load(), 30u);
    }
    {
        // After the pause request one block is written and acknowledged; then nothing.
        Transport t(cap::ChannelSelection::average(), 2, 64);
        // Averaging makes one sample of each stereo frame, so the first push leaves 2. The second
        // would make 100, more than the 62 free slots, so a drop count of zero shows that the
        // block was discarded because of the pause and not counted as an overflow. The callback
        // counter still rises to 2.
        t.shared->pause_request = 1;
        t.push<std::int16_t>(RecorderSampleType::I16, {100, 100, 200, 200});
        EXPECT_EQ(t.shared->pause_ack.load(), 1);
        t.push<std::int16_t>(RecorderSampleType::I16, std::vector<std::int16_t>(200, 1));
        EXPECT_EQ(t.take().size(), 2u);
        EXPECT_EQ(t.shared->dropped_frames.value.load(), 0u);
        EXPECT_EQ(t.shared->callbacks.value.load(), 2u);
    }
    {
        // Overruns are counted only once audio has flowed; real-time refusals never.
        auto [tx, rx] = platform::make_channel<cap::DeviceThreadMessage>();
        auto shared = std::make_shared<cap::SharedEngine>(tx);
        // The forwarder acts on the class of the error: Xrun goes to a counter, RealtimeDenied to
        // neither counter nor channel, and Unavailable into the channel as a StreamError message.
        // It is called directly, without a stream, so each result can be read right after the
        // call.
        cap::StreamErrorForwarder fwd(tx, shared);
        fwd({"A buffer overrun or underrun occurred", BackendErrorClass::Xrun});
        EXPECT_EQ(shared->platform_overruns.value.load(), 0u);
        // Takes the place of a first delivered block. With `callbacks` at 0 the overrun above was
        // ignored; now the same error is counted.
        shared->callbacks.value = 1;
        fwd({"A buffer overrun or underrun occurred", BackendErrorClass::Xrun});
        fwd({"Real-time scheduling was refused for the audio thread", BackendErrorClass::RealtimeDenied});
        EXPECT_EQ(shared->platform_overruns.value.load(), 1u);
        // Has to come before the Unavailable error is sent: it shows that the overruns and the
        // refusal queued nothing, so the next message can only be the disconnect.
        EXPECT_FALSE(rx.try_recv());
        fwd({"Device disconnected", BackendErrorClass::Unavailable});
        auto m = rx.try_recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind, cap::DeviceThreadMessage::Kind::StreamError);
        EXPECT_EQ(m->error.message, "Device disconnected");
    }
}

// The text is a sentence for the kind, then the detail after a colon if there is one. Not every
// kind uses the device: SinkStalled is given one and does not name it.
TEST(CaptureErrors, DisplayTheirKindDeviceTimeAndDetail) {
    orvik_recorder::InputDevice mic;
    mic.name = "USB Mic";
    mic.backend = "PulseAudio";
    struct Case {
        cap::CaptureError e;
        std::string text;
    };
    // Builds an error with chosen optional parts. A null `t` leaves it without a stream time, and
    // a null `detail` leaves off the colon and what follows it.
    auto make = [&](RecorderErrorKind k, bool device, std::optional<std::chrono::nanoseconds> t,
                    std::optional<std::string> detail) {
        cap::CaptureError e = cap::CaptureError::of(k, std::move(detail));
        if (device) e.device = mic;
        e.since_start = t;
        return e;
    };
    // 2460 ms are shown as 2.5 s, rounded to one decimal. The last case goes through `message`
    // before display; the advice then stands in front of the old detail and does not replace it.
    const Case cases[] = {
        {make(RecorderErrorKind::NoAudio, false, std::nullopt, std::nullopt), "the input device never delivered audio"},
        {make(RecorderErrorKind::SinkStalled, true, std::nullopt, std::nullopt), "the sink stopped returning"},
        {make(RecorderErrorKind::Backend, true, std::nullopt, std::nullopt), "USB Mic (PulseAudio) reported an error"},
        {make(RecorderErrorKind::DeviceBusy, true, std::nullopt, std::nullopt),
         "USB Mic (PulseAudio) is in use by another application"},
        {make(RecorderErrorKind::DeviceLost, true, std::chrono::milliseconds(2460), "Device disconnected"),
         "USB Mic (PulseAudio) disconnected 2.5 s into the stream: Device disconnected"},
        {cap::CaptureError::message(make(RecorderErrorKind::PermissionDenied, false, std::nullopt, "old")),
         "microphone access was denied: " + std::string(cap::kPermissionAdvice) + ": old"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

// The class starts from the kind of the device error, but known phrases in the text win: an Xrun
// that says "no input device found" becomes Unavailable. A context, when given, is put before the
// message with a colon.
TEST(CaptureErrors, ClassifyDeviceLayerErrors) {
    struct Case {
        DeviceError e;
        std::optional<std::string_view> context;
        BackendErrorClass cls;
        std::string message;
    };
    // A bare error gets the standard text of its kind. RealtimeDenied shows that text even with a
    // detail, here "x", while StreamInvalidated keeps its detail. OS codes are matched by their 32
    // bits: -2147023728 + 2^32 = 0x80070490. The explanation of that code follows the message,
    // whereas the one of 0x8889000a replaces it, and the earlier "OS Error 42" is not taken for
    // the code. Code 5 gets no explanation, so its text stays as it was.
    const Case cases[] = {
        {DeviceError::of(DeviceErrorKind::PermissionDenied, "no"), "Failed to build input stream", BackendErrorClass::Denied,
         "Failed to build input stream: no"},
        {DeviceError::of(DeviceErrorKind::Xrun, "no input device found"), "Failed to start microphone stream",
         BackendErrorClass::Unavailable, "Failed to start microphone stream: no input device found"},
        {DeviceError::of(DeviceErrorKind::Other, "PulseAudio: reading: No such entity"), "Failed to fetch preferred config",
         BackendErrorClass::Unavailable, "Failed to fetch preferred config: PulseAudio: reading: No such entity"},
        {DeviceError::of(DeviceErrorKind::Other, "Permission Denied by policy"), std::nullopt, BackendErrorClass::Denied,
         "Permission Denied by policy"},
        {DeviceError::bare(DeviceErrorKind::Xrun), std::nullopt, BackendErrorClass::Xrun,
         "A buffer overrun or underrun occurred"},
        {DeviceError::of(DeviceErrorKind::RealtimeDenied, "x"), std::nullopt, BackendErrorClass::RealtimeDenied,
         "Real-time scheduling was refused for the audio thread"},
        {DeviceError::of(DeviceErrorKind::StreamInvalidated, "Device sample rate changed"), std::nullopt,
         BackendErrorClass::Invalidated, "Device sample rate changed"},
        {DeviceError::bare(DeviceErrorKind::DeviceBusy), std::nullopt, BackendErrorClass::Busy,
         "The requested device is temporarily busy. Another application or stream may be using it."},
        {DeviceError::of(DeviceErrorKind::BackendError, "gone (os error -2147023728)"), std::nullopt,
         BackendErrorClass::Invalidated,
         "gone (os error -2147023728): the audio endpoint is gone (the Windows Audio service restarted?) "
         "(ERROR_NOT_FOUND, 0x80070490)"},
        {DeviceError::of(DeviceErrorKind::DeviceBusy, "OS Error 42 FormatMessageW() said (os error -2004287478)"),
         std::nullopt, BackendErrorClass::Busy,
         "another application has exclusive use of the device (AUDCLNT_E_DEVICE_IN_USE, 0x8889000a)"},
        {DeviceError::of(DeviceErrorKind::Other, "odd (os error 5)"), std::nullopt, BackendErrorClass::Other,
         "odd (os error 5)"},
    };
    for (const Case& c : cases) {
        // The backend name is the same for all cases, so the Windows codes are explained under
        // "pulseaudio" too.
        const auto b = cap::backend_error_from(c.e, c.context, "pulseaudio");
        EXPECT_EQ(b.cls, c.cls) << c.message;
        EXPECT_EQ(b.message, c.message);
    }
    // While opening, Denied becomes PermissionDenied with the advice in front of the backend's
    // message, and Invalidated becomes a plain Backend error.
    const auto denied = cap::open_time_error({"Failed to build input stream: no", BackendErrorClass::Denied}, std::nullopt);
    EXPECT_EQ(denied.kind, RecorderErrorKind::PermissionDenied);
    EXPECT_EQ(denied.detail.value_or(""), std::string(cap::kPermissionAdvice) + ": Failed to build input stream: no");
    EXPECT_EQ(cap::open_time_error({"x", BackendErrorClass::Invalidated}, std::nullopt).kind, RecorderErrorKind::Backend);
}

// The host backend lists inputs with stable identities, counts namesakes,
// marks the default and monitors, and builds a record for a default input
// the list does not show.
TEST(HostBackend, ListsInputDevices) {
    using platform::audio::ScriptedDevice;
    auto dev = &ScriptedDevice::named;
    platform::audio::Script s;
    s.devices = {dev("a", "Twin", ScriptedDevice::Source), dev(std::nullopt, "Twin", ScriptedDevice::Source),
                 dev(std::nullopt, "Twin", ScriptedDevice::Source), dev("spk", "Speakers", ScriptedDevice::Sink),
                 dev("spk.monitor", "Monitor of Speakers", ScriptedDevice::Monitor)};
    // One channel here against two for the other inputs, so the channel count helps to tell which
    // device was opened. It has to be set before the script is moved into the host.
    s.devices[0].channels = 1;
    s.default_input = "a";
    // The test keeps its own pointer because it changes the host's answers later, while the
    // backend goes on using the same object.
    auto host = std::make_shared<platform::audio::ScriptedHost>(std::move(s));
    auto backend = orvik_recorder::backend::make_host_backend(host);
    auto list = backend->list_devices();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u) << "the output-only device is not an input";
    struct Want {
        std::string id;
        std::uint32_t occurrence;
        bool is_default, stable, monitor;
        std::optional<std::uint16_t> channels;
    };
    // A uid gives the id "scripted:" plus the uid, and it counts as stable. Without one the id is
    // the name, "#" and the occurrence, which depends on the other devices in the list. Namesakes
    // are counted whether or not they have a uid, so the first Twin without one is Twin#1, not
    // Twin#0.
    const Want want[] = {{"scripted:a", 0, true, true, false, 1},
                         {"Twin#1", 1, false, false, false, 2},
                         {"Twin#2", 2, false, false, false, 2},
                         {"scripted:spk.monitor", 0, false, true, true, 2}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& d = (*list)[i];
        EXPECT_EQ(d.id, want[i].id);
        EXPECT_EQ(d.occurrence, want[i].occurrence);
        EXPECT_EQ(d.is_default, want[i].is_default) << d.id;
        EXPECT_EQ(d.id_is_stable, want[i].stable);
        EXPECT_EQ(d.is_monitor, want[i].monitor);
        EXPECT_EQ(d.channels, want[i].channels);
        EXPECT_EQ(d.backend, "Scripted");
    }
    // An id from the list opens its device again, even an unstable one made from name and
    // occurrence.
    auto by_id = backend->open_stream(std::string("Twin#2"));
    ASSERT_TRUE(by_id);
    EXPECT_EQ((*by_id)->device().id, "Twin#2");
    auto by_default = backend->open_stream(std::nullopt);
    ASSERT_TRUE(by_default);
    EXPECT_EQ((*by_default)->device().id, "scripted:a");
    EXPECT_EQ((*by_default)->format().channels, 1);

    // From here on the host fails to list its devices, and the backend hands the error on as a
    // value with its message unchanged.
    host->set_list_error(DeviceError::of(DeviceErrorKind::HostUnavailable, "server gone"));
    auto failed = backend->list_devices();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "server gone");
    // The id still comes from the default's uid and equals the listed one, but the name falls back
    // to "Unknown".
    auto unlisted = backend->open_stream(std::nullopt);
    ASSERT_TRUE(unlisted) << "the default is opened without the list";
    EXPECT_EQ((*unlisted)->device().id, "scripted:a");
    EXPECT_EQ((*unlisted)->device().name, "Unknown");
    // With the second argument set, listing throws and does not return an error. The backend lets
    // the exception through, so a caller can meet both ways of failing.
    host->set_list_error(std::nullopt, true);
    EXPECT_THROW(backend->list_devices(), std::runtime_error);
}

}  // namespace
