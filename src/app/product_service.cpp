/*
 * Answers the page's product commands (updates, restart, moving the install, log, feedback,
 * consent) and builds the host structs through which those modules reach the shell, the file
 * system and other processes. start_product_service makes or reuses the one update checker in the
 * shell's state, connects the tray and menu ports to it and registers the command object that
 * shares it. Restart and move hosts are built for each use, because they copy the labels and menu
 * ports of that moment. The callbacks refer to the shell without owning it, so it must outlive the
 * checker, the ports and a restart under way. keep_install_entry stands apart and looks after the
 * desktop entries of an installed copy.
 */
#include "app/product_service.h"

#include <sys/utsname.h>

#include <mutex>

#include "app_facts/package_info.h"
#include "app_identity.h"
#include "app_menu/app_menu.h"
#include "autostart/autostart.h"
#include "command_frame/services.h"
#include "main_window.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "platform/base/thread.h"
#include "platform/shell/dialogs.h"
#include "platform/system/process.h"
#include "platform/shell/file_manager.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "sorvi/feedback/feedback.h"
#include "sorvi/konto/konto.h"
#include "sorvi/models/models.h"
#include "sorvi/onboarding/onboarding.h"
#include "sorvi/support/logg.h"
#include "sorvi/oppdatering/config.h"
#include "sorvi/polish/sidecar/sidecar.h"
#include "tray/tray.h"
#include "tray_i18n/tray_i18n.h"
#include "user_errors/user_errors.h"
#include "utils/env_flag.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"

