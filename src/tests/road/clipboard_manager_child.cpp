/*
 * A child process polls the fake manager's list every 10 ms and appends new texts to a file, which
 * the parent's object parses afresh on each read.
 */
#include "road/clipboard_manager_child.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/private_file.h"
#include "platform/testing/spawn.h"
#include "platform/testing/x11_clipboard_manager.h"

namespace road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int clipboard_manager_child(std::span<const std::string> args) {
    if (args.size() != 4) return 2;
    auto manager = platform::testing::X11ClipboardManager::start(std::chrono::milliseconds(std::stoi(args[2])));
    if (!manager) {
        std::fprintf(stderr, "%s\n", manager.error().c_str());
        return 1;
    }
    std::ofstream out(args[3], std::ios::binary | std::ios::app);
    out.flush();
    // Counts the texts already in the file, so each is written once; this relies on the list only
    // growing.
    for (std::size_t written = 0;; std::this_thread::sleep_for(10ms)) {
        const auto texts = (*manager)->texts();
        for (; written < texts.size(); ++written) out << texts[written] << '\0';
        out.flush();
    }
}

// The folder member is declared before the child, so it exists when these paths are built and
// outlives the child object.
ClipboardManagerChild::ClipboardManagerChild(std::chrono::milliseconds again)
    : child_("the clipboard manager",
             {"app_tests", kClipboardManagerRole, std::to_string(again.count()), (dir_.path() / "texts").string()},
             dir_.path() / "texts", dir_.path() / "stderr") {}

std::vector<std::string> ClipboardManagerChild::texts() const {
    std::vector<std::string> out;
    const std::string all = platform::read_file(dir_.path() / "texts").value_or("");
    // A text counts only once its NUL is there: "ab\0cd" gives just "ab", and "cd" waits for a
    // later call.
    for (std::size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1)
        out.push_back(all.substr(at, end - at));
    return out;
}

}  // namespace road
