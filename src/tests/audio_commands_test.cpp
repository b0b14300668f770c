// The audio commands and the feedback sounds on the scripted host.
#include <gtest/gtest.h>

#include <fstream>

#include "audio_toolkit/planted_vad.h"
#include "capture_support.h"
#include "managers/audio/commands.h"
#include "platform/audio/scripted_host.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "settings_support.h"

namespace {

using namespace std::chrono_literals;
using platform::audio::ScriptedDevice;
using platform::audio::ScriptedHost;
namespace cmd = commands::audio;
using Json = nlohmann::json;

ScriptedDevice device(std::string uid, std::string name, ScriptedDevice::Kind kind) {
    ScriptedDevice d = ScriptedDevice::named(std::move(uid), std::move(name), kind);
    d.pace = 4;
    return d;
}

// Each test gets its own fixture object, so settings, devices and the data directory start fresh.
// The command environment and the manager share one settings host, one scripted host and one
// backend, which is why a command's effect can be checked through the manager, the stored settings
// or the host.
class AudioCommandsTest : public settings_test::SettingsFixture {
protected:
    void SetUp() override {
        // The order matters: the microphone must stay second for the channel count below, and the
        // outputs are numbered in this order with the microphone and the monitor skipped.
        platform::audio::Script s;
        s.devices = {device("spk", "Speakers", ScriptedDevice::Sink), device("mic", "USB Mic", ScriptedDevice::Source),
                     device("spk.monitor", "Monitor of Speakers", ScriptedDevice::Monitor),
                     device("hdmi", "HDMI", ScriptedDevice::Sink)};
        // Index 1 is the microphone. A count of 4 differs from the 1 that a failed lookup gives,
        // so the tests can tell a real answer from the fallback.
        s.devices[1].channels = 4;
        s.default_input = "mic";
        s.default_output = "spk";
        host = std::make_shared<ScriptedHost>(std::move(s));
        env.settings = &run->host;
        env.backend = orvik_recorder::backend::make_host_backend(host);
        // The data directory passed here is the one in which the custom sound files are looked
        // for, so a test can add a user's sound by writing into `data`.
        env.feedback = {&run->host, host, audio_toolkit::vad::resource_dir_lookup(VOKRA_SOURCE_DIR), data.path()};
        managers::audio::AudioDeps d;
        d.settings = &run->host;
        d.host = host;
        d.backend = env.backend;
        // Whatever detector backend is asked for, the planted detector is returned, so the stored
        // detector choice has no influence on these tests.
        d.make_detector = [](audio_toolkit::vad::VadBackend) -> audio_toolkit::vad::DetectorResult {
            return std::make_unique<test::planted::PlantedDetector>(512);
        };
        d.clock = clock;
        d.deadlines = test::fast_deadlines();
        // The dependencies are moved away here, so all of them must be set before this line.
        env.manager = *managers::audio::AudioRecordingManager::create(std::move(d), {});
    }
    // There are two layers of result. The outer one is empty when the name is not an audio
    // command, which fails the test; the inner one is the command's own success or error. An error
    // is folded into an object with the key "error", so that a test can compare one JSON value in
    // either case.
    Json call(std::string_view name, Json args = Json::object()) {
        auto r = cmd::invoke(env, name, args);
        EXPECT_TRUE(r) << name << " is an audio command";
        if (!r) return nullptr;
        if (!*r) return Json{{"error", r->error()}};
        // Dumping and parsing again turns the command's JSON into the plain type, whose keys are
        // sorted. Comparisons made through this helper therefore do not depend on the order of the
        // keys.
        return Json::parse(r->value().dump());
    }
    // Reads the settings anew on each call, so a test sees what a command has stored and not an
    // earlier copy.
    settings::AppSettings stored() { return settings::get_settings(run->host); }

    platform::testing::LogCapture logs;
    platform::testing::TempDir data{"vokra-data"};
    std::shared_ptr<ScriptedHost> host;
    cmd::AudioCommandEnv env;
};

TEST_F(AudioCommandsTest, ListsMicrophonesAfterTheDefaultWithoutMonitors) {
    // Called directly and not through `call`, because the dumped text must show the keys in the
    // order the command wrote them.
    auto r = cmd::get_available_microphones(env);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"([{"index":"default","name":"Default","is_default":true},)"
                         R"({"index":"scripted:mic","name":"USB Mic","is_default":false}])");
    // No error but a panic: the second argument makes the listing itself blow up. The command then
    // still answers with the default entry, whereas an ordinary listing error further down becomes
    // an error for the page.
    host->set_list_error(std::nullopt, true);
    const Json only_default = Json::parse(R"([{"index":"default","name":"Default","is_default":true}])");
    EXPECT_EQ(call("get_available_microphones"), only_default);
    // The scripted microphone has 4 channels, so a 1 can only come from the fallback.
    EXPECT_EQ(call("get_microphone_channels", {{"deviceName", "USB Mic"}}), 1) << "a listing that panics gives 1";
    EXPECT_TRUE(logs.has("Listing the microphones panicked (a device left)"));
    host->set_list_error(platform::audio::DeviceError::of(platform::audio::DeviceErrorKind::HostUnavailable, "down"));
    // The page's line in its language; the system's text in the log.
    const Json failed = {{"error", "Mikrofonene kunne ikke vises: lydsystemet svarte ikke."}};
    EXPECT_EQ(call("get_available_microphones"), failed);
    EXPECT_TRUE(logs.has("Failed to list audio devices: down"));
}

