/*
 * Builds the descriptions of the settings record for the page's typed bindings. Each describe_type
 * registers a named type in the TypeRegistry it is given and returns a TypeDescription, which the
 * caller puts into a field, list or map. AppSettings is the root: its body goes through the fields
 * in order and registers the enums and records they use. Variant names are mostly literals here,
 * so they have to be kept equal to the stored names in settings/enums.h.
 */
#include "settings/describe.h"

#include "sorvi/settings/describe.h"

namespace command_frame {
using P = Primitive;

// Each variant pairs a stored name with its doc, in the order of the C++ enumerators:
// HoldOrToggle, the third, is "hold_or_toggle" in both places. A different spelling here would
// offer the page a name the settings reader doesn't list.
TypeDescription Describe<settings::ShortcutActivation>::describe_type(TypeRegistry& r) {
    return register_unit_enum(
        r, "ShortcutActivation", doc({"How the transcribe shortcut's key events drive a recording."}),
        {{"toggle", doc({"Press to start, press again to stop."})},
         {"push_to_talk", doc({"Hold to record, release to stop."})},
         {"hold_or_toggle", doc({"Hold to record and release to stop, or tap to keep recording until the",
                                 "next press. Which one it was is decided by how long the key was held",
                                 "(`hold_threshold_ms`)."})},
         {"hold_or_double_tap", doc({"Sorvi: hold to talk, double tap (within `double_tap_window_ms`) or",
                                     "fn+Space to lock hands-free, a short tap cancels (ARCHITECTURE §10.1).",
                                     "A short tap with no second press cancels silently (PRD G3)."})}});
}

TypeDescription Describe<settings::PostProcessApiFormat>::describe_type(TypeRegistry& r) {
    return register_unit_enum(
        r, "PostProcessApiFormat",
        doc({"Request format a post-processing endpoint speaks. Built-in providers have a",
             "fixed format; only the custom provider lets the user change it."}),
        {{"openai", doc({"OpenAI-compatible Chat Completions (`/chat/completions`)"})},
         {"anthropic", doc({"Anthropic Messages (`/messages`)"})}});
}

TypeDescription Describe<settings::VadBackend>::describe_type(TypeRegistry& r) {
    return register_unit_enum(r, "VadBackend", "", {{"silero", ""}, {"builtin", ""}});
}

// Lists the four names that the enum's values have. The legacy "traditional" is an alias for
// reading only, so it is mentioned in a doc but is no variant.
TypeDescription Describe<settings::ChineseScript>::describe_type(TypeRegistry& r) {
    return register_unit_enum(
        r, "ChineseScript",
        doc({"Script applied to Mandarin and Cantonese output. Traditional carries its region",
             "(Taiwan vs Hong Kong forms, e.g. 裡/裏) rather than guessing it."}),
        {{"as_transcribed", doc({"Keep whatever script the model produced."})},
         {"simplified", ""},
         {"traditional_tw", doc({"Traditional, Taiwan forms. Also reads legacy `traditional` (migrated on load)."})},
         {"traditional_hk", doc({"Traditional, in Hong Kong's standard forms."})}});
}

TypeDescription Describe<settings::TranscribeAcceleratorSetting>::describe_type(TypeRegistry& r) {
    return register_unit_enum(r, "TranscribeAcceleratorSetting", "", {{"auto", ""}, {"cpu", ""}, {"gpu", ""}});
}

// Names only, although Codec<LogLevel> also reads the numbers 1 to 5: its write gives a name each
// time, so the page gets text such as "info" and never a number.
TypeDescription Describe<settings::LogLevel>::describe_type(TypeRegistry& r) {
    return register_unit_enum(r, "LogLevel", "",
                              {{"trace", ""}, {"debug", ""}, {"info", ""}, {"warn", ""}, {"error", ""}});
}

// The order is that of the enumerators, not of the durations, so "sec15" comes after "hour1".
TypeDescription Describe<settings::ModelUnloadTimeout>::describe_type(TypeRegistry& r) {
    return register_unit_enum(r, "ModelUnloadTimeout", "",
                              {{"never", ""},
                               {"immediately", ""},
                               {"min2", ""},
                               {"min5", ""},
                               {"min10", ""},
                               {"min15", ""},
                               {"hour1", ""},
                               {"sec15", ""}});
}

namespace {
// A struct of string fields without docs.
TypeDescription string_struct(TypeRegistry& r, std::string_view name, std::initializer_list<const char*> names,
                              std::source_location where = std::source_location::current()) {
    // The default of where is evaluated at the call, so LLMPrompt and ShortcutBinding register
    // with the locations of their own describe_type. The body captures name and names by
    // reference, and the array behind a braced list ends with the caller's full expression, so the
    // body may run during registration but must not be kept for later.
    return register_named_type(
        r, name, "",
        [&](TypeRegistry&) {
            std::vector<FieldDescription> fields;
            // No optional flag is passed, unlike for the fields of AppSettings, so these take the
            // default of field(). The order of names becomes the order of the struct's fields.
            for (const char* n : names) fields.push_back(field(n, primitive(P::string)));
            return struct_of(name, std::move(fields));
        },
        where);
}
}  // namespace

TypeDescription Describe<settings::LLMPrompt>::describe_type(TypeRegistry& r) {
    return string_struct(r, "LLMPrompt", {"id", "name", "prompt"});
}

TypeDescription Describe<settings::ShortcutBinding>::describe_type(TypeRegistry& r) {
    return string_struct(r, "ShortcutBinding", {"id", "name", "description", "default_binding", "current_binding"});
}

TypeDescription Describe<settings::AppSettings>::describe_type(TypeRegistry& r) {
    // The type's doc is given here and its fields in describe_body. The name "AppSettings" is
    // repeated in the struct_of call that ends that body, so change both together.
    return register_named_type(
        r, "AppSettings",
        doc({"A missing key takes its `settings::get_default_settings` value: every field, including fields",
             "added later, falls back to the default record when a stored settings object lacks it, so a",
             "partial store never fails the whole load. Field-level defaults take precedence where present."}),
        describe_body);
}

// Collects the fields in f and wraps them at the end. Arguments are evaluated before add runs, so
// a field's named types are registered before the field is appended. A field new to AppSettings
// needs a line here too, or the description lacks it.
TypeDescription Describe<settings::AppSettings>::describe_body(TypeRegistry& r) {
    using namespace settings;
    auto prim = [](P p) { return primitive(p); };
    const auto string = prim(P::string);
    std::vector<FieldDescription> f;
    // Every field of AppSettings is optional.
    auto add = [&](std::string name, TypeDescription type, std::string doc = {}) {
        // The parameter doc hides the helper doc() inside this lambda only. The trailing true
        // marks the key as one that may be absent; that is separate from nullable, which lets a
        // present key hold null, as in selected_microphone.
        f.push_back(field(std::move(name), std::move(type), std::move(doc), true));
    };
    // For enums without a Describe specialization in settings/describe.h: their variants are
    // listed at the one field here that uses them, so the list stands in a single place.
    auto named_enum = [&](std::string_view name, std::vector<std::pair<std::string, std::string>> variants,
                          std::string type_doc = {}) {
        return register_unit_enum(r, name, std::move(type_doc), std::move(variants));
    };

    add("settings_schema_version", prim(P::u32),
        doc({"Internal settings schema marker for one-time migrations. Fresh installs",
             "start at the current version; existing stores missing this key are",
             "treated as version 0 and migrated forward."}));
    add("bindings", map_of(string, Describe<ShortcutBinding>::describe_type(r)),
        doc({"Defaults to empty on partial stores; the load path merges in the",
             "default bindings for any missing keys before the settings are used."}));
    add("shortcut_activation", Describe<ShortcutActivation>::describe_type(r),
        doc({"Replaces the pre-0.10 `push_to_talk` bool; stores missing this key are",
             "migrated from it in `apply_settings_migrations`."}));
    add("hold_threshold_ms", prim(P::u64),
        doc({"Hold-or-toggle only: a press held at least this long is push-to-talk,",
             "anything shorter is a tap that locks recording on."}));
    add("double_tap_window_ms", prim(P::u64),
        doc({"Hold-or-double-tap only: two taps within this window lock hands-free."}));
    add("audio_feedback", prim(P::bool_));
    add("audio_feedback_volume", prim(P::f32));
    add("sound_theme", named_enum("SoundTheme", {{"marimba", ""},
                                                 {"pop", ""},
                                                 {"custom", ""},
                                                 {"dav", doc({"T37 «Dav»: a short, quiet tick (`resources/dav_*.wav`), the default",
                                                              "for new installs. A stored theme is never changed."})}}));
    add("start_hidden", prim(P::bool_));
    add("autostart_enabled", prim(P::bool_));
    add("update_checks_enabled", prim(P::bool_));
    add("show_whats_new_on_update", prim(P::bool_));
    add("whats_new_last_seen_version", string,
        doc({"The app version whose What's New the user has already seen. Fresh installs",
             "default to the current version (nothing is \"new\" to them). Existing users",
             "upgrading from before this key existed are blanked by the migration so they",
             "see the current release's notes — see `apply_settings_migrations`."}));
    add("selected_model", string);
    add("onboarding_completed", prim(P::bool_));
    add("always_on_microphone", prim(P::bool_));
    add("selected_microphone", nullable(string));
    add("selected_channel", nullable(prim(P::u16)),
        doc({"Which input channel to use on the selected microphone device.",
             "None means \"average all channels\" (original behavior)."}));
    add("clamshell_microphone", nullable(string));
    add("selected_output_device", nullable(string));
    add("translate_to_english", prim(P::bool_));
    add("selected_language", string);
    add("spoken_languages", list_of(string),
        doc({"Every language the person dictates in (codes, e.g. [\"en\", \"zh\"]),",
             "picked during onboarding. Empty until then."}));
    // The reader also takes the legacy "none" and turns it into Bottom. It is no variant here, as
    // the enum has no value for it.
    add("overlay_position", named_enum("OverlayPosition", {{"top", ""}, {"bottom", ""}}));
    add("debug_mode", prim(P::bool_));
    add("log_level", Describe<LogLevel>::describe_type(r));
    add("custom_words", list_of(string));
    add("model_unload_timeout", Describe<ModelUnloadTimeout>::describe_type(r));
    add("word_correction_threshold", prim(P::f64));
    add("history_limit", prim(P::usize));
    add("recording_retention_period",
        named_enum("RecordingRetentionPeriod",
                   {{"never", ""}, {"preserve_limit", ""}, {"days3", ""}, {"weeks2", ""}, {"months3", ""}}));
    // The strings are the stored names, not the enumerators: "none" stands for
    // PasteMethod::NoPaste.
    add("paste_method", named_enum("PasteMethod", {{"ctrl_v", ""},
                                                   {"direct", ""},
                                                   {"none", ""},
                                                   {"shift_insert", ""},
                                                   {"ctrl_shift_v", ""},
                                                   {"external_script", ""}}));
    add("clipboard_handling", named_enum("ClipboardHandling", {{"dont_modify", ""}, {"copy_to_clipboard", ""}}));
    add("auto_submit", prim(P::bool_));
    add("auto_submit_key", named_enum("AutoSubmitKey", {{"enter", ""}, {"ctrl_enter", ""}, {"cmd_enter", ""}}));
    add("post_process_enabled", prim(P::bool_));
    add("post_process_provider_id", string);
    // The record is registered in place, as it has no Describe specialization. id, label and
    // base_url are declared without the optional flag; the four fields after them carry it, so an
    // entry may leave those out.
    add("post_process_providers",
        list_of(register_named_type(r, "PostProcessProvider", "", [&](TypeRegistry& reg) {
            // The lambda uses the local string by reference, so it has to run before describe_body
            // returns. The nested enum is registered through reg, the registry handed to this
            // body.
            return struct_of("PostProcessProvider",
                             {field("id", string), field("label", string), field("base_url", string),
                              field("allow_base_url_edit", primitive(P::bool_), "", true),
                              field("models_endpoint", nullable(string), "", true),
                              field("supports_structured_output", primitive(P::bool_), "", true),
                              field("api_format", Describe<PostProcessApiFormat>::describe_type(reg), "", true)});
        })));
    // A map from provider id to text, given a name of its own, unlike post_process_models, which
    // has the same shape. page_form replaces the values by "" or the mask but keeps the shape, so
    // the description fits the masked form too.
    add("post_process_api_keys",
        register_named_type(r, "SecretMap", "", [&](TypeRegistry&) { return map_of(string, string); }));
    add("post_process_models", map_of(string, string));
    add("post_process_prompts", list_of(Describe<LLMPrompt>::describe_type(r)));
    add("post_process_selected_prompt_id", nullable(string));
    add("mute_while_recording", prim(P::bool_));
    add("append_trailing_space", prim(P::bool_));
    add("app_language", string);
    add("theme", named_enum("Theme", {{"system", ""}, {"light", ""}, {"dark", ""}},
                            doc({"UI appearance mode. `System` follows the OS `prefers-color-scheme`; `Light`",
                                 "and `Dark` force one of the two palettes Orvik already ships."})));
    add("experimental_enabled", prim(P::bool_));
    add("lazy_stream_close", prim(P::bool_));
    // The first name comes from enum_name, so it follows the STRICT_JSON_ENUM list by itself.
    // "orvik_keys" is a literal and has to be changed by hand when that list changes.
    add("keyboard_implementation",
        named_enum("KeyboardImplementation", {{std::string(strict_json::enum_name(KeyboardImplementation::ShellShortcuts)), ""},
                                              {"orvik_keys", ""}}));
    add("show_tray_icon", prim(P::bool_));
    add("paste_delay_ms", prim(P::u64));
    add("paste_delay_after_ms", prim(P::u64));
    add("reliable_paste", prim(P::bool_),
        doc({"Debug-gated (\"beta\") receipt-sequenced paste: restore the clipboard only",
             "after the target app actually reads the transcript, instead of after a",
             "fixed delay. See `paste_tx`. macOS and Windows only."}));
    add("typing_tool", named_enum("TypingTool", {{"auto", ""},
                                                 {"wtype", ""},
                                                 {"kwtype", ""},
                                                 {"dotool", ""},
                                                 {"ydotool", ""},
                                                 {"xdotool", ""}}));
    add("external_script_path", nullable(string));
    add("filler_word_removal_enabled", prim(P::bool_));
    // Null and an empty list are two distinct values of this type, so neither side may treat the
    // description as a plain list.
    add("custom_filler_words", nullable(list_of(string)));
    add("chinese_script", Describe<ChineseScript>::describe_type(r),
        doc({"Fresh installs default from the OS locale; existing stores are migrated",
             "in `apply_settings_migrations`."}));
    add("transcribe_accelerator", Describe<TranscribeAcceleratorSetting>::describe_type(r));
    add("transcribe_gpu_device", nullable(string),
        doc({"The speech engine's stable device selector: the backend's `device_id` when it has one",
             "(its name for backends such as Metal), never the process-local index of the device registry."}));
    add("extra_recording_buffer_ms", prim(P::u64));
    add("vad_enabled", prim(P::bool_));
    add("vad_backend", Describe<VadBackend>::describe_type(r),
        doc({"Experimental detector implementation. Silero remains the stable default."}));
    add("long_form_chunking", prim(P::bool_),
        doc({"Decode long audio in chunks cut at pauses, for models whose accuracy",
             "degrades on long audio. Independent of `vad_enabled`, which only",
             "decides whether silence is dropped from recordings."}));
    // Two docs are passed: the inner one belongs to the OverlayStyle type, the outer one to this
    // field. The variant "none" is OverlayStyle::NoOverlay.
    add("overlay_style",
        named_enum("OverlayStyle", {{"none", ""}, {"minimal", ""}, {"live", ""}},
                   doc({"Which recording overlay to display. `Minimal` and `Live` share one base",
                        "(the pill); `Live` grows into the panel that shows live transcription text.",
                        "`None` hides the overlay entirely. Decoupled from whether the model runs in",
                        "streaming mode (that is driven purely by model capability)."})),
        doc({"Which recording overlay to show: None / Minimal / Live. Streaming mode is",
             "not gated on this — that follows model capability. Migrated from the old",
             "`overlay_position` (position `none` → style `None`)."}));
    // A whole nested record in one field. Its own fields are described by its Describe
    // specialization, so a setting added there needs no line in this function.
    add("sorvi", Describe<sorvi::settings::SorviSettings>::describe_type(r),
        doc({"Every Sorvi setting (ARCHITECTURE R7). New settings go into the",
             "owner's sub-struct in `sorvi/`, never into this struct."}));
    // The order of the add calls is the order of the struct's fields. add holds f by reference and
    // f is moved from here, so new fields have to be added above this line.
    return struct_of("AppSettings", std::move(f));
}

}  // namespace command_frame
