/*
 * Answers the audio page's commands: it lists devices, reads and writes the audio settings, and
 * drives the recording manager and the feedback sounds. A call enters through invoke, which
 * matches the command name, checks the JSON argument and passes a typed value to the handler.
 * Handlers reply with JSON or an error text; a write that has no data to give back replies null.
 * Settings changes go through one helper, and the ones that affect an open stream also call the
 * manager, in an order that decides what remains stored after a failure. The microphone test alone
 * keeps state here, shared with a watchdog thread.
 */
#include "managers/audio/commands.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "user_errors/user_errors.h"

namespace commands::audio {
namespace {

namespace log = platform::log;
using strict_json::Ordered;

// Maps the page's word for the system default to an absent setting. The match is exact, so
// "default" gives nullopt while "Default" or an empty string is stored as a device name.
std::optional<std::string> choice(const std::string& device_name) {
    if (device_name == "default") return std::nullopt;
    return device_name;
}

// The inverse of choice: an absent setting goes back to the page as "default", so the page never
// has to handle null here.
Ordered choice_text(const std::optional<std::string>& v) { return v.value_or("default"); }

// The one shape shared by the microphone and output lists. The index is text in both, but holds
// the device id for a microphone and a running number for an output.
Ordered device_entry(const std::string& index, const std::string& name, bool is_default) {
    Ordered o = Ordered::object();
    o["index"] = index;
    o["name"] = name;
    o["is_default"] = is_default;
    return o;
}

// A listing's failure as the page shows it, in the window's language; the
// system's own text goes to the log.
std::string unlisted(AudioCommandEnv& env, std::string_view nb, std::string_view en) {
    // Without a settings host the built-in default language is used, so a listing can still report
    // its failure.
    const std::string language =
        env.settings ? settings::get_settings(*env.settings).app_language : settings::AppSettings{}.app_language;
    return std::string(user_errors::is_norwegian(language) ? nb : en);
}

// The microphones as the capture engine lists them; a listing that panics
// gives none.
std::expected<std::vector<orvik_recorder::InputDevice>, std::string> microphones(AudioCommandEnv& env) {
    // The two failures differ for the caller: an error result becomes a message for the page,
    // while an exception becomes an empty list, which leaves the page with just the "Default"
    // entry.
    try {
        auto list = env.backend->list_devices();
        if (!list) {
            log::warn(kTarget, "Failed to list audio devices: {}", list.error().message);
            return std::unexpected(unlisted(env, "Mikrofonene kunne ikke vises: lydsystemet svarte ikke.",
                                            "The microphones could not be shown: the sound system did not answer."));
        }
        return *list;
    } catch (...) {
        log::warn(kTarget, "Listing the microphones panicked (a device left)");
        return std::vector<orvik_recorder::InputDevice>{};
    }
}

// Applies one edit to the stored settings and reduces the store's error to its text. It
// dereferences env.settings, so unlike unlisted it needs a settings host.
std::expected<void, std::string> change(AudioCommandEnv& env, const std::function<void(settings::AppSettings&)>& f) {
    auto r = settings::update_settings(*env.settings, f);
    if (!r) return std::unexpected(r.error().message);
    return {};
}

// Turns a write that has no value to return into a command reply: JSON null on success, the same
// error text on failure.
Result null_or(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return Ordered(nullptr);
}

// Folds just A to Z, independent of the locale. "DEFAULT" equals "default", while bytes outside
// ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lc = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lc(a[i]) != lc(b[i])) return false;
    }
    return true;
}

}  // namespace

// The list starts with a made-up "Default" entry, the one marked as default. Real devices are
// marked false even when one of them is the system's default, and monitor sources are left out.
Result get_available_microphones(AudioCommandEnv& env) {
    auto list = microphones(env);
    if (!list) return std::unexpected(list.error());
    Ordered out = Ordered::array();
    out.push_back(device_entry("default", "Default", true));
    for (const auto& d : *list)
        if (!d.is_monitor) out.push_back(device_entry(d.id, d.name, false));
    return out;
}

Result set_selected_microphone(AudioCommandEnv& env, const std::string& device_name) {
    // The choice is stored before the switch because switch_microphone takes no device name. If
    // the switch then fails, the page gets an error but the new choice stays in the settings.
    if (auto r = change(env, [&](auto& s) { s.selected_microphone = choice(device_name); }); !r)
        return std::unexpected(r.error());
    if (auto r = env.manager->switch_microphone(); !r)
        return std::unexpected("Failed to update selected device: " + r.error().display());
    return Ordered(nullptr);
}