TEST_F(AudioCommandsTest, CountsTheChannelsOfANamedOrTheDefaultMicrophone) {
    struct Case {
        const char* name;
        int channels;
    };
    // The word for the default is matched in any case, and it leads to the default input with its
    // 4 channels. A monitor is counted although the list of microphones leaves it out, and an
    // unknown name gives 1 instead of an error.
    for (const Case& c : {Case{"USB Mic", 4}, Case{"DEFAULT", 4}, Case{"Default", 4}, Case{"Monitor of Speakers", 2},
                          Case{"Nobody", 1}})
        EXPECT_EQ(call("get_microphone_channels", {{"deviceName", c.name}}), c.channels) << c.name;
}

// Only the lower-case word "default" is stored as an empty field. "Default" with a capital is kept
// as a name, and each getter gives back the spelling that was set.
TEST_F(AudioCommandsTest, DefaultIsTheEmptyChoiceBothWays) {
    struct Case {
        const char* set;
        const char* get;
        std::optional<std::string> field;
        const char* setter;
        const char* getter;
        // A pointer to the settings field lets one loop check three different settings, each with
        // its own setter and getter.
        std::optional<std::string> settings::AppSettings::*member;
    };
    const Case cases[] = {
        {"default", "default", std::nullopt, "set_selected_microphone", "get_selected_microphone",
         &settings::AppSettings::selected_microphone},
        {"Default", "Default", "Default", "set_selected_microphone", "get_selected_microphone",
         &settings::AppSettings::selected_microphone},
        {"USB Mic", "USB Mic", "USB Mic", "set_clamshell_microphone", "get_clamshell_microphone",
         &settings::AppSettings::clamshell_microphone},
        {"default", "default", std::nullopt, "set_selected_output_device", "get_selected_output_device",
         &settings::AppSettings::selected_output_device},
        {"HDMI", "HDMI", "HDMI", "set_selected_output_device", "get_selected_output_device",
         &settings::AppSettings::selected_output_device},
    };
    for (const Case& c : cases) {
        // A setter answers null on success. A failure would come back as an error object and so be
        // unequal.
        EXPECT_EQ(call(c.setter, {{"deviceName", c.set}}), nullptr) << c.setter;
        EXPECT_EQ(call(c.getter), c.get);
        EXPECT_EQ(stored().*c.member, c.field);
    }
}

TEST_F(AudioCommandsTest, StoresTheChannelAndTheModeThroughTheManager) {
    // The value has to arrive in two places: in the stored settings, for the next start, and in
    // the running manager.
    EXPECT_EQ(call("set_selected_channel", {{"channel", 3}}), nullptr);
    EXPECT_EQ(stored().selected_channel, 3);
    EXPECT_EQ(env.manager->channel(), 3);
    // An explicit null clears the 3 stored above, in the same way as leaving the argument out.
    EXPECT_EQ(call("set_selected_channel", {{"channel", nullptr}}), nullptr);
    EXPECT_FALSE(stored().selected_channel);
    EXPECT_EQ(call("set_selected_channel"), nullptr) << "an absent channel is none";

    EXPECT_EQ(call("update_microphone_mode", {{"alwaysOn", true}}), nullptr);
    EXPECT_EQ(call("get_microphone_mode"), true);
    // Always-on mode opens the stream at once, before any recording is asked for.
    EXPECT_TRUE(env.manager->stream_open());
    ASSERT_TRUE(env.manager->try_start_recording("transcribe", 0, std::nullopt));
    EXPECT_EQ(call("is_recording"), true);
    // The command puts its own words before the manager's message, so the page's text has two
    // parts joined by a colon.
    const Json refused = {{"error", "Failed to update channel selection: Cannot change the input channel while recording"}};
    EXPECT_EQ(call("set_selected_channel", {{"channel", 1}}), refused);
    // The channel was cleared above, so a stored 1 here would mean that the setting was written
    // before the manager had agreed.
    EXPECT_FALSE(stored().selected_channel) << "a refused change stores nothing";
    env.manager->cancel_recording();
    EXPECT_EQ(call("is_recording"), false);
}

