// The services of the shell itself that pages may call (once admitted by the
// grant table). Operations Linux cannot serve are not registered, so the
// shell answers them "not available".
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/opener.h"
#include "platform/shell/page_shell.h"

namespace platform::shell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Reply = std::shared_ptr<Responder>;

// Reads a required text argument. An absent value and one that is not text fail alike, by a throw
// that ShellBase::dispatch turns into the call's rejection, so handlers use the result unchecked.
// A call without `path` is answered "invalid args: missing text argument `path`". An empty string
// passes.
std::string arg_text(const ServiceCall& c, const char* key) {
    auto it = c.args.find(key);
    if (it == c.args.end() || !it->is_string()) throw std::invalid_argument(std::string("missing text argument `") + key + "`");
    return it->get<std::string>();
}

// The lenient counterpart of arg_text: a value of the wrong type counts as absent instead of
// failing the call, while an empty string counts as present. find on json that is not an object
// finds nothing, so null args are fine here, unlike with json::value, which throws on them.
std::optional<std::string> opt_text(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The canonical form of a path argument inside the call's scope, or the
// refusal text.
std::expected<fs::path, std::string> scoped(PageShell& shell, const ServiceCall& c, const std::string& path) {
    // The scope is tested on the canonical form and that same form is returned, so operations must
    // use the result and not the page's spelling. Both failures give the same text, which quotes
    // the path as the page wrote it.
    auto canon = permissions::canonical_scoped_path(path);
    if (!canon || !permissions::path_in_scope(c.scope, *canon, shell.config().roots))
        return std::unexpected("forbidden path: " + path);
    return *canon;
}

json stat_json(const fs::path& p, bool follow) {
    struct stat st{};
    // stat describes the target of a link and lstat the link itself, so isSymlink can be true only
    // when `follow` is false. A failure is thrown with the system's reason and reaches the page
    // through dispatch.
    if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0)
        throw std::runtime_error("failed to get metadata of " + p.string() + ": " + std::strerror(errno));
    // Times are whole milliseconds since the epoch: 12 s and 345678901 ns give 12 * 1000 + 345 =
    // 12345. `mode` is the raw st_mode, file type bits included. `readonly` looks at the owner's
    // write bit alone, so 0464 counts as read-only although the group may write.
    return {{"isFile", S_ISREG(st.st_mode)},
            {"isDirectory", S_ISDIR(st.st_mode)},
            {"isSymlink", S_ISLNK(st.st_mode)},
            {"size", static_cast<std::uint64_t>(st.st_size)},
            {"mtime", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000},
            {"atime", static_cast<std::int64_t>(st.st_atim.tv_sec) * 1000 + st.st_atim.tv_nsec / 1000000},
            {"mode", st.st_mode},
            {"readonly", (st.st_mode & S_IWUSR) == 0}};
}

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open file at path: " + p.string());
    std::ostringstream s;
    // For an empty file this insertion sets the fail bit on `s`, since no character was copied,
    // but str() still returns "". An empty file therefore reads as empty text and not as an error.
    s << in.rdbuf();
    return s.str();
}