Result get_selected_microphone(AudioCommandEnv& env) {
    return choice_text(settings::get_settings(*env.settings).selected_microphone);
}

// Looks a device up by its display name, not by the id that the microphone list gives as index. An
// unknown name, or a device that reports no channel count, answers 1.
Result get_microphone_channels(AudioCommandEnv& env, const std::string& device_name) {
    auto list = microphones(env);
    if (!list) return std::unexpected(list.error());
    // For the default, the device the engine flags as default is used instead of a name match. If
    // none is flagged, the loop falls through to 1.
    const bool want_default = ascii_iequal(device_name, "default");
    for (const auto& d : *list) {
        if (want_default ? d.is_default : d.name == device_name) return Ordered(d.channels.value_or(1));
    }
    return Ordered(1);
}

Result set_selected_channel(AudioCommandEnv& env, std::optional<std::uint16_t> channel) {
    // The reverse order of set_selected_microphone: the manager receives the channel as an
    // argument, and a refusal returns before anything is stored, so the old channel stays in the
    // settings.
    if (auto r = env.manager->set_selected_channel(channel); !r)
        return std::unexpected("Failed to update channel selection: " + r.error().display());
    return null_or(change(env, [&](auto& s) { s.selected_channel = channel; }));
}

// Stores the choice without calling the manager, so this command does not itself reopen a stream.
Result set_clamshell_microphone(AudioCommandEnv& env, const std::string& device_name) {
    return null_or(change(env, [&](auto& s) { s.clamshell_microphone = choice(device_name); }));
}

Result get_clamshell_microphone(AudioCommandEnv& env) {
    return choice_text(settings::get_settings(*env.settings).clamshell_microphone);
}

Result update_microphone_mode(AudioCommandEnv& env, bool always_on) {
    // The mode is saved before the manager changes over. A failure to open the stream is reported,
    // yet the saved mode remains the new one.
    if (auto r = change(env, [&](auto& s) { s.always_on_microphone = always_on; }); !r) return std::unexpected(r.error());
    using managers::audio::MicrophoneMode;
    if (auto r = env.manager->update_mode(always_on ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand); !r)
        return std::unexpected("Failed to update microphone mode: " + r.error().display());
    return Ordered(nullptr);
}

Result get_microphone_mode(AudioCommandEnv& env) { return Ordered(settings::get_settings(*env.settings).always_on_microphone); }

Result get_available_output_devices(AudioCommandEnv& env) {
    auto& host = *env.feedback.host;
    Ordered out = Ordered::array();
    out.push_back(device_entry("default", "Default", true));
    try {
        auto list = host.list_devices();
        if (!list) {
            log::warn(kTarget, "Failed to list output devices: {}", list.error().display());
            return std::unexpected(unlisted(env, "Lydenhetene kunne ikke vises: lydsystemet svarte ikke.",
                                            "The sound outputs could not be shown: the sound system did not answer."));
        }
        // Counts the entries listed, not the devices seen. With an input, an output, an output of
        // zero channels and another output, the two usable outputs get "0" and "1". The number can
        // therefore change between listings and does not identify a device.
        std::size_t index = 0;
        for (const auto& d : *list) {
            if (!d.output) continue;
            // An output that has no default configuration, or one with zero channels, is skipped
            // without failing the whole listing.
            auto cfg = host.default_config(d.id, platform::audio::Scope::Output);
            if (!cfg || cfg->channels == 0) continue;
            out.push_back(device_entry(std::to_string(index++), d.name.value_or("Unknown"), false));
        }
    } catch (...) {
        log::warn(kTarget, "Failed to list output devices: an output device left while being listed");
        return std::unexpected(unlisted(env, "Lydenhetene kunne ikke vises: lydsystemet svarte ikke.",
                                        "The sound outputs could not be shown: the sound system did not answer."));
    }
    return out;
}

Result set_selected_output_device(AudioCommandEnv& env, const std::string& device_name) {
    return null_or(change(env, [&](auto& s) { s.selected_output_device = choice(device_name); }));
}

Result get_selected_output_device(AudioCommandEnv& env) {
    return choice_text(settings::get_settings(*env.settings).selected_output_device);
}

Result play_test_sound(AudioCommandEnv& env, const std::string& sound_type) {
    using audio_feedback::SoundType;
    std::optional<SoundType> type;
    if (sound_type == "start") type = SoundType::Start;
    if (sound_type == "stop") type = SoundType::Stop;
    if (sound_type == "error") type = SoundType::Error;
    // An unknown type is logged and answered with null, as a success. A sound whose path cannot be
    // resolved likewise ends in null with nothing played.
    if (!type) {
        log::warn(kTarget, "Unknown sound type: {}", sound_type);
        return Ordered(nullptr);
    }
    const auto s = settings::get_settings(*env.settings);
    if (auto path = audio_feedback::resolve_sound_path(env.feedback, s.sound_theme, *type))
        audio_feedback::play_feedback_sound(env.feedback, *path);
    return Ordered(nullptr);
}

