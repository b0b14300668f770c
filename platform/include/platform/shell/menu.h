#pragma once
// Menus as plain data: the tray's menu and the application menu are lists of
// entries that the shell renders (GTK menus; the tray's exported over
// D-Bus). An entry's id is what the menu's event handler receives when the
// user chooses it.
//
//   auto quit = menu_item("quit", "Avslutt", true, "Cmd+Q");   // or an error
//   Menu m{*quit, separator(), check_item("mote_mappe:", "Ingen mappe", true, true)};
//
// Accelerators are written as "Modifier+...+Key": the modifiers Cmd,
// CmdOrCtrl, Ctrl, Control, Shift, Alt, Option and Super (Cmd and CmdOrCtrl
// are Ctrl here), and a key that is one character or a named key
// ("Escape", "F5", "Space", "Delete").
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// The platform's predefined entries of an application menu.
enum class StandardItem {
    About, Services, Hide, HideOthers, ShowAll,
    Undo, Redo, Cut, Copy, Paste, SelectAll,
    Minimize, Zoom, CloseWindow,
};

// What the About item of the application menu shows: the product's name
// and version come from the shell's configuration, its icon is the
// window icon; these texts are in the interface's language.
struct AboutPanel {
    std::string title;        // the dialog's title, "Om Vokra"
    std::string comments;     // a line under the name
    std::string website;      // an address, or empty
    std::string close_label;  // the button that closes it, with "_" before its access key
    bool operator==(const AboutPanel&) const = default;
};

struct MenuEntry {
    enum class Kind { Item, Check, Submenu, Separator, Standard };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;  // an item's text, a submenu's title
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    StandardItem standard = StandardItem::About;
    std::vector<MenuEntry> entries;  // a submenu's
    bool operator==(const MenuEntry&) const = default;
};

using Menu = std::vector<MenuEntry>;

struct Accelerator {
    bool ctrl = false, shift = false, alt = false, super = false;
    std::string key;  // one character, lower-cased, or a named key as written
    bool operator==(const Accelerator&) const = default;
};

// "unknown accelerator modifier `Hyper`", "accelerator `Cmd+` has no key".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);
// The accelerator as a person reads it: "Ctrl+Q", "Ctrl+,".
std::string accelerator_label(const Accelerator& a);

std::expected<MenuEntry, std::string> menu_item(std::string id, std::string text, bool enabled = true,
                                                std::optional<std::string> accelerator = std::nullopt);
MenuEntry check_item(std::string id, std::string text, bool enabled, bool checked);
MenuEntry submenu(std::string id, std::string title, bool enabled, Menu entries);
MenuEntry separator();
MenuEntry standard_item(StandardItem which, std::string text);

// The entry with this id, searched depth first; nullptr when none has it.
const MenuEntry* find_entry(const Menu& menu, std::string_view id);

}  // namespace platform::shell
