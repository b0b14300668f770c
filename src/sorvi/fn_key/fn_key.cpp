#include "sorvi/fn_key/fn_key.h"

#include <limits>

#include "input/json_util.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "shortcut/handler.h"

namespace sorvi::fn_key {
namespace {

namespace ok = ::orvik_keys;
namespace et = platform::input::event_type;
constexpr const char* kTarget = "orvik_app_lib::sorvi::fn_key";
constexpr const char* kTapTarget = "orvik_app_lib::sorvi::fn_key::tap";
// Key down, key up and flags changed.
constexpr std::uint64_t kTapMask = 0x1C00;
constexpr std::uint16_t kFnKeyCode = 63;
constexpr std::uint16_t kGlobeKeyCode = 179;

bool fn_alone(const ok::Hotkey& h) { return h.modifiers.bits == ok::Modifiers::kFn && !h.key; }

}  // namespace

void refresh(input::App& app, const shortcut::orvik_keys::Bindings& bindings, ok::BlockedHotkeys& blocked) {
    ok::BlockedHotkeys::Set set;
    bool fn_dictation = false;
    for (const auto& [id, reg] : bindings.entries) {
        set.insert(reg.hotkey);
        if (shortcut::is_dictation_id(id) && !reg.hotkey.key) {
            set.insert(ok::Hotkey{reg.hotkey.modifiers, ok::Key::Space});
            fn_dictation |= fn_alone(reg.hotkey);
        }
    }
    blocked.replace(std::move(set));
    auto& layer = *app.layer;
    layer.fn_is_dictation_key.store(fn_dictation);
    if (fn_dictation && !layer.fn_tap_started.exchange(true)) {
        try {
            input::App* a = &app;
            layer.fn_tap_thread = platform::spawn_named("fn-tap", [a] { tap::run(*a); }, "fn key tap panicked");
        } catch (const std::exception& e) {
            layer.fn_tap_started.store(false);
            platform::log::warn(kTarget, "fn key: could not start the tap thread: {}", e.what());
        }
    }
}

namespace tap {

platform::input::TapVerdict callback(input::App& app, platform::input::EventTap& tap,
                                     const platform::input::TapEvent& ev) {
    if (ev.type == et::kTapDisabledByTimeout || ev.type == et::kTapDisabledByUserInput) {
        tap.enable();
        return platform::input::TapVerdict::pass;
    }
    if (!app.layer->fn_is_dictation_key.load()) return platform::input::TapVerdict::pass;
    const bool drop = ((ev.type == et::kKeyDown || ev.type == et::kKeyUp) && ev.key_code == kGlobeKeyCode) ||
                      (ev.type == et::kFlagsChanged && ev.key_code == kFnKeyCode);
    return drop ? platform::input::TapVerdict::drop : platform::input::TapVerdict::pass;
}

void run(input::App& app) {
    auto& layer = *app.layer;
    std::unique_ptr<platform::input::EventTap> tap;
    bool warned = false;
    while (!app.stopped()) {
        // The tap is given to its callback once it exists.
        auto holder = std::make_shared<platform::input::EventTap*>(nullptr);
        auto made = app.desktop->create_tap(platform::input::TapPlacement::tail, kTapMask,
                                            [&app, holder](const platform::input::TapEvent& ev) {
                                                if (!*holder) return platform::input::TapVerdict::pass;
                                                return callback(app, **holder, ev);
                                            });
        if (made) {
            tap = std::move(*made);
            *holder = tap.get();
            break;
        }
        if (!warned) platform::log::warn(kTapTarget, "fn key: event tap unavailable ({}); retrying", made.error());
        warned = true;
        if (!app.sleep(std::chrono::seconds(2))) return;
    }
    if (!tap) return;
    layer.fn_tap_port.store(true);
    {
        std::lock_guard lk(layer.fn_tap_mu);
        layer.fn_tap = tap.get();
    }
    platform::log::info(kTapTarget, "fn key: the emoji-panel tap is running");
    while (!app.stopped() && tap->valid()) tap->run();
    std::lock_guard lk(layer.fn_tap_mu);
    layer.fn_tap = nullptr;
}

}  // namespace tap

nlohmann::ordered_json to_json(const FnKeyStatus& s) {
    nlohmann::ordered_json j;
    j["fn_is_shortcut"] = s.fn_is_shortcut;
    j["usage"] = input::or_null(s.usage);
    j["needs_hint"] = s.needs_hint;
    return j;
}

FnKeyStatus sorvi_fn_key_status(input::App& app) {
    FnKeyStatus st;
    const auto s = app.load_settings();
    for (const char* id : {shortcut::kTranscribe, shortcut::kTranscribePostProcess}) {
        auto it = s.bindings.find(id);
        if (it == s.bindings.end()) continue;
        if (auto h = ok::Hotkey::parse(it->second.current_binding); h && fn_alone(*h)) st.fn_is_shortcut = true;
    }
    const std::optional<std::int64_t> pref = app.desktop->fn_key_usage();
    bool nonzero = true;
    if (pref) {
        nonzero = *pref != 0;
        if (*pref >= std::numeric_limits<std::int32_t>::min() && *pref <= std::numeric_limits<std::int32_t>::max())
            st.usage = static_cast<std::int32_t>(*pref);
    }
    st.needs_hint = st.fn_is_shortcut && nonzero && !app.layer->fn_tap_port.load();
    return st;
}

std::expected<void, std::string> sorvi_open_keyboard_settings(input::App& app) {
    if (app.open_keyboard_settings) {
        auto r = app.open_keyboard_settings();
        if (!r) return std::unexpected("could not open Keyboard settings: " + r.error());
        return {};
    }
    if (!app.spawner) return std::unexpected(std::string("could not open Keyboard settings: no program to run"));
    platform::system::SpawnRequest req;
    req.program = "gnome-control-center";
    req.args = {"keyboard"};
    req.search_path = true;
    if (auto r = app.spawner->spawn_detached(req); !r)
        return std::unexpected("could not open Keyboard settings: " + r.error().message());
    return {};
}

}  // namespace sorvi::fn_key