TEST_F(AudioCommandsTest, RefusesArgumentsOfTheWrongShape) {
    struct Case {
        const char* name;
        Json args;
    };
    // Each row breaks one rule: a required argument is missing, a name is not text, a number is
    // out of range or not whole, or a flag is not a boolean. An absent `deviceName` is refused,
    // while an absent `channel` is accepted as none.
    const Case cases[] = {
        {"set_selected_microphone", Json::object()},
        {"set_selected_microphone", {{"deviceName", 5}}},
        {"set_selected_channel", {{"channel", 65536}}},
        {"set_selected_channel", {{"channel", -1}}},
        {"set_selected_channel", {{"channel", 1.5}}},
        {"update_microphone_mode", {{"alwaysOn", "yes"}}},
        {"play_test_sound", Json::object()},
    };
    for (const Case& c : cases) {
        auto r = cmd::invoke(env, c.name, c.args);
        // The name must be known before the inner result may be read; only that inner result is
        // expected to be an error.
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << c.name << " " << c.args.dump();
    }
    // The upper bound itself is accepted: 65535 passes and 65536 above does not. The microphone's
    // 4 channels play no part in this check.
    EXPECT_EQ(call("set_selected_channel", {{"channel", 65535}}), nullptr);
    // The outer result is empty here, which means an unknown name and not a failed command.
    EXPECT_FALSE(cmd::invoke(env, "change_vad_backend_setting", {{"backend", "silero"}})) << "not an audio command here";
}

TEST_F(AudioCommandsTest, ListsOutputsInOrderAfterTheDefault) {
    // An output's index is its position among the outputs only. HDMI is the fourth scripted device
    // but has index "1", because the microphone and the monitor are not counted. Microphones are
    // identified by an id such as "scripted:mic" instead.
    EXPECT_EQ(call("get_available_output_devices"),
              Json::parse(R"([{"index":"default","name":"Default","is_default":true},)"
                          R"({"index":"0","name":"Speakers","is_default":false},)"
                          R"({"index":"1","name":"HDMI","is_default":false}])"));
    // Without a sound server: the page's line in its language, the system's text in the log.
    host->set_list_error(platform::audio::DeviceError::of(platform::audio::DeviceErrorKind::HostUnavailable, "down"));
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between the macro's arguments.
    EXPECT_EQ(call("get_available_output_devices"),
              (Json{{"error", "Lydenhetene kunne ikke vises: lydsystemet svarte ikke."}}));
    EXPECT_TRUE(logs.has("Failed to list output devices: ")) << "the system's text in the log";
}

TEST_F(AudioCommandsTest, TheTestSoundPlaysEvenWithFeedbackOff) {
    ASSERT_TRUE(settings::update_settings(run->host, [](auto& s) {
        s.audio_feedback = false;
        s.sound_theme = settings::SoundTheme::Pop;
    }));
    // The sound type is matched exactly, so "Start" is unknown while "start" plays. The command
    // answers null in both cases; only the log and the host's playbacks show the difference.
    EXPECT_EQ(call("play_test_sound", {{"soundType", "Start"}}), nullptr);
    EXPECT_TRUE(logs.has("Unknown sound type: Start"));
    EXPECT_TRUE(host->playbacks().empty());
    EXPECT_EQ(call("play_test_sound", {{"soundType", "start"}}), nullptr);
    // Stops the test when nothing was played, since the next line reads the first playback.
    ASSERT_EQ(host->playbacks().size(), 1u);
    EXPECT_FALSE(host->playbacks()[0].device_uid) << "the default output";
    // An event sound obeys the feedback setting, unlike the test sound above. The count therefore
    // stays at 1.
    audio_feedback::play_feedback_event(env.feedback, audio_feedback::SoundType::Stop);
    EXPECT_EQ(host->playbacks().size(), 1u) << "feedback off: no event sound";
}

