/*
 * Builds menu entries, reads and prints keyboard shortcuts, and looks entries up by id. menu_item
 * runs parse_accelerator only to reject bad text, and the entry keeps the text itself;
 * accelerator_label turns a parsed shortcut into display form. Menus nest through each entry's own
 * list, which find_entry walks recursively.
 */
#include "platform/shell/menu.h"

#include <cctype>

namespace platform::shell {

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    Accelerator a;
    std::string_view rest = text;
    while (true) {
        // Searching from index 1 lets a plus be the key: "Ctrl++" splits at 4 into "ctrl" and "+",
        // and the second search finds nothing.
        const auto plus = rest.find('+', 1);  // a key of "+" itself stands last
        if (plus == std::string_view::npos) break;
        const std::string mod = lower_ascii(rest.substr(0, plus));
        if (mod == "cmd" || mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "command" || mod == "ctrl" ||
            mod == "control")
            a.ctrl = true;
        else if (mod == "shift")
            a.shift = true;
        else if (mod == "alt" || mod == "option")
            a.alt = true;
        else if (mod == "super" || mod == "meta")
            a.super = true;
        else
            return std::unexpected("unknown accelerator modifier `" + std::string(rest.substr(0, plus)) + "`");
        rest = rest.substr(plus + 1);
    }
    // Reached with empty text and with a trailing plus, as in "Ctrl+".
    if (rest.empty()) return std::unexpected("accelerator `" + std::string(text) + "` has no key");
    // Only a key of one byte is lowered: "K" becomes "k", while "F5" keeps its case.
    a.key = rest.size() == 1 ? lower_ascii(rest) : std::string(rest);
    return a;
}

// The modifier order is fixed, whatever order was parsed: "shift+cmd+k" comes out as
// "Ctrl+Shift+K".
std::string accelerator_label(const Accelerator& a) {
    std::string out;
    if (a.ctrl) out += "Ctrl+";
    if (a.shift) out += "Shift+";
    if (a.alt) out += "Alt+";
    if (a.super) out += "Super+";
    if (a.key.size() == 1) out += static_cast<char>(std::toupper(static_cast<unsigned char>(a.key[0])));
    else out += a.key;
    return out;
}

std::expected<MenuEntry, std::string> menu_item(std::string id, std::string text, bool enabled,
                                                std::optional<std::string> accelerator) {
    // Checked before the moves below; on failure no entry is made and the parser's message is
    // passed on.
    if (accelerator)
        if (auto a = parse_accelerator(*accelerator); !a) return std::unexpected(a.error());
    MenuEntry e;
    e.kind = MenuEntry::Kind::Item;
    e.id = std::move(id);
    e.text = std::move(text);
    e.enabled = enabled;
    e.accelerator = std::move(accelerator);
    return e;
}

MenuEntry check_item(std::string id, std::string text, bool enabled, bool checked) {
    MenuEntry e;
    e.kind = MenuEntry::Kind::Check;
    e.id = std::move(id);
    e.text = std::move(text);
    e.enabled = enabled;
    e.checked = checked;
    return e;
}

MenuEntry submenu(std::string id, std::string title, bool enabled, Menu entries) {
    MenuEntry e;
    e.kind = MenuEntry::Kind::Submenu;
    e.id = std::move(id);
    e.text = std::move(title);
    e.enabled = enabled;
    e.entries = std::move(entries);
    return e;
}

MenuEntry separator() {
    MenuEntry e;
    e.kind = MenuEntry::Kind::Separator;
    return e;
}

MenuEntry standard_item(StandardItem which, std::string text) {
    MenuEntry e;
    e.kind = MenuEntry::Kind::Standard;
    e.standard = which;
    e.text = std::move(text);
    return e;
}

// Goes depth first, a parent before its children, so the first match in menu order wins when ids
// repeat. The pointer leads into menu and holds only while that menu is neither changed nor
// destroyed.
const MenuEntry* find_entry(const Menu& menu, std::string_view id) {
    for (const auto& e : menu) {
        if (e.kind != MenuEntry::Kind::Separator && e.id == id) return &e;
        if (const auto* inner = find_entry(e.entries, id)) return inner;
    }
    return nullptr;
}

}  // namespace platform::shell
