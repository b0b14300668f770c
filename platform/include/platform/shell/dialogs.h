#pragma once
// Native dialogs (GTK in the shell), answered through a callback on the main
// thread. Scripted in tests (platform/testing/shell_double.h).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::shell {

struct MessageDialog {
    enum class Kind { Info, Warning, Error };
    enum class Buttons { Ok, OkCancel, YesNo };
    std::string title;
    std::string message;
    Kind kind = Kind::Info;
    Buttons buttons = Buttons::Ok;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialog {
    std::string title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool directory = false;
    bool multiple = false;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // done(true) for OK / Yes.
    virtual void message(const MessageDialog& d, std::function<void(bool)> done) = 0;
    // The chosen paths, or nothing when cancelled.
    virtual void open(const FileDialog& d, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
    virtual void save(const FileDialog& d, std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace platform::shell
