/*
 * Looks the main window up by its label and drives it step by step. Each call reports its own
 * failure and the next one still runs, so a window that cannot be unminimised is still shown and
 * focused. The theme query folds a missing window and a failed read into the same answer, false.
 */
#include "main_window.h"

#include "platform/base/log.h"
#include "tray/tray.h"

namespace {
constexpr std::string_view kTarget = "orvik_app_lib";

// The debug form of a list of labels: ["a", "b"].
std::string debug_list(const std::vector<std::string>& labels) {
    std::string out = "[";
    // The comma goes before each label but the first, so an empty list prints as [].
    for (size_t i = 0; i < labels.size(); ++i) out += (i ? ", \"" : "\"") + labels[i] + "\"";
    return out + "]";
}
}  // namespace

void show_main_window(platform::shell::Shell& shell) {
    auto w = shell.window(kMainWindowLabel);
    if (!w) {
        platform::log::error(kTarget, "Main window not found. Webview labels: {}", debug_list(shell.window_labels()));
        return;
    }
    if (auto r = w->unminimize(); !r) platform::log::error(kTarget, "Failed to unminimize webview window: {}", r.error());
    if (auto r = w->show(); !r) platform::log::error(kTarget, "Failed to show webview window: {}", r.error());
    if (auto r = w->set_focus(); !r) platform::log::error(kTarget, "Failed to focus webview window: {}", r.error());
    if (auto r = shell.set_activation_policy(platform::shell::ActivationPolicy::Regular); !r)
        platform::log::error(kTarget, "Failed to set activation policy to Regular: {}", r.error());
    // The window holds what a notice in the tray said.
    tray::clear_notice(shell);
}

bool main_window_is_light(platform::shell::Shell& shell) {
    auto w = shell.window(kMainWindowLabel);
    if (!w) return false;
    auto t = w->theme();
    return t && *t == platform::shell::Theme::Light;
}