void fs_service(PageShell& shell) {
    // The registered handlers outlive this function, so they must not capture its locals or
    // `shell` by reference; the shell reaches them as an argument at call time. `reg` itself may
    // use references because it runs only here.
    auto reg = [&](const char* op, std::function<void(PageShell&, const ServiceCall&, Reply)> f) {
        shell.register_service(permissions::command_key("fs", op), std::move(f));
    };
    // Wraps an operation so that it runs only with a path that passed scoped(). A new operation on
    // `path` should be registered through this wrapper, as its body has no other check. Bodies may
    // throw, since dispatch answers for them.
    auto with_path = [](std::function<void(const fs::path&, const ServiceCall&, Reply)> body) {
        return [body](PageShell& sh, const ServiceCall& c, Reply r) {
            const std::string path = arg_text(c, "path");
            auto p = scoped(sh, c, path);
            if (!p) return r->reject(p.error());
            body(*p, c, r);
        };
    };
    reg("exists", with_path([](const fs::path& p, const ServiceCall&, Reply r) {
            // The error_code overload answers false when the path cannot be examined, where the
            // other one would throw and reject the call.
            std::error_code ec;
            r->resolve(fs::exists(p, ec));
        }));
    reg("stat", with_path([](const fs::path& p, const ServiceCall&, Reply r) { r->resolve(stat_json(p, true)); }));
    reg("lstat", with_path([](const fs::path& p, const ServiceCall&, Reply r) { r->resolve(stat_json(p, false)); }));
    reg("read_dir", with_path([](const fs::path& p, const ServiceCall&, Reply r) {
            // Starting from an array makes an empty directory answer [] and not null. is_directory
            // and is_regular_file follow links while is_symlink does not, so a link to a directory
            // is reported with both isDirectory and isSymlink true. A directory that cannot be
            // opened throws, which rejects the call.
            json out = json::array();
            for (const auto& e : fs::directory_iterator(p))
                out.push_back({{"name", e.path().filename().string()},
                               {"isDirectory", e.is_directory()},
                               {"isFile", e.is_regular_file()},
                               {"isSymlink", e.is_symlink()}});
            r->resolve(out);
        }));
    // Answers raw bytes through resolve_bytes, while read_text_file hands the same content over as
    // a JSON string.
    reg("read_file", with_path([](const fs::path& p, const ServiceCall&, Reply r) { r->resolve_bytes(read_whole(p)); }));
    reg("read_text_file", with_path([](const fs::path& p, const ServiceCall&, Reply r) { r->resolve(read_whole(p)); }));
    reg("write_file", with_path([](const fs::path& p, const ServiceCall& c, Reply r) {
            std::string data;
            // One arm of the conditional is a temporary, so `d` is bound to a copy that lives
            // until the handler ends. A missing `data` becomes null and falls through to the last
            // branch, as does a number or an object.
            const auto& d = c.args.contains("data") ? c.args.at("data") : json();
            if (d.is_string()) {
                data = d.get<std::string>();
            } else if (d.is_array()) {
                // Bytes, each a whole number from 0 to 255; anything else
                // would be written as some other byte.
                for (const auto& b : d) {
                    // The type test turns away -1 and 1.5, the comparison 256. [72, 105] becomes
                    // "Hi". The list is converted in full before the file is opened, so a bad
                    // element leaves an existing file as it was.
                    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
                        return r->reject("invalid args: `data` holds bytes from 0 to 255");
                    data += static_cast<char>(b.get<std::uint8_t>());
                }
            } else {
                return r->reject("missing argument `data`");
            }
            // Opening truncates the file, so a failure from here on can leave it empty or cut
            // short.
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << data;
            // Closing flushes the buffer, and only then does the stream state show a write that
            // failed late, for instance on a full disk. Testing `out` before this would miss it.
            out.close();
            if (!out) return r->reject("failed to write " + p.string());
            r->resolve(nullptr);
        }));
}

void opener_service(PageShell& shell) {
    shell.register_service("plugin:opener|open_url", [](PageShell& sh, const ServiceCall& c, Reply r) {
        const std::string url = arg_text(c, "url");
        // Tested before the opener is touched, on the URL exactly as the page sent it.
        if (!permissions::url_in_scope(c.scope, url)) return r->reject("forbidden url: " + url);
        auto done = sh.opener().open_url(url);
        done ? r->resolve(nullptr) : r->reject(done.error());
    });
    shell.register_service("plugin:opener|open_path", [](PageShell& sh, const ServiceCall& c, Reply r) {
        const std::string path = arg_text(c, "path");
        auto p = scoped(sh, c, path);
        if (!p) return r->reject(p.error());
        // The opener is given the canonical path that passed the scope test, not the text from the
        // page.
        auto done = sh.opener().open_path(p->string());
        done ? r->resolve(nullptr) : r->reject(done.error());
    });
    shell.register_service("plugin:opener|reveal_item_in_dir", [](PageShell& sh, const ServiceCall& c, Reply r) {
        const std::string path = arg_text(c, "path");
        auto p = permissions::canonical_scoped_path(path);
        if (!p) return r->reject(p.error());
        auto done = sh.opener().reveal_item_in_dir(p->string());
        done ? r->resolve(nullptr) : r->reject(done.error());
    });
}

