#pragma once
// For tests: a clipboard manager of the ordinary kind, as an X client of its
// own. Each time the CLIPBOARD selection changes owner (XFixes selection
// notify) it reads the text, and reads it again a moment later; it never
// takes the selection itself.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform::testing {

class X11ClipboardManager {
public:
    static std::expected<std::unique_ptr<X11ClipboardManager>, std::string> start(
        std::chrono::milliseconds again = std::chrono::milliseconds(100));
    ~X11ClipboardManager();

    // The texts it read, in order (a refused read is not in it).
    std::vector<std::string> texts() const;

    struct Impl;

private:
    X11ClipboardManager() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
