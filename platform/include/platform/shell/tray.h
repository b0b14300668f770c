#pragma once
// The tray icon: a StatusNotifierItem whose menu is exported over D-Bus
// (dbusmenu). The picture is a PNG file, or, with an icon theme folder, a
// name in that theme (a "-symbolic" name, which panels draw in their own
// colour); either way the item also sends it drawn (IconPixmap) at 16, 22, 24
// and 32 px for the panel's light or dark theme, for hosts that cannot read
// the theme folder, with a rim of the other side's colour round it, so that
// it reads on a panel of either side. The tooltip is the item's title; hidden is the passive
// status, and an item that asks for attention (a notice the desktop could not
// show) has the NeedsAttention status, its picture as the attention picture.
// The item shows once its first menu is set, so that no host opens it empty.
// Without a StatusNotifier host on the session bus nothing shows, and
// the program runs on. Made by Shell::create_tray_icon; every call below runs on the main
// thread.
//
// Headless, and in tests, the tray is a RecordingTray: a record of what was
// set, which a test can make fail and whose items it can click.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/menu.h"

namespace platform::shell {

// A decoded picture: RGBA, 8 bits a channel, rows top to bottom.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const Image&) const = default;
};

// Reads and decodes a PNG file (any thread). The error is the decoder's
// text, or the reason the file could not be read.
std::expected<Image, std::string> decode_png_file(const std::filesystem::path& path);

struct TrayOptions {
    std::string id;                  // the item's id on the bus
    std::filesystem::path icon;      // the first picture
    // An icon theme folder and the first picture's name in it, a symbolic
    // picture the tray draws for the panel; without a name the file stands.
    std::filesystem::path icon_theme_path;
    std::string icon_name;
    std::string tooltip;
    // A chosen menu item's id, on the main thread.
    std::function<void(const std::string& id)> on_menu_event;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // `image` is the decoded file at `path`; `theme_name`, when not empty, is
    // the picture's name in the icon theme folder of the options.
    virtual std::expected<void, std::string> set_icon(const std::filesystem::path& path, const Image& image,
                                                      const std::string& theme_name) = 0;
    virtual std::expected<void, std::string> set_menu(const Menu& menu) = 0;
    virtual std::expected<void, std::string> set_tooltip(const std::string& text) = 0;
    virtual std::expected<void, std::string> set_visible(bool visible) = 0;
    virtual std::expected<void, std::string> set_attention(bool needed) = 0;
};

class RecordingTray final : public TrayIcon {
public:
    explicit RecordingTray(TrayOptions o)
        : options_(std::move(o)), icon_(options_.icon), icon_name_(options_.icon_name), tooltip_(options_.tooltip) {}

    std::expected<void, std::string> set_icon(const std::filesystem::path& path, const Image&,
                                              const std::string& theme_name) override {
        return act("icon", [&] {
            icon_ = path;
            icon_name_ = theme_name;
        });
    }
    std::expected<void, std::string> set_menu(const Menu& menu) override {
        return act("menu", [&] { menu_ = menu; });
    }
    std::expected<void, std::string> set_tooltip(const std::string& text) override {
        return act("tooltip", [&] { tooltip_ = text; });
    }
    std::expected<void, std::string> set_visible(bool visible) override {
        return act(visible ? "show" : "hide", [&] { visible_ = visible; });
    }
    std::expected<void, std::string> set_attention(bool needed) override {
        return act("attention", [&] { attention_ = needed; });
    }

    // Makes the next `times` calls of one operation ("icon", "menu",
    // "tooltip", "show", "hide", "attention") fail with `text`.
    void fail(const std::string& op, std::string text, int times = 1) {
        std::lock_guard lk(mu_);
        for (int i = 0; i < times; ++i) failures_[op].push_back(text);
    }
    // Chooses an item, as a user would (call it on the main thread).
    void click(const std::string& id) {
        if (options_.on_menu_event) options_.on_menu_event(id);
    }

    std::filesystem::path icon() const {
        std::lock_guard lk(mu_);
        return icon_;
    }
    std::string icon_name() const {
        std::lock_guard lk(mu_);
        return icon_name_;
    }
    Menu menu() const {
        std::lock_guard lk(mu_);
        return menu_;
    }
    std::string tooltip() const {
        std::lock_guard lk(mu_);
        return tooltip_;
    }
    bool visible() const {
        std::lock_guard lk(mu_);
        return visible_;
    }
    bool attention() const {
        std::lock_guard lk(mu_);
        return attention_;
    }
    // The operations asked for, in order (failed ones included).
    std::vector<std::string> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    const TrayOptions& options() const { return options_; }

private:
    template <class F>
    std::expected<void, std::string> act(const std::string& op, F f) {
        std::lock_guard lk(mu_);
        calls_.push_back(op);
        if (auto it = failures_.find(op); it != failures_.end() && !it->second.empty()) {
            std::string text = it->second.front();
            it->second.pop_front();
            return std::unexpected(text);
        }
        f();
        return {};
    }

    TrayOptions options_;
    mutable std::mutex mu_;
    std::filesystem::path icon_;
    std::string icon_name_;
    Menu menu_;
    std::string tooltip_;
    bool visible_ = true;
    bool attention_ = false;
    std::vector<std::string> calls_;
    std::map<std::string, std::deque<std::string>> failures_;
};

}  // namespace platform::shell
