#pragma once
// For tests: a StatusNotifierWatcher of our own on a private session bus,
// so that a tray item registers as it would with a desktop's panel, and a
// client of that item: its properties, its exported menu (dbusmenu
// GetLayout) and a click on one of its entries.
//
//   platform::testing::StatusNotifierWatcher watcher(desk.bus().address());
//   ASSERT_TRUE(watcher.ok()) << watcher.error();
//   ASSERT_TRUE(watcher.wait_for_item(10s));
//   auto menu = watcher.menu_layout();   // the root; its children are the entries
//   watcher.click(menu->children[2].id);
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::testing {

// One entry of an exported menu, with the properties a panel reads.
struct ExportedMenuItem {
    int id = 0;
    std::string label;
    std::string type;         // "separator", or empty for a standard entry
    bool enabled = true;
    bool visible = true;
    std::string toggle_type;  // "checkmark", "radio" or empty
    int toggle_state = -1;    // 1 on, 0 off, -1 none
    std::vector<std::vector<std::string>> shortcut;  // e.g. {{"Control", "q"}}
    std::vector<ExportedMenuItem> children;
};

// A tray item's picture as a GTK panel draws it: the item's IconName looked
// up in its IconThemePath (that folder alone, theme "hicolor") at `size`
// pixels, a symbolic picture drawn in the panel's text colour `fg`
// (0xRRGGBB). With `regular` the panel asks for coloured icons (GTK's
// force-regular lookup).
struct PanelPicture {
    std::string file;
    bool symbolic = false;
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom
};
std::expected<PanelPicture, std::string> panel_picture(const std::string& theme_path, const std::string& icon_name,
                                                       int size, std::uint32_t fg, bool regular);

class StatusNotifierWatcher {
public:
    explicit StatusNotifierWatcher(const std::string& bus_address);
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
    StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

    bool ok() const;
    const std::string& error() const;

    // The registered items as "<bus name><object path>", in order.
    std::vector<std::string> items() const;
    bool wait_for_item(std::chrono::milliseconds bound) const;

    // The newest registered item's StatusNotifierItem properties; strings,
    // object paths and numbers as text.
    std::expected<std::map<std::string, std::string>, std::string> item_properties() const;
    // One property of the newest item, as text.
    std::expected<std::string, std::string> item_property(const std::string& name) const;
    // The newest item's IconPixmap: its pictures as sent, each ARGB32 in
    // network byte order (A, R, G, B a pixel). `data` is what came, whatever
    // its length.
    struct Pixmap {
        int width = 0, height = 0;
        std::vector<std::uint8_t> data;
        bool operator==(const Pixmap&) const = default;
    };
    std::expected<std::vector<Pixmap>, std::string> icon_pixmaps() const;
    // The newest item's menu from its root.
    std::expected<ExportedMenuItem, std::string> menu_layout() const;
    // Sends the "clicked" event to an entry of the newest item's menu.
    std::expected<void, std::string> click(int id) const;
    // Calls one of the newest item's click methods (Activate, ContextMenu,
    // SecondaryActivate) at a place on the screen, as a host does.
    std::expected<void, std::string> call_item(const std::string& method, int x, int y) const;

private:
    // The newest item's bus name and its menu's object path.
    std::expected<std::pair<std::string, std::string>, std::string> menu_of_newest() const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