namespace app {

namespace {

using command_frame::Answer;
using command_frame::Json;
using platform::shell::Shell;

// Updates are off when the environment flag is set or the update configuration is not the build's
// own. If that question has no answer, it counts as not its own, so doubt turns updates off.
bool forced_off() {
    static const bool disabled = utils::env_flag("ORVIK_DISABLE_UPDATER");  // read once per process
    return disabled || !sorvi::oppdatering::config_is_own().value_or(false);
}

// None when the executable is unknown or does not lie in an install folder. The checker, the tray
// and the desktop entry all take this as the test for an installed copy.
std::optional<std::filesystem::path> running_install_folder() {
    auto exe = platform::system::system_bundles().executable();
    return exe ? platform::system::install_folder_of(*exe) : std::nullopt;
}

// The user's applications folder ($XDG_DATA_HOME/applications, by default
// ~/.local/share/applications); none without a home.
std::optional<std::filesystem::path> applications_folder() {
    // An empty variable counts as unset: with XDG_DATA_HOME="" and HOME=/home/u the answer is
    // /home/u/.local/share/applications.
    const auto xdg = utils::env_text("XDG_DATA_HOME");
    const auto home = utils::env_text("HOME");
    if (xdg && !xdg->empty()) return std::filesystem::path(*xdg) / "applications";
    if (home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share" / "applications";
    return std::nullopt;
}

// A copy, so ports filled in afterwards are not seen through it. Without registered ports the
// functions are empty, and callers must test each one before calling it.
app_menu::MenuPorts menu_ports(Shell& shell) {
    auto p = shell.state().try_get<app_menu::MenuPorts>();
    return p ? *p : app_menu::MenuPorts{};
}

// The two folders stay unset when their variables are missing or empty, so no empty path is passed
// on as a folder.
sorvi::support::SupportHost support_host(Shell& shell) {
    sorvi::support::SupportHost h;
    h.log_dir = [] { return portable::app_log_dir(); };
    if (auto home = utils::env_text("HOME"); home && !home->empty()) h.home = std::filesystem::path(*home);
    if (auto conf = utils::env_text("XDG_CONFIG_HOME"); conf && !conf->empty()) h.config_home = std::filesystem::path(*conf);
    h.version = package_info(shell).version;
    // localtime_r writes into this call's own tm, so calls on different threads do not share a
    // buffer.
    h.local_now = [] {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        ::localtime_r(&now, &t);
        return t;
    };
    h.show = platform::shell::show_items;
    return h;
}

sorvi::feedback::FeedbackHost feedback_host(Shell& shell) {
    sorvi::feedback::FeedbackHost h;
    h.data_dir = [] { return portable::app_data_dir(); };
    h.url = sorvi::feedback::feedback_url();
    h.beta_token = sorvi::feedback::beta_token();
    auto host = shell.state().try_get<settings::SettingsHost>();
    // Holds the settings host and the version by value, so it may run after feedback_host has
    // returned. The language is read when it runs.
    h.diag = [host, version = package_info(shell).version] {
        sorvi::feedback::Diag d;
        d.app_version = version;
        struct utsname u {};
        // When uname fails, os_text is told that the release is unknown instead of getting an
        // empty one.
        d.os = sorvi::feedback::os_text(::uname(&u) == 0 ? std::optional<std::string_view>(u.release) : std::nullopt);
        const auto m = sorvi::models::machine_info();
        // An unknown processor becomes empty text and unknown memory becomes 0, so missing machine
        // facts do not stop the feedback.
        d.chip = m.cpu_brand.value_or("");
        d.ram_gb = m.memory_gib.value_or(0);
        d.locale = host ? settings::get_settings(*host).app_language : settings::AppSettings{}.app_language;
        return d;
    };
    return h;
}

// Turns a result into a command's answer: the error text becomes the failure's JSON string and the
// value is sent as it is. T cannot be void, since the value is read.
template <class T>
Answer reply(const std::expected<T, std::string>& r) {
    if (!r) return command_frame::fail(Json(r.error()));
    return command_frame::value(*r);
}

// One object serves the commands by comparing names in turn. It shares the checker with the tray
// and menu ports, so a status answered here and the tray's "ready" come from the same place.
class ProductCommands final : public sorvi::tjenester::ProductService {
public:
    ProductCommands(Shell& shell, std::shared_ptr<sorvi::oppdatering::Checker> checker)
        : shell_(shell), checker_(std::move(checker)) {}

    // The third argument is not used. Each matching branch returns, so reaching the end means the
    // name is unknown.
    Answer run(std::string_view command, const Json& args, const std::string&) override {
        namespace o = sorvi::oppdatering;
        if (command == "sorvi_oppdatering_status") return command_frame::value(checker_->status());
        // The check's own result is dropped: the command succeeds and the status read afterwards
        // tells the page how it went.
        if (command == "sorvi_oppdatering_sjekk") {
            (void)checker_->check_and_install(true);
            return command_frame::value(checker_->status());
        }
        if (command == "sorvi_oppdatering_start_pa_nytt" || command == "sorvi_start_pa_nytt") {
            // Without a version ready only the second restarts (into what
            // is on disk).
            if (checker_->ready() || command == "sorvi_start_pa_nytt") o::restart_into_new_version(restart_host(shell_));
            // Also the answer when nothing was restarted, as for "sorvi_oppdatering_start_pa_nytt"
            // with no version ready.
            return command_frame::null_reply();
        }
        // Only whether there is a move status goes to the page, as true or false.
        if (command == "sorvi_flytt_status")
            return command_frame::value(sorvi::flytt::flytt_status(platform::system::system_bundles()).has_value());
        if (command == "sorvi_flytt_til_programmer") {
            auto r = sorvi::flytt::sorvi_flytt_til_programmer(move_host(shell_));
            if (!r) return command_frame::fail(Json(r.error()));
            return command_frame::null_reply();
        }
        if (command == "sorvi_send_logg") {
            std::optional<std::filesystem::path> folder;
            // A "mappe" that is missing or not text leaves the folder unset instead of failing the
            // command.
            if (auto it = args.find("mappe"); it != args.end() && it->is_string()) folder = it->get<std::string>();
            auto r = sorvi::support::sorvi_send_logg(support_host(shell_), folder);
            if (!r) return command_frame::fail(Json(r.error()));
            return command_frame::value(*r);
        }
        if (command == "sorvi_send_tilbakemelding") {
            // A field that is missing or not text is read as empty text, and the feedback call
            // decides what to make of it.
            auto text = [&args](const char* k) {
                auto it = args.find(k);
                return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            auto r = sorvi::feedback::sorvi_send_tilbakemelding(feedback_host(shell_), text("melding"), text("kontakt"));
            if (!r) return command_frame::fail(Json(r.error()));
            return command_frame::value(Json(*r));
        }
        if (command == "sorvi_kanal" || command == "sorvi_nyheter") {
            // Held in a local so that the account stays in place while the raw pointer from get()
            // is in use.
            auto k = sorvi::konto::konto();
            if (command == "sorvi_kanal") {
                auto r = sorvi::onboarding::sorvi_kanal(k.get());
                // No answer to give is null to the page, not a failure.
                return r ? command_frame::value(*r) : command_frame::null_reply();
            }
            auto r = sorvi::onboarding::sorvi_nyheter(k.get());
            return r ? command_frame::value(*r) : command_frame::null_reply();
        }
        if (command == "sorvi_kanal_svar") {
            // A missing "svar" is read as JSON null, so it goes through the same strict reading as
            // a malformed one and the failure names the field.
            auto svar = strict_json::read<sorvi::tjenester::KanalSvar>(args.value("svar", Json()));
            if (!svar) return command_frame::fail(Json(command_frame::invalid_args(command, "svar", svar.error().to_string())));
            return reply(sorvi::onboarding::sorvi_kanal_svar(sorvi::konto::konto().get(), *svar));
        }
        if (command == "sorvi_epost_samtykke") {
            // Both fields are read before either is judged; when both are wrong, the failure names
            // "svar".
            auto svar = strict_json::read<sorvi::tjenester::SamtykkeSvar>(args.value("svar", Json()));
            auto kilde = strict_json::read<sorvi::tjenester::SamtykkeKilde>(args.value("kilde", Json()));
            if (!svar) return command_frame::fail(Json(command_frame::invalid_args(command, "svar", svar.error().to_string())));
            if (!kilde) return command_frame::fail(Json(command_frame::invalid_args(command, "kilde", kilde.error().to_string())));
            return reply(sorvi::onboarding::sorvi_epost_samtykke(sorvi::konto::konto().get(), *svar, *kilde));
        }
        if (command == "sorvi_kontakt") {
            // The menu's contact entry: the support mail opens; a failed open
            // answers the address to write to, in the window's language (the
            // page shows it as it is), and its own text is the log's.
            if (auto e = app_menu::contact_mailto_url(shell_)) {
                platform::log::warn(app_menu::kLogTarget, "The support mail could not be opened: {}", *e);
                // Looked up at the time of the failure, so the text follows the language chosen
                // now; without a settings host it uses the default language.
                auto host = shell_.state().try_get<settings::SettingsHost>();
                const std::string language = host ? settings::get_settings(*host).app_language : settings::AppSettings{}.app_language;
                return command_frame::fail(Json(user_errors::mail_error_text(language, app_menu::support_email())));
            }
            return command_frame::null_reply();
        }
        return command_frame::fail(Json(command_frame::state_text("tjenester", command)));
    }

private:
    // A reference, not ownership: the shell's state holds this object, so the shell is there for
    // as long as the object is.
    Shell& shell_;
    std::shared_ptr<sorvi::oppdatering::Checker> checker_;
};

}  // namespace

// Collects what a restart needs. The labels and menu ports are copied here, so a host kept for
// later would ask in an old language and miss ports filled in since; make a new one for each
// restart.
sorvi::oppdatering::RestartHost restart_host(Shell& shell) {
    Shell* sh = &shell;
    const auto labels = tray_i18n::labels_for_settings(shell);
    const auto ports = menu_ports(shell);
    sorvi::oppdatering::RestartHost h;
    // Without an active_meeting port the answer is that no meeting is recording, and then there is
    // none to ask about.
    h.meeting_recording = [ports] { return ports.active_meeting && ports.active_meeting().has_value(); };
    // Stops only a meeting that is running, and waits for its files after the stop, never before.
    // The wait has an upper bound and both results are dropped, so a failed stop does not keep
    // this call from returning.
    h.stop_meeting = [ports] {
        if (ports.active_meeting && ports.active_meeting() && ports.stop_meeting) {
            (void)ports.stop_meeting();
            if (ports.wait_meeting_files) (void)ports.wait_meeting_files(app_menu::kMeetingFilesBound);
        }
    };
    h.stop_model_server = [] { polish::sidecar::polish_sidecar().stop(); };
    h.show_main_window = [sh] { sh->main_thread().post([sh] { ::show_main_window(*sh); }); };
    // Returns before the user has answered: the dialog is posted to the main thread and the choice
    // arrives through done. What depends on the answer must therefore happen in done, not after
    // this call.
    h.ask = [sh](const std::string& title, const std::string& text, const std::string& confirm,
                 const std::string& cancel, std::function<void(bool)> done) {
        platform::shell::MessageDialog d;
        d.title = title;
        d.message = text;
        d.kind = platform::shell::MessageDialog::Kind::Warning;
        d.buttons = platform::shell::MessageDialog::Buttons::OkCancel;
        d.ok_label = confirm;
        d.cancel_label = cancel;
        sh->main_thread().post([sh, d, done = std::move(done)] { sh->dialogs().message(d, done); });
    };
    h.app_name = package_info(shell).product_name;
    h.question = labels.restart_meeting_question;
    h.confirm = labels.stop_and_restart;
    h.cancel = labels.cancel;
    h.executable = [] { return platform::system::system_bundles().executable(); };
    // The arguments are handed over as a list, one by one, to a detached shell that this process
    // does not wait for. Only a failure to start it is reported, as text.
    h.spawn_shell = [](const std::vector<std::string>& args) -> std::expected<void, std::string> {
        platform::system::SpawnRequest r;
        r.program = "/bin/sh";
        r.args = args;
        if (auto s = platform::system::process_spawner().spawn_detached(r); !s) return std::unexpected(s.error().message());
        return {};
    };
    h.exit = [sh](int code) { sh->exit(code); };
    h.shell_restart = [sh] { sh->restart(); };
    // The thread is detached and never joined, so f must own what it uses or point at something
    // that outlives it.
    h.spawn_thread = [](std::function<void()> f) { platform::spawn_named("sorvi-restart", std::move(f)).detach(); };
    h.pid = [] { return static_cast<long>(::getpid()); };
    return h;
}

// The move takes a whole restart host along, so the rules for the copied labels and ports hold
// here too.
sorvi::flytt::MoveHost move_host(Shell& shell) {
    sorvi::flytt::MoveHost h;
    h.running_version = package_info(shell).version;
    h.restart = restart_host(shell);
    h.write_desktop_entry = [](const std::filesystem::path& dest) -> std::expected<void, std::string> {
        const auto dir = applications_folder();
        if (!dir) return std::unexpected(std::string("no data folder"));
        std::error_code ec;
        // A folder that already exists is not an error here; only a real failure to make it ends
        // the call.
        std::filesystem::create_directories(*dir, ec);
        if (ec) return std::unexpected(ec.message());
        // Named by the program's identifier: a launcher starts the program in
        // a scope named after its entry, which is how the desktop's portals
        // know the program (its shortcuts are bound under that name). The
        // alias beside it answers to the identifier alone.
        for (const auto which : {sorvi::flytt::EntryFile::Entry, sorvi::flytt::EntryFile::Alias})
            if (auto r = sorvi::flytt::write_entry_file(*dir / sorvi::flytt::entry_file_name(which),
                                                        sorvi::flytt::desktop_entry(dest, which));
                !r)
                return r;
        // What earlier versions wrote, which a launcher would list twice.
        std::filesystem::remove(*dir / "vokra.desktop", ec);
        // The removal's ec is not looked at: a missing old entry is the usual case, and one that
        // cannot be removed does not undo the new ones. A failed write returns earlier, so the old
        // entry goes only once both new files are written.
        return {};
    };
    return h;
}

// Does nothing for a copy that is not in an install folder. Its failures are only logged, so the
// caller goes on either way.
void keep_install_entry() {
    auto folder = running_install_folder();
    if (!folder) return;
    constexpr std::string_view target = "orvik_app_lib::sorvi::flytt";
    // Only a warning: the entry is still written below, even if some launchers may not take the
    // path.
    if (const auto launcher = (*folder / "bin" / "vokra").string(); !autostart::launchers_take(launcher))
        platform::log::warn(target, "flytt: launchers may not start {} from a desktop entry (its path holds % $ \" ` or \\)",
                            launcher);
    // Written before the alias, which goes beside an entry. The result is kept and logged at the
    // end: an error, true for a newly written entry, or false for one that was already right.
    auto r = sorvi::flytt::keep_folder_entry(*folder);
    // Without an applications folder the alias is skipped. Of its three results only a failure and
    // a new alias are logged; false, nothing added, passes in silence.
    if (const auto apps = applications_folder()) {
        if (auto added = sorvi::flytt::add_alias_beside_entry(*folder, *apps); !added)
            platform::log::info(target, "flytt: the desktop entry's alias was not added ({})", added.error());
        else if (*added)
            platform::log::info(target, "flytt: added the desktop entry's alias {} beside the entry in {}",
                                sorvi::flytt::kAliasName, apps->string());
    }
    // Said last: the entry and its alias are in place.
    if (!r) platform::log::info(target, "flytt: the install folder's desktop entry was not written ({})", r.error());
    else if (*r) platform::log::info(target, "flytt: the install folder's desktop entry now starts {}", folder->string());
    else platform::log::debug(target, "flytt: the install folder's desktop entry starts {}", folder->string());
}

// May be called again: the checker is made once, while the tray and menu ports are connected on
// each call, so a later call reaches ports registered since the first.
std::shared_ptr<sorvi::oppdatering::Checker> start_product_service(Shell& shell) {
    static std::mutex mu;
    // Makes the lookup and the registration one step; without it two threads could both find no
    // checker and make one each.
    std::lock_guard lk(mu);
    auto checker = shell.state().try_get<sorvi::oppdatering::Checker>();
    if (!checker) {
        Shell* sh = &shell;
        auto host = shell.state().try_get<settings::SettingsHost>();
        sorvi::oppdatering::CheckerHost h;
        h.version = package_info(shell).version;
        // Without a settings host checks are off, not at the settings' default as for the language
        // above.
        h.checks_enabled = [host] { return host ? settings::get_settings(*host).update_checks_enabled : false; };
        h.forced_off = forced_off;
        h.runs_from_install = [] { return running_install_folder().has_value(); };
        // The version is copied into the callback because h itself is moved into the checker
        // below. The folder is looked up again at each build, and without one the build fails with
        // a text.
        h.build_updater = [version = h.version]() -> std::expected<platform::shell::updater::Updater, std::string> {
            auto folder = running_install_folder();
            if (!folder) return std::unexpected(std::string("not running from an install folder"));
            return sorvi::oppdatering::build_updater(sorvi::oppdatering::updater_section(), version, *folder,
                                                     platform::system::system_bundles());
        };
        h.emit = [sh](const sorvi::oppdatering::OppdateringStatus& s) {
            // The status goes through strict_json's text and back, so the event carries the fields
            // as strict_json writes them.
            sh->events().emit("sorvi-oppdatering", Json::parse(strict_json::to_text(s)));
        };
        h.sync_tray = [sh] { tray::sync_tray(*sh); };
        checker = std::make_shared<sorvi::oppdatering::Checker>(std::move(h));
        shell.state().manage(checker);
    }
    if (auto tp = shell.state().try_get<tray::TrayPorts>()) {
        // Shares ownership of the checker, so the tray's question stays valid for as long as the
        // ports exist.
        tp->update_ready = [checker] { return checker->ready(); };
        tp->updates_forced_off = forced_off;
        tp->runs_from_app_bundle = [] { return running_install_folder().has_value(); };
    }
    if (auto mp = shell.state().try_get<app_menu::MenuPorts>()) {
        Shell* sh = &shell;
        // The menu gets the state as a bare number, so the values of that enum must match what the
        // menu compares with.
        mp->update_status = [checker] { return static_cast<int>(checker->status().tilstand); };
        // Builds the restart host when the menu entry is used, so that the labels and ports are
        // those of that moment.
        mp->restart_into_new_version = [sh] { sorvi::oppdatering::restart_into_new_version(restart_host(*sh)); };
    }
    // A service already in the state is kept. The one made here shares the checker from above,
    // which is why the checker comes first.
    if (!shell.state().try_get<sorvi::tjenester::ProductService>())
        shell.state().manage<sorvi::tjenester::ProductService>(std::make_shared<ProductCommands>(shell, checker));
    return checker;
}

}  // namespace app