// Builds the dialog from the page's arguments, none of which is required. The buttons come from
// the operation called and cannot be set by the page.
MessageDialog message_from(const json& a, MessageDialog::Buttons buttons) {
    MessageDialog d;
    d.message = opt_text(a, "message").value_or("");
    d.title = opt_text(a, "title").value_or("");
    // A kind other than "warning" and "error", a misspelt one included, falls back to Info.
    const auto kind = opt_text(a, "kind").value_or("info");
    d.kind = kind == "warning" ? MessageDialog::Kind::Warning : kind == "error" ? MessageDialog::Kind::Error
                                                                                : MessageDialog::Kind::Info;
    d.buttons = buttons;
    // The labels stay optional, so the dialog can tell a label that was not given from an empty
    // one.
    d.ok_label = opt_text(a, "okLabel");
    d.cancel_label = opt_text(a, "cancelLabel");
    return d;
}

FileDialog file_from(const json& a) {
    FileDialog d;
    d.title = opt_text(a, "title").value_or("");
    d.default_path = opt_text(a, "defaultPath");
    // value() uses its default only for a missing key. A present value of another type, such as
    // "yes" here, throws and the call is refused as having invalid args.
    d.directory = a.value("directory", false);
    d.multiple = a.value("multiple", false);
    // `filters` that is not a list is ignored, but an entry in the list that is not an object
    // throws. An entry without a name or extensions gets empty ones.
    if (a.contains("filters") && a.at("filters").is_array())
        for (const auto& f : a.at("filters"))
            d.filters.push_back({f.value("name", ""), f.value("extensions", std::vector<std::string>{})});
    return d;
}

void dialog_service(PageShell& shell) {
    // Makes the handlers of the three message dialogs. `answer_bool` decides whether the page
    // learns the choice: ask and confirm resolve to true or false, message resolves to null
    // whichever button was pressed.
    auto msg = [](MessageDialog::Buttons b, bool answer_bool) {
        return [b, answer_bool](PageShell& sh, const ServiceCall& c, Reply r) {
            auto d = message_from(c.args, b);
            // The dialog runs on the main loop and the handler returns at once. The captured
            // responder keeps the call open until the user answers. When the loop takes no more
            // work the task will not run, so the call must be rejected here or the page would wait
            // for ever.
            if (!sh.main_thread().post([&sh, d, r, answer_bool] {
                    sh.dialogs().message(d, [r, answer_bool](bool ok) { answer_bool ? r->resolve(ok) : r->resolve(nullptr); });
                }))
                r->reject("the main loop is closed");
        };
    };
    shell.register_service("plugin:dialog|message", msg(MessageDialog::Buttons::Ok, false));
    shell.register_service("plugin:dialog|ask", msg(MessageDialog::Buttons::YesNo, true));
    shell.register_service("plugin:dialog|confirm", msg(MessageDialog::Buttons::OkCancel, true));
    shell.register_service("plugin:dialog|open", [](PageShell& sh, const ServiceCall& c, Reply r) {
        // The arguments are read before posting, while dispatch can still turn a throw into an
        // answer; a throw inside the posted task would be outside its reach.
        auto d = file_from(c.args);
        sh.main_thread().post([&sh, d, r] {
            sh.dialogs().open(d, [r, multiple = d.multiple](std::optional<std::vector<std::string>> paths) {
                // A cancelled dialog answers null. Otherwise the shape follows `multiple`: with it
                // ["/a", "/b"] goes out as a list, without it the page gets the first path as
                // plain text, or null when the list is empty.
                if (!paths) return r->resolve(nullptr);
                if (multiple) return r->resolve(*paths);
                r->resolve(paths->empty() ? json() : json(paths->front()));
            });
        });
    });
    shell.register_service("plugin:dialog|save", [](PageShell& sh, const ServiceCall& c, Reply r) {
        auto d = file_from(c.args);
        sh.main_thread().post([&sh, d, r] {
            sh.dialogs().save(d, [r](std::optional<std::string> p) { p ? r->resolve(*p) : r->resolve(nullptr); });
        });
    });
}