TEST_F(AudioCommandsTest, FeedbackPlaysOnTheChosenOutputAtTheStoredVolume) {
    // The file is read once as the reference. Each playback must equal these samples multiplied by
    // the expected gain.
    auto sound = audio_feedback::read_sound(std::filesystem::path(VOKRA_SOURCE_DIR) / "resources/dav_start.wav");
    ASSERT_TRUE(sound);
    struct Case {
        // The setting holds a device's name, while `heard_on` holds the uid the host was given:
        // "HDMI" is chosen and "hdmi" is heard. An empty uid stands for the default output.
        std::optional<std::string> output;
        float volume;
        std::optional<std::string> heard_on;
        float gain;
    };
    // A volume below zero is raised to 0, so -3.0 gives gain 0. Within the range the volume is the
    // gain: a sample of 0.5 at volume 0.4 must be played as 0.2.
    const Case cases[] = {
        {std::nullopt, 0.4f, std::nullopt, 0.4f},
        {"Default", 0.4f, std::nullopt, 0.4f},
        {"HDMI", 1.0f, "hdmi", 1.0f},
        {"USB Mic", 0.5f, std::nullopt, 0.5f},  // an input is no output: the default plays
        {"HDMI", 0.0f, "hdmi", 0.0f},           // silent, for the sound's full length
        {"HDMI", -3.0f, "hdmi", 0.0f},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(settings::update_settings(run->host, [&](auto& s) {
            s.selected_output_device = c.output;
            s.audio_feedback_volume = c.volume;
        }));
        // The host keeps the playbacks of earlier cases, so each case compares against the count
        // from just before its own sound.
        const std::size_t before = host->playbacks().size();
        audio_feedback::play_feedback_sound(env.feedback, std::filesystem::path(VOKRA_SOURCE_DIR) / "resources/dav_start.wav");
        // A local copy of the list, which `p` below refers into; it has to live until the end of
        // the loop body.
        auto all = host->playbacks();
        ASSERT_EQ(all.size(), before + 1);
        const auto& p = all.back();
        EXPECT_EQ(p.device_uid, c.heard_on) << c.output.value_or("(none)");
        // The length must match even at gain 0: silence is played in full and not skipped.
        ASSERT_EQ(p.buffer.samples.size(), sound->samples.size());
        // Looks at samples 0, 97, 194 and so on, which is enough to find a wrong gain without an
        // assertion for every sample.
        for (std::size_t i = 0; i < p.buffer.samples.size(); i += 97)
            ASSERT_FLOAT_EQ(p.buffer.samples[i], sound->samples[i] * c.gain);
    }
    EXPECT_TRUE(logs.has("Device 'USB Mic' not found, using default device"));
}

TEST_F(AudioCommandsTest, TheUsersOwnSoundsAndThePermissionAnswers) {
    EXPECT_EQ(call("check_custom_sounds"), (Json{{"start", false}, {"stop", false}}));
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // next check. Its content is no sound at all, which shows that the command looks only at
    // whether the file is there.
    std::ofstream(data.path() / "custom_stop.wav") << "x";
    EXPECT_EQ(call("check_custom_sounds"), (Json{{"start", false}, {"stop", true}}));
    // The keys are sorted here because `call` parses the answer again. The direct call below shows
    // the command's own order, with "supported" first.
    EXPECT_EQ(call("get_windows_microphone_permission_status").dump(),
              R"({"app_access":"unknown","desktop_app_access":"unknown","device_access":"unknown","overall_access":"unknown","supported":false})");
    auto ordered = cmd::get_windows_microphone_permission_status(env);
    EXPECT_EQ(ordered->dump(),
              R"({"supported":false,"overall_access":"unknown","device_access":"unknown","app_access":"unknown","desktop_app_access":"unknown"})");
    EXPECT_EQ(call("open_microphone_privacy_settings"), nullptr);
    EXPECT_EQ(call("open_system_audio_privacy_settings"), nullptr);
    const auto theme_sounds = [&](settings::SoundTheme t, audio_feedback::SoundType s) {
        return audio_feedback::resolve_sound_path(env.feedback, t, s)->filename().string();
    };
    EXPECT_EQ(theme_sounds(settings::SoundTheme::Marimba, audio_feedback::SoundType::Stop), "marimba_stop.wav");
    // This test never writes `custom_start.wav`, and the path is still given: resolving a path
    // does not check that the file exists.
    EXPECT_EQ(theme_sounds(settings::SoundTheme::Custom, audio_feedback::SoundType::Start), "custom_start.wav");
    // The custom theme has no error sound of its own; it uses the shipped one.
    EXPECT_EQ(theme_sounds(settings::SoundTheme::Custom, audio_feedback::SoundType::Error), "feil.wav");
    // The custom theme is left out because its start and stop sounds are the user's files, which
    // need not exist.
    for (auto t : {settings::SoundTheme::Marimba, settings::SoundTheme::Pop, settings::SoundTheme::Dav})
        for (auto s : {audio_feedback::SoundType::Start, audio_feedback::SoundType::Stop, audio_feedback::SoundType::Error})
            EXPECT_TRUE(std::filesystem::exists(*audio_feedback::resolve_sound_path(env.feedback, t, s))) << "shipped";
}

}  // namespace
