#pragma once
// AppSettings: the one record of the application's settings, stored as the
// JSON object under "settings" in "settings_store.json".
//
// Fields stand in declaration order, which is the order of the array form
// and of the keys in the JSON text handed to the page. Each member's
// initialiser is the value the field takes when its key is missing from a
// stored object (a fresh install starts from get_default_settings instead).
//
// Reading is strict per field and lenient per key: unknown keys are skipped,
// missing keys keep their default, and the first malformed value fails the
// whole record (the store then salvages field by field).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_fwd.h"
#include "settings/enums.h"
#include "sorvi/settings/sorvi_settings.h"
#include "version.h"

namespace settings {

struct ShortcutBinding {
    std::string id;
    std::string name;
    std::string description;
    std::string default_binding;
    std::string current_binding;
    bool operator==(const ShortcutBinding&) const = default;
};

struct PostProcessProvider {
    std::string id;
    std::string label;
    std::string base_url;
    bool allow_base_url_edit = false;
    std::optional<std::string> models_endpoint{};
    bool supports_structured_output = false;
    PostProcessApiFormat api_format = PostProcessApiFormat::Openai;
    bool operator==(const PostProcessProvider&) const = default;
};

struct LLMPrompt {
    std::string id;
    std::string name;
    std::string prompt;
    bool operator==(const LLMPrompt&) const = default;
};

// Provider id -> API key text. The texts are secrets: the store keeps them in
// the credential store and writes empty strings into the settings file.
using SecretMap = std::map<std::string, std::string>;

// transcribe_gpu_device: null and any number (an old process-local device
// index) read as absent; a string is the selector.
struct GpuDeviceCodec {
    static strict_json::Status read(const strict_json::Value& v, std::optional<std::string>& out);
    static strict_json::Ordered write(const std::optional<std::string>& d);
};

// The built-in post-processing entries, new values on each call: one
// provider ("apple_intelligence"), an empty key and a model per built-in
// provider, and the one built-in prompt.
std::vector<PostProcessProvider> default_post_process_providers();
SecretMap default_post_process_api_keys();
std::map<std::string, std::string> default_post_process_models();
std::vector<LLMPrompt> default_post_process_prompts();

struct AppSettings {
    std::uint32_t settings_schema_version = 2;
    std::map<std::string, ShortcutBinding> bindings;
    ShortcutActivation shortcut_activation = ShortcutActivation::HoldOrDoubleTap;
    std::uint64_t hold_threshold_ms = 500;
    std::uint64_t double_tap_window_ms = 500;
    bool audio_feedback = true;
    float audio_feedback_volume = 0.4f;
    SoundTheme sound_theme = SoundTheme::Dav;
    bool start_hidden = false;
    bool autostart_enabled = false;
    bool update_checks_enabled = true;
    bool show_whats_new_on_update = true;
    std::string whats_new_last_seen_version = vokra::build_version();
    std::string selected_model;
    bool onboarding_completed = false;
    bool always_on_microphone = false;
    std::optional<std::string> selected_microphone;
    std::optional<std::uint16_t> selected_channel;
    std::optional<std::string> clamshell_microphone;
    std::optional<std::string> selected_output_device;
    bool translate_to_english = false;
    std::string selected_language = "no";
    std::vector<std::string> spoken_languages;
    OverlayPosition overlay_position = OverlayPosition::Bottom;
    bool debug_mode = false;
    LogLevel log_level = LogLevel::Warn;
    std::vector<std::string> custom_words;
    ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Never;
    double word_correction_threshold = 0.18;
    std::uint64_t history_limit = 5;
    RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
    PasteMethod paste_method = PasteMethod::CtrlV;
    ClipboardHandling clipboard_handling = ClipboardHandling::DontModify;
    bool auto_submit = false;
    AutoSubmitKey auto_submit_key = AutoSubmitKey::Enter;
    bool post_process_enabled = false;
    std::string post_process_provider_id = "apple_intelligence";
    std::vector<PostProcessProvider> post_process_providers = default_post_process_providers();
    SecretMap post_process_api_keys = default_post_process_api_keys();
    std::map<std::string, std::string> post_process_models = default_post_process_models();
    std::vector<LLMPrompt> post_process_prompts = default_post_process_prompts();
    std::optional<std::string> post_process_selected_prompt_id;
    bool mute_while_recording = false;
    bool append_trailing_space = false;
    std::string app_language = "nb";
    Theme theme = Theme::System;
    bool experimental_enabled = false;
    bool lazy_stream_close = false;
    KeyboardImplementation keyboard_implementation = KeyboardImplementation::OrvikKeys;
    bool show_tray_icon = true;
    std::uint64_t paste_delay_ms = 60;
    std::uint64_t paste_delay_after_ms = 60;
    bool reliable_paste = true;
    TypingTool typing_tool = TypingTool::Auto;
    std::optional<std::string> external_script_path;
    bool filler_word_removal_enabled = true;
    std::optional<std::vector<std::string>> custom_filler_words;
    ChineseScript chinese_script = ChineseScript::AsTranscribed;
    TranscribeAcceleratorSetting transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
    std::optional<std::string> transcribe_gpu_device;
    std::uint64_t extra_recording_buffer_ms = 0;
    bool vad_enabled = true;
    VadBackend vad_backend = VadBackend::Silero;
    bool long_form_chunking = true;
    OverlayStyle overlay_style = OverlayStyle::Live;
    ::sorvi::settings::SorviSettings sorvi;