// Finds the window a call is about: the one named by a `label` argument, else the window the call
// came from. The returned pointer keeps the window alive even if it is removed from the shell
// meanwhile. An unknown label throws, so callers need no null check.
std::shared_ptr<Window> calling_window(PageShell& sh, const ServiceCall& c) {
    auto label = opt_text(c.args, "label").value_or(c.label);
    auto w = sh.window(label);
    if (!w) throw std::runtime_error("window not found: " + label);
    return w;
}

json monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"position", {{"x", m.frame.x}, {"y", m.frame.y}}},
            {"size", {{"width", m.frame.width}, {"height", m.frame.height}}},
            {"workArea", {{"position", {{"x", m.work_area.x}, {"y", m.work_area.y}}},
                          {"size", {{"width", m.work_area.width}, {"height", m.work_area.height}}}}},
            {"scaleFactor", m.scale}};
}

// Settles a call from a window query: `f` turns the value into JSON, and an error text becomes the
// rejection. Callers must name T, because a lambda cannot be matched against
// std::function<json(const T&)> by deduction.
template <class T>
void answer(Reply r, const std::expected<T, std::string>& v, std::function<json(const T&)> f) {
    v ? r->resolve(f(*v)) : r->reject(v.error());
}

void window_service(PageShell& shell) {
    auto reg = [&](const char* op, ServiceHandler h) { shell.register_service(permissions::command_key("window", op), std::move(h)); };
    // answer tests whether the query gave a result, not what the result is: an expected that holds
    // false is a success and resolves to false.
    auto flag = [](std::function<std::expected<bool, std::string>(Window&)> q) -> ServiceHandler {
        return [q](PageShell& sh, const ServiceCall& c, Reply r) {
            answer<bool>(r, q(*calling_window(sh, c)), [](const bool& b) { return json(b); });
        };
    };
    auto constant = [](json v) -> ServiceHandler {
        return [v](PageShell& sh, const ServiceCall& c, Reply r) {
            // The window is looked up only for the check: a call naming an unknown window is
            // rejected rather than given the fixed answer.
            calling_window(sh, c);
            r->resolve(v);
        };
    };
    reg("is_visible", flag([](Window& w) { return w.is_visible(); }));
    reg("is_minimized", flag([](Window& w) { return w.is_minimized(); }));
    reg("is_focused", flag([](Window& w) { return w.is_focused(); }));
    for (const char* op : {"is_maximized", "is_fullscreen", "is_always_on_top"}) reg(op, constant(false));
    for (const char* op : {"is_enabled", "is_closable", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable"})
        reg(op, constant(true));
    for (const char* op : {"activity_name", "scene_identifier"}) reg(op, constant(nullptr));
    reg("title", [](PageShell& sh, const ServiceCall& c, Reply r) {
        answer<std::string>(r, calling_window(sh, c)->title(), [](const std::string& t) { return json(t); });
    });
    reg("theme", [](PageShell& sh, const ServiceCall& c, Reply r) {
        answer<Theme>(r, calling_window(sh, c)->theme(), [](const Theme& t) { return json(t == Theme::Dark ? "dark" : "light"); });
    });
    reg("scale_factor", [](PageShell& sh, const ServiceCall& c, Reply r) {
        answer<double>(r, calling_window(sh, c)->scale_factor(), [](const double& s) { return json(s); });
    });
    // One factory for four operations: `inner` picks the rectangle and `size` picks which half of
    // it is sent, so rect(false, true) answers the outer width and height.
    auto rect = [](bool inner, bool size) -> ServiceHandler {
        return [inner, size](PageShell& sh, const ServiceCall& c, Reply r) {
            auto w = calling_window(sh, c);
            answer<Rect>(r, inner ? w->inner_rect() : w->outer_rect(), [size](const Rect& x) {
                return size ? json{{"width", x.width}, {"height", x.height}} : json{{"x", x.x}, {"y", x.y}};
            });
        };
    };
    reg("inner_size", rect(true, true));
    reg("outer_size", rect(false, true));
    reg("inner_position", rect(true, false));
    reg("outer_position", rect(false, false));
    reg("get_all_windows", [](PageShell& sh, const ServiceCall&, Reply r) { r->resolve(sh.window_labels()); });
    reg("available_monitors", [](PageShell& sh, const ServiceCall&, Reply r) {
        json out = json::array();
        for (const auto& m : sh.monitors()) out.push_back(monitor_json(m));
        r->resolve(out);
    });
    // Answers the first monitor marked primary, or null when none is, so pages must expect null.
    auto primary = [](PageShell& sh, const ServiceCall&, Reply r) {
        for (const auto& m : sh.monitors())
            if (m.primary) return r->resolve(monitor_json(m));
        r->resolve(nullptr);
    };
    reg("primary_monitor", primary);
    reg("current_monitor", primary);
    reg("monitor_from_point", [](PageShell& sh, const ServiceCall& c, Reply r) {
        const double x = c.args.value("x", 0.0), y = c.args.value("y", 0.0);
        // Left and top edges belong to a monitor, right and bottom edges do not. With monitors at
        // x 0 and x 1920, each 1920 wide, x 1919 falls on the first and x 1920 on the second.
        // Where frames overlap the first in the list wins; a point outside them all gives null.
        for (const auto& m : sh.monitors())
            if (x >= m.frame.x && y >= m.frame.y && x < m.frame.x + m.frame.width && y < m.frame.y + m.frame.height)
                return r->resolve(monitor_json(m));
        r->resolve(nullptr);
    });
    reg("start_dragging", constant(nullptr));
}

void webview_service(PageShell& shell) {
    shell.register_service("plugin:webview|get_all_webviews", [](PageShell& sh, const ServiceCall&, Reply r) {
        json out = json::array();
        // A webview goes by the label of its window, so both fields carry the same text.
        for (const auto& l : sh.window_labels()) out.push_back({{"label", l}, {"windowLabel", l}});
        r->resolve(out);
    });
    // Size and position are both taken from the window's inner rectangle.
    auto rect = [](bool size) -> ServiceHandler {
        return [size](PageShell& sh, const ServiceCall& c, Reply r) {
            answer<Rect>(r, calling_window(sh, c)->inner_rect(), [size](const Rect& x) {
                return size ? json{{"width", x.width}, {"height", x.height}} : json{{"x", x.x}, {"y", x.y}};
            });
        };
    };
    shell.register_service("plugin:webview|webview_size", rect(true));
    shell.register_service("plugin:webview|webview_position", rect(false));
}

void event_service(PageShell& shell) {
    shell.register_service("plugin:event|emit", [](PageShell& sh, const ServiceCall& c, Reply r) {
        // The event name is read before emit_json is entered, so a call without one is rejected
        // and emits nothing. A missing payload is sent as null.
        sh.events().emit_json(EventTarget::all(), arg_text(c, "event"), c.args.value("payload", json()));
        r->resolve(nullptr);
    });
    shell.register_service("plugin:event|emit_to", [](PageShell& sh, const ServiceCall& c, Reply r) {
        // The target may be plain text, "main", or an object, {"label": "main"}. An object without
        // a label gives an empty one. A missing target is null here, on which value() throws, so
        // the call is refused.
        const auto& t = c.args.contains("target") ? c.args.at("target") : json();
        std::string label = t.is_string() ? t.get<std::string>() : t.value("label", "");
        sh.events().emit_json(EventTarget::window(label), arg_text(c, "event"), c.args.value("payload", json()));
        r->resolve(nullptr);
    });
    // Pages keep their own listener tables; the stream carries every event.
    shell.register_service("plugin:event|listen", [](PageShell&, const ServiceCall&, Reply r) { r->resolve(0); });
    shell.register_service("plugin:event|unlisten", [](PageShell&, const ServiceCall&, Reply r) { r->resolve(nullptr); });
}

void app_service(PageShell& shell) {
    // `f` runs at each call, so the configuration is read then and not at registration.
    auto fact = [&](const char* op, std::function<json(PageShell&)> f) {
        shell.register_service(permissions::command_key("app", op),
                               [f](PageShell& sh, const ServiceCall&, Reply r) { r->resolve(f(sh)); });
    };
    fact("name", [](PageShell& sh) { return json(sh.config().product_name); });
    fact("version", [](PageShell& sh) { return json(sh.config().version); });
    fact("identifier", [](PageShell& sh) { return json(sh.config().identifier); });
    fact("shell_version", [](PageShell&) { return json("1.0.0"); });
    fact("bundle_type", [](PageShell&) { return json(nullptr); });
    fact("supports_multiple_windows", [](PageShell&) { return json(true); });
    fact("register_listener", [](PageShell&) { return json(nullptr); });
    fact("remove_listener", [](PageShell&) { return json(nullptr); });
}

void path_service(PageShell& shell) {
    // Each path operation is a function from the arguments to the answer. A throw in `f` leaves
    // the call unanswered here, and dispatch rejects it.
    auto reg = [&](const char* op, std::function<json(PageShell&, const json&)> f) {
        shell.register_service(permissions::command_key("path", op),
                               [f](PageShell& sh, const ServiceCall& c, Reply r) { r->resolve(f(sh, c.args)); });
    };
    auto path_arg = [](const json& a) { return fs::path(a.value("path", std::string())); };
    reg("basename", [path_arg](PageShell&, const json& a) {
        auto name = path_arg(a).filename().string();
        // "/a/report.txt" with ext ".txt" gives "report". The ends_with test also guarantees that
        // the subtraction cannot wrap below zero.
        if (auto ext = opt_text(a, "ext"); ext && name.ends_with(*ext)) name.resize(name.size() - ext->size());
        return json(name);
    });
    reg("dirname", [path_arg](PageShell&, const json& a) { return json(path_arg(a).parent_path().string()); });
    reg("extname", [path_arg](PageShell&, const json& a) {
        auto e = path_arg(a).extension().string();
        // The dot is dropped: "a.tar.gz" gives "gz". The empty case is kept apart because
        // substr(1) on an empty string throws. A name such as ".bashrc" has no extension and gives
        // "".
        return json(e.empty() ? e : e.substr(1));
    });
    reg("is_absolute", [path_arg](PageShell&, const json& a) { return json(path_arg(a).is_absolute()); });
    reg("normalize", [path_arg](PageShell&, const json& a) { return json(path_arg(a).lexically_normal().string()); });
    auto joined = [](const json& a) {
        fs::path p;
        if (a.contains("paths"))
            for (const auto& s : a.at("paths")) p /= s.get<std::string>();
        return p;
    };
    reg("join", [joined](PageShell&, const json& a) { return json(joined(a).lexically_normal().string()); });
    // A relative result is completed with the process's working directory. Dots are then removed
    // from the text alone, without following links.
    reg("resolve", [joined](PageShell&, const json& a) { return json(fs::absolute(joined(a)).lexically_normal().string()); });
    reg("resolve_directory", [](PageShell& sh, const json& a) {
        const std::string d = a.value("directory", std::string());
        fs::path base;
        // Four names share the one application data root. An unknown name throws and is reported
        // to the page as an invalid argument.
        if (d == "AppData" || d == "AppLocalData" || d == "AppConfig" || d == "AppCache") base = sh.config().roots.app_data;
        else if (d == "Resource") base = sh.config().roots.resource;
        else if (d == "Home") base = std::getenv("HOME") ? std::getenv("HOME") : "";
        else if (d == "Temp") base = fs::temp_directory_path();
        else throw std::invalid_argument("unknown directory `" + d + "`");
        if (auto p = opt_text(a, "path")) base /= *p;
        return json(base.lexically_normal().string());
    });
}

void process_service(PageShell& shell) {
    shell.register_service("plugin:process|exit", [](PageShell& sh, const ServiceCall& c, Reply r) {
        // Answered first, because the shell may be gone once exit has been called.
        r->resolve(nullptr);
        sh.exit(c.args.value("code", 0));
    });
    shell.register_service("plugin:process|restart", [](PageShell& sh, const ServiceCall&, Reply r) {
        r->resolve(nullptr);
        // Posted, so that the handler can return before the restart begins.
        sh.main_thread().post([&sh] { sh.restart(); });
    });
}

// On Linux no permission gate stands before accessibility, the microphone
// (PulseAudio), the screen, the camera, the disk or the input devices.
void permissions_service(PageShell& shell) {
    for (const char* k : {"accessibility", "full_disk_access", "screen_recording", "microphone", "camera", "input_monitoring"}) {
        shell.register_service(std::string("plugin:macos-permissions|check_") + k + "_permission",
                               [](PageShell&, const ServiceCall&, Reply r) { r->resolve(true); });
        shell.register_service(std::string("plugin:macos-permissions|request_") + k + "_permission",
                               [](PageShell&, const ServiceCall&, Reply r) { r->resolve(nullptr); });
    }
}

// A page's own records (its uncaught errors above all) in the native log,
// under the target "webview:<window>"; levels 1 (trace) to 5 (error).
void log_service(PageShell& shell) {
    shell.register_service("plugin:log|log", [](PageShell&, const ServiceCall& c, Reply r) {
        const auto level = c.args.value("level", 3);
        // Levels outside the range are clamped: 0 logs as trace and 9 as error. A missing level
        // counts as 3, info.
        const auto lv = level <= 1   ? log::Level::trace
                        : level == 2 ? log::Level::debug
                        : level == 3 ? log::Level::info
                        : level == 4 ? log::Level::warn
                                     : log::Level::error;
        // The window name comes from the call itself and not from its arguments, so a page cannot
        // log under another window's name this way.
        log::write(lv, "webview:" + c.label, opt_text(c.args, "message").value_or(""));
        r->resolve(nullptr);
    });
}

}  // namespace

// Fills the shell's service table; ShellBase::start_server calls it. The keys are distinct, so the
// order of these lines does not matter. Registering one of these keys again later replaces the
// handler.
void register_builtin_services(PageShell& shell) {
    fs_service(shell);
    opener_service(shell);
    dialog_service(shell);
    window_service(shell);
    webview_service(shell);
    event_service(shell);
    app_service(shell);
    path_service(shell);
    process_service(shell);
    permissions_service(shell);
    log_service(shell);
}

// Success means that xdg-open was started, not that it opened the target, since nothing waits for
// it. The target travels as one argument without a shell, so spaces in it need no quoting.
std::expected<void, std::string> XdgOpener::run(const std::string& target) {
    system::SpawnRequest req;
    req.program = "xdg-open";
    req.search_path = true;
    req.args = {target};
    if (auto r = spawner_.spawn_detached(req); !r) return std::unexpected("xdg-open could not be started: " + r.error().message());
    return {};
}
std::expected<void, std::string> XdgOpener::open_url(const std::string& url) { return run(url); }
std::expected<void, std::string> XdgOpener::open_path(const std::string& path) { return run(path); }
std::expected<void, std::string> XdgOpener::reveal_item_in_dir(const std::string& path) {
    // Opens the containing directory, without pointing out the item: "/home/a/b.txt" opens
    // "/home/a".
    return run(std::filesystem::path(path).parent_path().string());
}

}  // namespace platform::shell
