#include "platform/accessibility/text_field.h"

#include <atspi/atspi.h>
#include <glib.h>
#include <stdlib.h>

#include <vector>

namespace platform::accessibility {

namespace {

// libatspi keeps one connection and caches its objects; it is not safe to
// call from two threads at once.
std::mutex& atspi_lock() {
    static std::mutex m;
    return m;
}

struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

void drop(GError*& e) {
    if (e) g_error_free(e);
    e = nullptr;
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
    std::unique_ptr<AtspiStateSet, Unref> set(atspi_accessible_get_state_set(a));
    return set && atspi_state_set_contains(set.get(), state);
}

std::optional<std::u16string> utf16(const char* utf8) {
    if (!utf8) return std::nullopt;
    glong n = 0;
    GError* e = nullptr;
    gunichar2* w = g_utf8_to_utf16(utf8, -1, nullptr, &n, &e);
    drop(e);
    if (!w) return std::nullopt;
    std::u16string out(reinterpret_cast<const char16_t*>(w), static_cast<std::size_t>(n));
    g_free(w);
    return out;
}

// The UTF-16 offset of a character (code point) offset in the text.
std::int64_t units_before(const std::u16string& text, std::int64_t chars) {
    std::int64_t units = 0;
    for (std::int64_t c = 0; c < chars && static_cast<std::size_t>(units) < text.size(); ++c) {
        const char16_t u = text[static_cast<std::size_t>(units)];
        units += (u >= 0xD800 && u <= 0xDBFF && static_cast<std::size_t>(units) + 1 < text.size()) ? 2 : 1;
    }
    return units;
}

class AtspiElement final : public TextElement {
public:
    explicit AtspiElement(Accessible a) : a_(std::move(a)) {}

    std::optional<std::int32_t> pid() const override {
        std::lock_guard lk(atspi_lock());
        GError* e = nullptr;
        const guint p = atspi_accessible_get_process_id(a_.get(), &e);
        const bool failed = e != nullptr;
        drop(e);
        if (failed) return std::nullopt;
        return static_cast<std::int32_t>(p);
    }
    std::optional<std::string> role() const override {
        std::lock_guard lk(atspi_lock());
        GError* e = nullptr;
        const AtspiRole r = atspi_accessible_get_role(a_.get(), &e);
        const bool failed = e != nullptr;
        drop(e);
        if (failed) return std::nullopt;
        switch (r) {
            case ATSPI_ROLE_PASSWORD_TEXT: return std::string("AXSecureTextField");
            case ATSPI_ROLE_ENTRY:
            case ATSPI_ROLE_SPIN_BUTTON: return std::string("AXTextField");
            case ATSPI_ROLE_TEXT:
                return std::string(has_state(a_.get(), ATSPI_STATE_SINGLE_LINE) ? "AXTextField" : "AXTextArea");
            case ATSPI_ROLE_PARAGRAPH:
            case ATSPI_ROLE_DOCUMENT_TEXT:
            case ATSPI_ROLE_TERMINAL: return std::string("AXTextArea");
            default: break;
        }
        gchar* name = atspi_role_get_name(r);
        std::string out = name ? name : "";
        g_free(name);
        return out;
    }
    std::optional<std::string> subrole() const override { return std::nullopt; }
    std::optional<std::int64_t> number_of_characters() const override {
        auto v = value();
        if (!v) return std::nullopt;
        return static_cast<std::int64_t>(v->size());
    }
    std::optional<std::u16string> value() const override {
        std::lock_guard lk(atspi_lock());
        return text_locked();
    }
    std::optional<CharRange> selected_range() const override {
        std::lock_guard lk(atspi_lock());
        auto text = text_locked();
        AtspiText* t = atspi_accessible_get_text_iface(a_.get());
        if (!text || !t) {
            if (t) g_object_unref(t);
            return std::nullopt;
        }
        GError* e = nullptr;
        std::optional<CharRange> out;
        if (atspi_text_get_n_selections(t, &e) > 0 && !e) {
            AtspiRange* r = atspi_text_get_selection(t, 0, &e);
            if (r && !e) {
                const std::int64_t a = units_before(*text, std::min(r->start_offset, r->end_offset));
                const std::int64_t b = units_before(*text, std::max(r->start_offset, r->end_offset));
                out = CharRange{a, b - a};
            }
            if (r) g_free(r);
        }
        drop(e);
        if (!out) {
            const gint caret = atspi_text_get_caret_offset(t, &e);
            if (!e && caret >= 0) out = CharRange{units_before(*text, caret), 0};
            drop(e);
        }
        g_object_unref(t);
        return out;
    }
    std::optional<std::u16string> string_for_range(CharRange r) const override {
        auto v = value();
        if (!v || r.location < 0 || r.length < 0 || static_cast<std::size_t>(r.location + r.length) > v->size())
            return std::nullopt;
        return v->substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length));
    }
    bool same_as(const TextElement& other) const override {
        const auto* o = dynamic_cast<const AtspiElement*>(&other);
        return o && o->a_.get() == a_.get();  // libatspi hands out one object per remote object
    }

private:
    std::optional<std::u16string> text_locked() const {
        AtspiText* t = atspi_accessible_get_text_iface(a_.get());
        if (!t) return std::nullopt;
        GError* e = nullptr;
        gchar* s = atspi_text_get_text(t, 0, -1, &e);
        std::optional<std::u16string> out;
        if (!e) out = utf16(s ? s : "");
        drop(e);
        g_free(s);
        g_object_unref(t);
        return out;
    }