Result check_custom_sounds(AudioCommandEnv& env) {
    // Tests for custom_start.wav and custom_stop.wav in the data directory. The error_code
    // overload keeps a file system error from throwing; such an error, like an absent directory,
    // counts as no custom sound. The contents are not examined.
    auto exists = [&](const char* kind) {
        if (!env.feedback.data_dir) return false;
        std::error_code ec;
        return std::filesystem::exists(*env.feedback.data_dir / (std::string("custom_") + kind + ".wav"), ec) && !ec;
    };
    Ordered o = Ordered::object();
    o["start"] = exists("start");
    o["stop"] = exists("stop");
    return o;
}

Result is_recording(AudioCommandEnv& env) { return Ordered(env.manager->is_recording()); }

namespace {
// True while a microphone test holds the recorder. It is shared by the command and the watchdog
// thread, and whoever flips it back to false does the stopping.
std::atomic<bool> g_mic_test{false};
// Numbers the tests, so that a watchdog can tell its own test from a later one.
std::atomic<std::uint64_t> g_mic_test_run{0};
}  // namespace

Result sorvi_mikrofon_test(AudioCommandEnv& env, bool on) {
    auto manager = env.manager;
    // The captures are copies because the watchdog thread is detached and may run after this call,
    // and its env reference, are gone.
    const auto stop = [manager] {
        // The exchange lets one caller through. If the page's stop and the watchdog's deadline
        // coincide, the second finds false and returns, so stop_recording is not called twice for
        // one test. The recorded samples are discarded.
        if (!g_mic_test.exchange(false)) return;
        (void)manager->stop_recording(std::string(kMicTestBinding), manager->cancel_generation());
    };
    if (!on) {
        stop();
        return Ordered(nullptr);
    }
    // Switching on a running test is a successful no-op, and the first deadline keeps counting. A
    // dictation in progress is refused instead, with a fixed code rather than a sentence.
    if (g_mic_test.load()) return Ordered(nullptr);
    if (manager->is_recording()) return std::unexpected(std::string("opptak_pagar"));
    // Why, as the page words it (the recorder's own words are in the log):
    // "no_input_device", "microphone_permission_denied" or "unknown".
    if (auto r = manager->try_start_recording(std::string(kMicTestBinding), 0, std::nullopt); !r)
        return std::unexpected(managers::audio::recording_error_kind(r.error()));
    // Set after the start has succeeded, so a failed start leaves no test marked as running.
    g_mic_test.store(true);
    const auto run = ++g_mic_test_run;
    // Bounds the test at kMicTestBound even if the page never sends its stop. The steady clock
    // keeps a change of the system time from shortening or lengthening it.
    platform::spawn_named("sorvi-mikrofontest", [stop, run] {
        const auto end = std::chrono::steady_clock::now() + kMicTestBound;
        // Polls about ten times a second and leaves early when the test was stopped or a newer one
        // began.
        while (g_mic_test.load() && g_mic_test_run.load() == run && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Suppose test 1 is stopped and test 2 starts within the same 100 ms. The flag is true
        // again, but the run number is 2, so the first watchdog exits and leaves the second test
        // to its own.
        if (g_mic_test_run.load() == run) stop();
    }).detach();
    return Ordered(nullptr);
}

// A fixed reply in the shape the page expects: supported is false and the four access fields read
// "unknown". Nothing is queried.
Result get_windows_microphone_permission_status(AudioCommandEnv&) {
    Ordered o = Ordered::object();
    o["supported"] = false;
    for (const char* k : {"overall_access", "device_access", "app_access", "desktop_app_access"}) o[k] = "unknown";
    return o;
}

Result open_microphone_privacy_settings(AudioCommandEnv&) {
    log::debug(kTarget, "no privacy settings for the microphone on this platform");
    return Ordered(nullptr);
}

Result open_system_audio_privacy_settings(AudioCommandEnv&) {
    log::debug(kTarget, "no privacy settings for system audio on this platform");
    return Ordered(nullptr);
}

namespace {

// Reads one required argument. The general form has no body; the specializations below for text
// and booleans supply the supported types.
template <class T>
std::expected<T, std::string> arg(std::string_view command, const nlohmann::json& args, const char* key);

// A missing key and a wrong type give different messages, both naming the key and the command.
// Arguments that are not an object count as a missing key, and an empty string is accepted.
template <>
std::expected<std::string, std::string> arg(std::string_view command, const nlohmann::json& args, const char* key) {
    if (!args.is_object() || !args.contains(key))
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                           command, command, key));
    if (!args.at(key).is_string())
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: invalid type: expected a string", key, command));
    return args.at(key).get<std::string>();
}

