#pragma once
// Text fields of other applications, read through the accessibility
// interface: the focused element, its role, its text and selection in
// UTF-16 code units, and the switches that turn an application's tree on.
// Reads only; nothing here changes a field.
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::accessibility {

struct CharRange {
    std::int64_t location = 0, length = 0;
    bool operator==(const CharRange&) const = default;
};

class TextElement {
public:
    virtual ~TextElement() = default;
    virtual std::optional<std::int32_t> pid() const = 0;
    virtual std::optional<std::string> role() const = 0;
    virtual std::optional<std::string> subrole() const = 0;
    virtual std::optional<std::int64_t> number_of_characters() const = 0;
    virtual std::optional<std::u16string> value() const = 0;
    virtual std::optional<CharRange> selected_range() const = 0;
    virtual std::optional<std::u16string> string_for_range(CharRange range) const = 0;
    // The same element of the same application.
    virtual bool same_as(const TextElement& other) const = 0;
};

class TextFields {
public:
    virtual ~TextFields() = default;
    // The bound on every later element call.
    virtual void set_messaging_timeout(std::chrono::milliseconds timeout) = 0;
    // The element that holds the keyboard focus; none when nothing answers.
    virtual std::shared_ptr<TextElement> focused_element() = 0;
    // Sets a flag attribute on an application's element ("AXManualAccessibility",
    // "AXEnhancedUserInterface"); false when refused.
    virtual bool set_app_flag(std::int32_t pid, std::string_view attribute, bool value) = 0;
    virtual bool secure_input_enabled() = 0;
};

// Linux: the AT-SPI 2 accessibility bus of the session (DISPLAY and the
// session bus must be set): the focused object of the active window that
// has a text interface. Applications that publish no text there are not
// readable.
std::shared_ptr<TextFields> system_text_fields();

// The accessible that holds the keyboard focus, as the session's
// accessibility bus tells it: the name of its application there, its role as
// AT-SPI names roles ("terminal", "entry", "text") and its process. None when
// no application answers (no bus, or applications that publish nothing)
// within `bound`.
struct FocusedAccessible {
    std::string application;
    std::string role;
    std::int32_t pid = 0;
};
std::optional<FocusedAccessible> focused_accessible(std::chrono::milliseconds bound);

// A scriptable field: text, selection, role, pid and focus, changed by the
// test between reads.
class FakeField final : public TextElement {
public:
    struct State {
        std::u16string text;
        std::optional<CharRange> selection;
        std::string role = "AXTextArea";
        std::optional<std::string> subrole;
        std::int32_t pid = 0;
        bool readable = true;  // false: every read fails
    };
    explicit FakeField(State s) : s_(std::move(s)) {}
    void change(const std::function<void(State&)>& f) {
        std::lock_guard lk(mu_);
        f(s_);
    }
    State state() const {
        std::lock_guard lk(mu_);
        return s_;
    }
    int reads() const {
        std::lock_guard lk(mu_);
        return reads_;
    }

    std::optional<std::int32_t> pid() const override { return state().pid; }
    std::optional<std::string> role() const override { return state().role; }
    std::optional<std::string> subrole() const override { return state().subrole; }
    std::optional<std::int64_t> number_of_characters() const override {
        auto s = state();
        if (!s.readable) return std::nullopt;
        return static_cast<std::int64_t>(s.text.size());
    }
    std::optional<std::u16string> value() const override {
        auto s = state();
        if (!s.readable) return std::nullopt;
        return s.text;
    }
    std::optional<CharRange> selected_range() const override {
        auto s = state();
        if (!s.readable) return std::nullopt;
        return s.selection;
    }
    std::optional<std::u16string> string_for_range(CharRange r) const override {
        std::lock_guard lk(mu_);
        ++reads_;
        if (!s_.readable || r.location < 0 || r.length < 0 ||
            static_cast<std::size_t>(r.location + r.length) > s_.text.size())
            return std::nullopt;
        return s_.text.substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length));
    }
    bool same_as(const TextElement& other) const override { return &other == this; }

private:
    mutable std::mutex mu_;
    State s_;
    mutable int reads_ = 0;
};

class FakeTextFields final : public TextFields {
public:
    void set_messaging_timeout(std::chrono::milliseconds t) override {
        std::lock_guard lk(mu_);
        timeout_ = t;
    }
    std::shared_ptr<TextElement> focused_element() override {
        std::lock_guard lk(mu_);
        return focused_;
    }
    bool set_app_flag(std::int32_t pid, std::string_view attribute, bool) override {
        std::lock_guard lk(mu_);
        flags_set_.push_back(std::string(attribute));
        return accept_flags_;
    }
    bool secure_input_enabled() override {
        std::lock_guard lk(mu_);
        return secure_;
    }

    void focus(std::shared_ptr<TextElement> e) {
        std::lock_guard lk(mu_);
        focused_ = std::move(e);
    }
    void set_secure(bool on) {
        std::lock_guard lk(mu_);
        secure_ = on;
    }
    void set_accept_flags(bool on) {
        std::lock_guard lk(mu_);
        accept_flags_ = on;
    }
    std::vector<std::string> flags_set() const {
        std::lock_guard lk(mu_);
        return flags_set_;
    }
    std::chrono::milliseconds timeout() const {
        std::lock_guard lk(mu_);
        return timeout_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<TextElement> focused_;
    bool secure_ = false;
    bool accept_flags_ = true;
    std::vector<std::string> flags_set_;
    std::chrono::milliseconds timeout_{0};
};

}  // namespace platform::accessibility