    Accessible a_;
};

// The messaging time-out set last (libatspi's own until one is set).
std::pair<int, int>& messaging_timeout() {
    static std::pair<int, int> t{800, 15000};
    return t;
}

// The focused descendant of a window, at most `budget` nodes deep-first, and
// none once `until` has passed.
Accessible find_focused(AtspiAccessible* node, int& budget,
                        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    if (--budget < 0 || std::chrono::steady_clock::now() > until) return nullptr;
    if (has_state(node, ATSPI_STATE_FOCUSED)) return Accessible(static_cast<AtspiAccessible*>(g_object_ref(node)));
    GError* e = nullptr;
    const gint n = atspi_accessible_get_child_count(node, &e);
    const bool failed = e != nullptr;
    drop(e);
    if (failed) return nullptr;
    for (gint i = 0; i < n && budget > 0; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(node, i, &e));
        drop(e);
        if (!child) continue;
        if (auto f = find_focused(child.get(), budget, until)) return f;
    }
    return nullptr;
}

// Whether the accessibility bus may be asked: a display (X11 or Wayland)
// and a session bus; libatspi is set up on the first yes.
bool atspi_ready_locked() {
    static int ready = -1;
    if (ready < 0) {
        const char* x = ::getenv("DISPLAY");
        const char* wayland = ::getenv("WAYLAND_DISPLAY");
        const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
        ready = ((x && *x) || (wayland && *wayland)) && bus && *bus && atspi_init() <= 1;
    }
    return ready == 1;
}

class AtspiFields final : public TextFields {
public:
    void set_messaging_timeout(std::chrono::milliseconds timeout) override {
        std::lock_guard lk(atspi_lock());
        if (!ready_locked()) return;
        const int ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 1, 60'000));
        atspi_set_timeout(ms, ms);
        messaging_timeout() = {ms, ms};
    }
    std::shared_ptr<TextElement> focused_element() override {
        std::unique_lock lk(atspi_lock());
        if (!ready_locked()) return nullptr;
        Accessible desktop(atspi_get_desktop(0));
        if (!desktop) return nullptr;
        GError* e = nullptr;
        const gint apps = atspi_accessible_get_child_count(desktop.get(), &e);
        drop(e);
        for (gint i = 0; i < apps; ++i) {
            Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, &e));
            drop(e);
            if (!app) continue;
            const gint windows = atspi_accessible_get_child_count(app.get(), &e);
            drop(e);
            for (gint w = 0; w < windows; ++w) {
                Accessible win(atspi_accessible_get_child_at_index(app.get(), w, &e));
                drop(e);
                if (!win || !has_state(win.get(), ATSPI_STATE_ACTIVE)) continue;
                int budget = 5000;
                if (auto f = find_focused(win.get(), budget)) {
                    AtspiText* t = atspi_accessible_get_text_iface(f.get());
                    if (!t) return nullptr;
                    g_object_unref(t);
                    return std::make_shared<AtspiElement>(std::move(f));
                }
            }
        }
        return nullptr;
    }
    // No application here switches its tree on by an attribute.
    bool set_app_flag(std::int32_t, std::string_view, bool) override { return false; }
    // A grabbed keyboard is seen by the secure-input layer, not here.
    bool secure_input_enabled() override { return false; }

private:
    // Without a display or a session bus there is no accessibility bus to ask.
    bool ready_locked() { return atspi_ready_locked(); }
};

std::string text_of(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

}  // namespace

std::optional<FocusedAccessible> focused_accessible(std::chrono::milliseconds bound) {
    std::lock_guard lk(atspi_lock());
    if (!atspi_ready_locked()) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + bound;
    const int ms = static_cast<int>(std::clamp<std::int64_t>(bound.count(), 1, 60'000));
    atspi_set_timeout(ms, ms);
    std::optional<FocusedAccessible> out;
    Accessible desktop(atspi_get_desktop(0));
    GError* e = nullptr;
    const gint apps = desktop ? atspi_accessible_get_child_count(desktop.get(), &e) : 0;
    drop(e);
    for (gint i = 0; i < apps && !out && std::chrono::steady_clock::now() < until; ++i) {
        Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, &e));
        drop(e);
        if (!app) continue;
        const gint windows = atspi_accessible_get_child_count(app.get(), &e);
        drop(e);
        for (gint w = 0; w < windows && !out; ++w) {
            Accessible win(atspi_accessible_get_child_at_index(app.get(), w, &e));
            drop(e);
            if (!win || !has_state(win.get(), ATSPI_STATE_ACTIVE)) continue;
            int budget = 5000;
            auto f = find_focused(win.get(), budget, until);
            if (!f) continue;
            FocusedAccessible found;
            found.application = text_of(atspi_accessible_get_name(app.get(), &e));
            drop(e);
            const AtspiRole role = atspi_accessible_get_role(f.get(), &e);
            const bool no_role = e != nullptr;
            drop(e);
            if (!no_role) found.role = text_of(atspi_role_get_name(role));
            found.pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(f.get(), &e));
            drop(e);
            out = std::move(found);
        }
    }
    const auto [method, startup] = messaging_timeout();
    atspi_set_timeout(method, startup);
    return out;
}

std::shared_ptr<TextFields> system_text_fields() {
    static auto fields = std::make_shared<AtspiFields>();
    return fields;
}

}  // namespace platform::accessibility
