#pragma once
// The enumerations of the application settings record and of its provider
// records. Each is stored as a lower-case name; reading also takes the
// one-key object form {"name": null}, a few legacy names, and for
// `LogLevel` the numbers 1 to 5.
#include "json/strict_fwd.h"

namespace settings {

enum class ShortcutActivation { Toggle, PushToTalk, HoldOrToggle, HoldOrDoubleTap };
enum class SoundTheme { Marimba, Pop, Custom, Dav };
enum class OverlayPosition { Top, Bottom };
enum class LogLevel { Trace, Debug, Info, Warn, Error };
enum class ModelUnloadTimeout { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Sec15 };
enum class RecordingRetentionPeriod { Never, PreserveLimit, Days3, Weeks2, Months3 };
// `NoPaste` is "none" (named so to stay clear of X11's `None` macro).
enum class PasteMethod { CtrlV, Direct, NoPaste, ShiftInsert, CtrlShiftV, ExternalScript };
enum class ClipboardHandling { DontModify, CopyToClipboard };
enum class AutoSubmitKey { Enter, CtrlEnter, CmdEnter };
enum class Theme { System, Light, Dark };
// `ShellShortcuts`: the web-view shell's global-shortcut service (it cannot
// register fn); `OrvikKeys`: the program's own key listener.
enum class KeyboardImplementation { ShellShortcuts, OrvikKeys };
enum class TypingTool { Auto, Wtype, Kwtype, Dotool, Ydotool, Xdotool };
enum class ChineseScript { AsTranscribed, Simplified, TraditionalTw, TraditionalHk };
enum class TranscribeAcceleratorSetting { Auto, Cpu, Gpu };
// `Builtin`: the experimental second voice-activity detector.
enum class VadBackend { Silero, Builtin };
// `NoOverlay` is "none".
enum class OverlayStyle { NoOverlay, Minimal, Live };
enum class PostProcessApiFormat { Openai, Anthropic };

STRICT_JSON_ENUM(ShortcutActivation, "toggle", "push_to_talk", "hold_or_toggle", "hold_or_double_tap")
STRICT_JSON_ENUM(SoundTheme, "marimba", "pop", "custom", "dav")
STRICT_JSON_ENUM(LogLevel, "trace", "debug", "info", "warn", "error")
STRICT_JSON_ENUM(ModelUnloadTimeout, "never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15")
STRICT_JSON_ENUM(RecordingRetentionPeriod, "never", "preserve_limit", "days3", "weeks2", "months3")
STRICT_JSON_ENUM(PasteMethod, "ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script")
STRICT_JSON_ENUM(ClipboardHandling, "dont_modify", "copy_to_clipboard")
STRICT_JSON_ENUM(AutoSubmitKey, "enter", "ctrl_enter", "cmd_enter")
STRICT_JSON_ENUM(Theme, "system", "light", "dark")
STRICT_JSON_ENUM(KeyboardImplementation, "shell_shortcuts", "orvik_keys")
STRICT_JSON_ENUM(TypingTool, "auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool")
STRICT_JSON_ENUM(TranscribeAcceleratorSetting, "auto", "cpu", "gpu")
STRICT_JSON_ENUM(VadBackend, "silero", "builtin")
STRICT_JSON_ENUM(OverlayStyle, "none", "minimal", "live")
STRICT_JSON_ENUM(PostProcessApiFormat, "openai", "anthropic")

// "none" came from stores written before `overlay_style`; it reads as the
// default edge (the migration turns it into `overlay_style` "none").
inline const strict_json::EnumSpec<OverlayPosition>& json_enum(OverlayPosition) {
    static const strict_json::EnumSpec<OverlayPosition> spec{{"top", "bottom"}, {{"none", OverlayPosition::Bottom}}};
    return spec;
}

// The legacy "traditional" reads as Taiwan's forms (the migration may pick
// Hong Kong's from the raw stored value).
inline const strict_json::EnumSpec<ChineseScript>& json_enum(ChineseScript) {
    static const strict_json::EnumSpec<ChineseScript> spec{
        {"as_transcribed", "simplified", "traditional_tw", "traditional_hk"},
        {{"traditional", ChineseScript::TraditionalTw}}};
    return spec;
}

}  // namespace settings

// `LogLevel` reads a name, or a number 1 ("trace") to 5 ("error").
template <>
struct strict_json::Codec<settings::LogLevel> {
    static Status read(const Value& v, settings::LogLevel& out);
    static Ordered write(settings::LogLevel l);
};