    bool operator==(const AppSettings&) const = default;

    // Compact JSON text in declaration order, API key texts included (the
    // page gets settings::page_form, which masks them).
    std::string serialize() const;

};

// ---- JSON forms ----------------------------------------------------------

STRICT_JSON_RECORD(ShortcutBinding, SJ_FIELD(id).required(), SJ_FIELD(name).required(),
                   SJ_FIELD(description).required(), SJ_FIELD(default_binding).required(),
                   SJ_FIELD(current_binding).required())
STRICT_JSON_RECORD(PostProcessProvider, SJ_FIELD(id).required(), SJ_FIELD(label).required(),
                   SJ_FIELD(base_url).required(), SJ_FIELD(allow_base_url_edit), SJ_FIELD(models_endpoint),
                   SJ_FIELD(supports_structured_output), SJ_FIELD(api_format))
STRICT_JSON_RECORD(LLMPrompt, SJ_FIELD(id).required(), SJ_FIELD(name).required(), SJ_FIELD(prompt).required())
// The 66 fields in declaration order.
STRICT_JSON_RECORD(AppSettings,
    SJ_FIELD(settings_schema_version), SJ_FIELD(bindings), SJ_FIELD(shortcut_activation),
    SJ_FIELD(hold_threshold_ms), SJ_FIELD(double_tap_window_ms), SJ_FIELD(audio_feedback),
    SJ_FIELD(audio_feedback_volume), SJ_FIELD(sound_theme), SJ_FIELD(start_hidden),
    SJ_FIELD(autostart_enabled), SJ_FIELD(update_checks_enabled), SJ_FIELD(show_whats_new_on_update),
    SJ_FIELD(whats_new_last_seen_version), SJ_FIELD(selected_model), SJ_FIELD(onboarding_completed),
    SJ_FIELD(always_on_microphone), SJ_FIELD(selected_microphone), SJ_FIELD(selected_channel),
    SJ_FIELD(clamshell_microphone), SJ_FIELD(selected_output_device), SJ_FIELD(translate_to_english),
    SJ_FIELD(selected_language), SJ_FIELD(spoken_languages), SJ_FIELD(overlay_position), SJ_FIELD(debug_mode),
    SJ_FIELD(log_level), SJ_FIELD(custom_words), SJ_FIELD(model_unload_timeout),
    SJ_FIELD(word_correction_threshold), SJ_FIELD(history_limit), SJ_FIELD(recording_retention_period),
    SJ_FIELD(paste_method), SJ_FIELD(clipboard_handling), SJ_FIELD(auto_submit), SJ_FIELD(auto_submit_key),
    SJ_FIELD(post_process_enabled), SJ_FIELD(post_process_provider_id), SJ_FIELD(post_process_providers),
    SJ_FIELD(post_process_api_keys), SJ_FIELD(post_process_models), SJ_FIELD(post_process_prompts),
    SJ_FIELD(post_process_selected_prompt_id), SJ_FIELD(mute_while_recording), SJ_FIELD(append_trailing_space),
    SJ_FIELD(app_language), SJ_FIELD(theme), SJ_FIELD(experimental_enabled), SJ_FIELD(lazy_stream_close),
    SJ_FIELD(keyboard_implementation), SJ_FIELD(show_tray_icon), SJ_FIELD(paste_delay_ms),
    SJ_FIELD(paste_delay_after_ms), SJ_FIELD(reliable_paste), SJ_FIELD(typing_tool),
    SJ_FIELD(external_script_path), SJ_FIELD(filler_word_removal_enabled), SJ_FIELD(custom_filler_words),
    SJ_FIELD(chinese_script), SJ_FIELD(transcribe_accelerator),
    ::strict_json::field<GpuDeviceCodec>("transcribe_gpu_device", &R::transcribe_gpu_device),
    SJ_FIELD(extra_recording_buffer_ms), SJ_FIELD(vad_enabled), SJ_FIELD(vad_backend),
    SJ_FIELD(long_form_chunking), SJ_FIELD(overlay_style), SJ_FIELD(sorvi))

// The stored form: a JSON object with all 66 keys, sorted by their bytes.
strict_json::Value to_value(const AppSettings& s);
// Reads a stored object (or the array form); on error nothing is returned.
strict_json::Result<AppSettings> read_app_settings(const strict_json::Value& v);
// The 66 keys in declaration order.
const std::vector<std::string_view>& app_settings_keys();

}  // namespace settings