// The type check is strict: 1, "true" and null are refused rather than converted.
template <>
std::expected<bool, std::string> arg(std::string_view command, const nlohmann::json& args, const char* key) {
    if (!args.is_object() || !args.contains(key))
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                           command, command, key));
    if (!args.at(key).is_boolean())
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: invalid type: expected a boolean", key, command));
    return args.at(key).get<bool>();
}

// A missing channel and an explicit null both succeed with an empty optional, meaning that no
// channel is chosen. That differs from the error result.
std::expected<std::optional<std::uint16_t>, std::string> channel_arg(const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("channel") || args.at("channel").is_null()) return std::nullopt;
    const auto& v = args.at("channel");
    // The range is checked on the 64-bit value before narrowing; otherwise 65536 would wrap to
    // channel 0.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) return static_cast<std::uint16_t>(v.get<std::uint64_t>());
    // JSON values built in code can hold a non-negative number as signed, which the unsigned test
    // misses. Negative numbers fail here, and fractions such as 1.0 match neither test.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535)
        return static_cast<std::uint16_t>(v.get<std::int64_t>());
    return std::unexpected(std::string(
        "invalid args `channel` for command `set_selected_channel`: expected a number from 0 to 65535 or null"));
}

}  // namespace

// The outer optional tells whether the name belongs here: nullopt means it does not, so the caller
// can look elsewhere. A known command that fails returns a Result holding the error, which must
// not be confused with that.
std::optional<Result> invoke(AudioCommandEnv& env, std::string_view name, const nlohmann::json& args) {
    using Fn0 = Result (*)(AudioCommandEnv&);
    using FnS = Result (*)(AudioCommandEnv&, const std::string&);
    // Commands without arguments; whatever arguments the page sends along are ignored.
    static const std::pair<std::string_view, Fn0> plain[] = {
        {"get_available_microphones", &get_available_microphones},
        {"get_selected_microphone", &get_selected_microphone},
        {"get_clamshell_microphone", &get_clamshell_microphone},
        {"get_microphone_mode", &get_microphone_mode},
        {"get_available_output_devices", &get_available_output_devices},
        {"get_selected_output_device", &get_selected_output_device},
        {"check_custom_sounds", &check_custom_sounds},
        {"is_recording", &is_recording},
        {"get_windows_microphone_permission_status", &get_windows_microphone_permission_status},
        {"open_microphone_privacy_settings", &open_microphone_privacy_settings},
        {"open_system_audio_privacy_settings", &open_system_audio_privacy_settings},
    };
    // Commands with one text argument: the command name, the JSON key to read, and the handler. A
    // new command of this form needs just a row here.
    static const std::tuple<std::string_view, const char*, FnS> with_text[] = {
        {"set_selected_microphone", "deviceName", &set_selected_microphone},
        {"get_microphone_channels", "deviceName", &get_microphone_channels},
        {"set_clamshell_microphone", "deviceName", &set_clamshell_microphone},
        {"set_selected_output_device", "deviceName", &set_selected_output_device},
        {"play_test_sound", "soundType", &play_test_sound},
    };
    for (const auto& [n, fn] : plain)
        if (n == name) return fn(env);
    for (const auto& [n, key, fn] : with_text) {
        if (n != name) continue;
        auto v = arg<std::string>(name, args, key);
        // The explicit Result puts the error inside the optional, so a bad argument is reported as
        // this command's failure.
        if (!v) return Result(std::unexpected(v.error()));
        return fn(env, *v);
    }
    if (name == "set_selected_channel") {
        auto v = channel_arg(args);
        if (!v) return Result(std::unexpected(v.error()));
        return set_selected_channel(env, *v);
    }
    if (name == "sorvi_mikrofon_test") {
        auto v = arg<bool>(name, args, "pa");
        if (!v) return Result(std::unexpected(v.error()));
        return sorvi_mikrofon_test(env, *v);
    }
    if (name == "update_microphone_mode") {
        auto v = arg<bool>(name, args, "alwaysOn");
        if (!v) return Result(std::unexpected(v.error()));
        return update_microphone_mode(env, *v);
    }
    return std::nullopt;
}

}  // namespace commands::audio
