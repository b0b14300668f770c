// The tray: its texts in 27 languages, the menu it builds for each state, the
// synchronisation (bursts collapse, stale results are dropped, a missing
// picture leaves the menu updating), the menu actions, and the login item.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "app_facts/package_info.h"
#include "app_menu/app_menu.h"
#include "autostart/autostart.h"
#include "cli/cli_args.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/shell_double.h"
#include "settings_support.h"
#include "tray/tray.h"
#include "tray_i18n/tray_i18n.h"

namespace {

using platform::shell::Menu;
using platform::shell::MenuEntry;
using tray::TrayMenuState;
using tray::TrayPhase;

// The ids of a menu, "-" for a separator; a submenu's entries in brackets.
std::string layout(const Menu& m) {
    std::string out;
    for (const auto& e : m) {
        if (!out.empty()) out += ' ';
        if (e.kind == MenuEntry::Kind::Separator) {
            out += '-';
            continue;
        }
        out += e.id;
        if (e.kind == MenuEntry::Kind::Submenu) out += "[" + layout(e.entries) + "]";
        if (!e.enabled) out += "(off)";
        if (e.kind == MenuEntry::Kind::Check && e.checked) out += "(on)";
    }
    return out;
}

// ---- labels -------------------------------------------------------------

TEST(TrayLabels, LookupFallsBackThroughScriptAndPrimarySubtag) {
    const auto en = tray_i18n::tray_label_table().at("en");
    const auto zh = tray_i18n::tray_label_table().at("zh");
    const auto tw = tray_i18n::tray_label_table().at("zh-TW");
    const auto nb = tray_i18n::tray_label_table().at("nb");
    const auto nl = tray_i18n::tray_label_table().at("nl");
    const struct {
        std::optional<std::string> code;
        tray_i18n::TrayLabels want;
    } cases[] = {
        {"ZH_tw", tw}, {"zh-Hant-TW", tw}, {"zh-HK", tw}, {"zh-MO", tw}, {"zh-CN", zh}, {"nb-NO", nb},
        {"no", en},    {"nn", en},         {"nl", nl},    {"en-GB", en}, {"", en},     {"x", en},
        {std::nullopt, en},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_i18n::tray_labels(c.code), c.want) << c.code.value_or("(none)");
}

TEST(TrayLabels, EveryLanguageHasTenTextsAndAMarkedWarning) {
    const auto& table = tray_i18n::tray_label_table();
    EXPECT_EQ(table.size(), 27u);
    for (const auto& [code, l] : table) {
        for (const auto* t : {&l.cancel, &l.check_updates, &l.copy_last_transcript, &l.folder, &l.new_meeting,
                              &l.no_folder, &l.quit, &l.secure_input_blocked, &l.settings, &l.stop_meeting})
            EXPECT_FALSE(t->empty()) << code;
        EXPECT_TRUE(l.secure_input_blocked.starts_with("⚠ ")) << code;
    }
}

TEST(MenuLabels, NorwegianForNorwegianCodesAndTheHolderOnlyAsAnArgument) {
    EXPECT_EQ(tray_i18n::labels("nb", "Vokra").quit, "Avslutt Vokra");
    EXPECT_EQ(tray_i18n::labels("NN-no", "Vokra").open_app, "Åpne Vokra");
    EXPECT_EQ(tray_i18n::labels("no", "Vokra").help, "Hjelp");
    EXPECT_EQ(tray_i18n::labels("sv", "Vokra").quit, "Quit Vokra");
    EXPECT_EQ(tray_i18n::labels("", "Vokra").about, "About Vokra");
    // A holder's name that looks like a template stays as it is.
    const auto l = tray_i18n::labels("en", "Vokra", std::string("{} %s {}"));
    EXPECT_EQ(l.secure_input_body_for_app,
              "{} %s {} turned on Secure Input, so the shortcut does not work. Close the password field or quit "
              "{} %s {}, and it works again.");
}

// ---- the tray ---------------------------------------------------------------

struct Tray : settings_test::SettingsFixture {
    platform::testing::ShellDouble shell;
    std::shared_ptr<tray::TrayPorts> ports = std::make_shared<tray::TrayPorts>();
    platform::testing::TempDir res{"tray-res"};
    bool warning = false, meeting = false, update_ready = false, forced = false, bundle = true;
    std::optional<std::string> last_text, folder;
    std::vector<tray::MeetingFolder> folders;
    std::vector<std::pair<std::string, std::string>> filed;

    void SetUp() override {
        shell.state().manage(std::make_shared<settings::SettingsHost>(run->host));
        ports->secure_input_warning = [this] { return warning; };
        ports->latest_dictation_text = [this] { return last_text; };
        ports->meeting_active = ports->meeting_recording = [this] { return meeting; };
        ports->meeting_folder = [this] { return folder; };
        ports->list_folders = [this]() -> std::expected<std::vector<tray::MeetingFolder>, std::string> { return folders; };
        ports->update_ready = [this] { return update_ready; };
        ports->updates_forced_off = [this] { return forced; };
        ports->runs_from_app_bundle = [this] { return bundle; };
        ports->update_meeting_folder = [this](const std::string& m, const std::string& f) { filed.emplace_back(m, f); };
        ports->resource_dir = [this] { return res.path(); };
        shell.state().manage(ports);
        std::filesystem::create_directories(res.path() / "resources");
        for (const char* look : {"idle", "recording", "transcribing", "warning"})
            for (const char* col : {"", "_white"}) put_icon(std::string("vokra_") + look + col + ".png");
        tray::register_tray_state(shell);
        ASSERT_TRUE(tray::build_tray(shell));
    }
    void put_icon(const std::string& name) {
        std::filesystem::copy_file(std::filesystem::path(VOKRA_SOURCE_DIR) / "resources" / "vokra_idle.png",
                                   res.path() / "resources" / name, std::filesystem::copy_options::overwrite_existing);
    }
    std::string menu_layout(const TrayMenuState& s) {
        auto m = tray::build_tray_menu(shell, s);
        EXPECT_TRUE(m);
        return m ? layout(m->menu) : "";
    }
    std::shared_ptr<platform::shell::RecordingTray> icon() { return shell.tray; }
};

TEST_F(Tray, MenuLayoutFollowsTheState) {
    const std::string tail = "- copy_last_transcript(off) - settings check_updates - help status contact - quit";
    TrayMenuState idle;
    idle.language = "nb";
    idle.update_checks_available = true;
    EXPECT_EQ(menu_layout(idle), "version(off) - open_app - mote_start moter " + tail);

    auto busy = idle;
    busy.busy = true;
    busy.secure_input_warning = true;
    EXPECT_EQ(menu_layout(busy), "version(off) - secure_input_warning - cancel - open_app - mote_start moter " + tail);

    auto meeting = idle;
    meeting.meeting_recording = true;
    EXPECT_EQ(menu_layout(meeting), "version(off) - open_app - mote_stop mote_vis mote_mappe[mote_mappe:(on)] moter " + tail);
    meeting.folders = {{"a", "A"}, {"b", "B"}};
    meeting.meeting_folder = "b";
    EXPECT_EQ(menu_layout(meeting),
              "version(off) - open_app - mote_stop mote_vis mote_mappe[mote_mappe: - mote_mappe:a mote_mappe:b(on)] moter " + tail);

    auto staged = idle;
    staged.update_ready = true;
    staged.has_last_transcript = true;
    EXPECT_EQ(menu_layout(staged),
              "version(off) - open_app - mote_start moter - copy_last_transcript - settings restart_to_update - help "
              "status contact - quit");

    auto outside = idle;
    outside.update_checks_available = false;
    EXPECT_EQ(menu_layout(outside), "version(off) - open_app - mote_start moter - copy_last_transcript(off) - settings "
                                    "check_updates(off) - help status contact - quit");
    forced = true;
    EXPECT_EQ(menu_layout(outside),
              "version(off) - open_app - mote_start moter - copy_last_transcript(off) - settings - help status contact - quit");
}

TEST_F(Tray, MenuTextsAcceleratorsAndTooltip) {
    TrayMenuState s;
    s.language = "nb";
    auto nb = tray::build_tray_menu(shell, s);
    ASSERT_TRUE(nb);
    const auto version = app::package_info(shell).product_name + " " + app::package_info(shell).version;
    EXPECT_EQ(nb->menu[0].text, version);
    EXPECT_EQ(nb->tooltip, version);
    EXPECT_EQ(platform::shell::find_entry(nb->menu, "open_app")->text, "Åpne Vokra");
    EXPECT_EQ(platform::shell::find_entry(nb->menu, "copy_last_transcript")->text, "Kopier siste tekst");
    EXPECT_EQ(platform::shell::find_entry(nb->menu, "settings")->accelerator, "Cmd+,");
    EXPECT_EQ(platform::shell::find_entry(nb->menu, "quit")->accelerator, "Cmd+Q");
    s.language = "en";
    s.secure_input_warning = true;
    auto en = tray::build_tray_menu(shell, s);
    ASSERT_TRUE(en);
    EXPECT_EQ(platform::shell::find_entry(en->menu, "quit")->text, "Quit");
    EXPECT_EQ(platform::shell::find_entry(en->menu, "open_app")->text, "Open Vokra");
    EXPECT_EQ(en->tooltip, version + " — ⚠ Shortcuts blocked by Secure Input");
}

TEST_F(Tray, IconFollowsPhaseMeetingWarningAndTheme) {
    const struct {
        TrayPhase phase;
        bool meeting, warning;
        std::string icon, symbolic;
    } cases[] = {
        {TrayPhase::Idle, false, false, "resources/vokra_idle_white.png", "vokra-idle-symbolic"},
        {TrayPhase::Idle, true, false, "resources/vokra_recording_white.png", "vokra-recording-symbolic"},
        {TrayPhase::Idle, false, true, "resources/vokra_warning_white.png", "vokra-warning-symbolic"},
        {TrayPhase::Recording, false, true, "resources/vokra_recording_white.png", "vokra-recording-symbolic"},
        {TrayPhase::Transcribing, true, true, "resources/vokra_transcribing_white.png", "vokra-transcribing-symbolic"},
    };
    for (const auto& c : cases) {
        meeting = c.meeting;
        warning = c.warning;
        const auto wanted = tray::compute_wanted_state(shell, c.phase);
        EXPECT_EQ(wanted.icon, c.icon);
        EXPECT_EQ(wanted.icon_name, c.symbolic);
        // The symbolic picture is in the tray's theme folder.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(VOKRA_SOURCE_DIR) / tray::kIconThemeFolder /
                                            "hicolor/scalable/status" / (c.symbolic + ".svg")))
            << c.symbolic;
    }
    // A light main window takes the other column.
    ASSERT_TRUE(shell.create_window({.label = "main"}));
    meeting = warning = false;
    EXPECT_EQ(tray::compute_wanted_state(shell, TrayPhase::Idle).icon, "resources/vokra_idle.png");
}

TEST_F(Tray, OnlyTheEightNewestFoldersAreOffered) {
    meeting = true;
    for (int i = 0; i < 9; ++i) folders.push_back({"f" + std::to_string(i), "F", i == 4 ? 100 : i});
    const auto w = tray::compute_wanted_state(shell, TrayPhase::Idle);
    ASSERT_EQ(w.menu.folders.size(), 8u);
    EXPECT_EQ(w.menu.folders[0].id, "f4");
    EXPECT_EQ(w.menu.folders[1].id, "f8");
    EXPECT_EQ(w.menu.folders[7].id, "f1");
    meeting = false;
    EXPECT_TRUE(tray::compute_wanted_state(shell, TrayPhase::Idle).menu.folders.empty());
}

TEST_F(Tray, BurstsCollapseIntoOneApplyOfTheNewestLook) {
    platform::testing::LogCapture logs;
    tray::sync_tray(shell);
    tray::set_tray_state(shell, TrayPhase::Recording);
    last_text = "hei";
    tray::sync_tray(shell);
    EXPECT_EQ(shell.main.pending(), 1u);
    EXPECT_EQ(logs.count("tray sync: apply already pending"), 2);
    shell.main.pump();
    EXPECT_EQ(icon()->icon(), res.path() / "resources/vokra_recording_white.png");
    EXPECT_EQ(icon()->icon_name(), "vokra-recording-symbolic");
    EXPECT_EQ(layout(icon()->menu()).find("cancel") != std::string::npos, true);
    EXPECT_FALSE(platform::shell::find_entry(icon()->menu(), "copy_last_transcript")->enabled == false);
    EXPECT_TRUE(tray::is_busy(shell));
    // The same look again: nothing is set.
    const auto calls = icon()->calls().size();
    tray::sync_tray(shell);
    shell.main.pump();
    EXPECT_EQ(icon()->calls().size(), calls);
    EXPECT_TRUE(logs.has("tray apply: nothing changed"));
}

TEST_F(Tray, AStaleResultIsDropped) {
    platform::testing::LogCapture logs;
    auto older = tray::begin_sync(shell);
    tray::set_tray_state(shell, TrayPhase::Transcribing);
    ASSERT_TRUE(older);
    tray::finish_sync(shell, older->first, tray::compute_wanted_state(shell, TrayPhase::Idle));
    EXPECT_TRUE(logs.has("tray sync: request 1 superseded by 2"));
    shell.main.pump();
    EXPECT_EQ(icon()->icon(), res.path() / "resources/vokra_transcribing_white.png");
}

TEST_F(Tray, AMissingPictureLeavesTheOldOneAndTheMenuStillUpdates) {
    platform::testing::LogCapture logs;
    tray::sync_tray(shell);
    shell.main.pump();
    std::filesystem::remove(res.path() / "resources/vokra_recording_white.png");
    tray::set_tray_state(shell, TrayPhase::Recording);
    shell.main.pump();
    EXPECT_TRUE(logs.has("Failed to load tray icon 'resources/vokra_recording_white.png'"));
    EXPECT_TRUE(logs.has("Tray icon 'resources/vokra_recording_white.png' is not loaded"));
    EXPECT_EQ(icon()->icon(), res.path() / "resources/vokra_idle_white.png");
    EXPECT_NE(platform::shell::find_entry(icon()->menu(), "cancel"), nullptr);
    // Put back, the next synchronisation loads it.
    put_icon("vokra_recording_white.png");
    tray::sync_tray(shell);
    shell.main.pump();
    EXPECT_EQ(icon()->icon(), res.path() / "resources/vokra_recording_white.png");
}

TEST_F(Tray, AFailedMenuIsRetriedAndARefusedDispatchDispatchesAgain) {
    platform::testing::LogCapture logs;
    icon()->fail("menu", "dbus gone");
    tray::sync_tray(shell);
    shell.main.pump();
    EXPECT_TRUE(logs.has("Failed to set tray menu: dbus gone"));
    tray::sync_tray(shell);
    shell.main.pump();
    EXPECT_NE(platform::shell::find_entry(icon()->menu(), "quit"), nullptr);

    shell.main.set_refuse(true);
    tray::set_tray_state(shell, TrayPhase::Recording);
    EXPECT_TRUE(logs.has("Failed to dispatch tray update to the main thread"));
    shell.main.set_refuse(false);
    tray::sync_tray(shell);
    EXPECT_EQ(shell.main.pending(), 1u);
}

TEST_F(Tray, FilingRebuildsTheMenuEvenWhenNothingChanged) {
    meeting = true;
    folder = "a";
    folders = {{"a", "A", 1}};
    tray::sync_tray(shell);
    shell.main.pump();
    auto menu_sets = [this] {
        const auto c = icon()->calls();
        return std::count(c.begin(), c.end(), "menu");
    };
    const auto menus = menu_sets();
    tray::assign_meeting_folder(shell, "m1", "a");
    shell.main.pump();
    EXPECT_EQ(filed, (std::vector<std::pair<std::string, std::string>>{{"m1", "a"}}));
    EXPECT_EQ(menu_sets(), menus + 1);
}

// A notice the desktop did not show stands in the tray: the warning picture
// at rest (a take's own picture while it runs), attention, its words in the
// tooltip and as the menu's first entry. A new take clears it; one told before
// a clear (a take started, the window opened) while its call was out stays
// away; a refused attention is asked again on the next apply.
TEST_F(Tray, ANoticeStandsUntilTheUserLooksOrTheNextTakeStarts) {
    const auto version = app::package_info(shell).product_name + " " + app::package_info(shell).version;
    const tray::TrayNotice notice{"Teksten ble ikke limt inn", "Den ligger på utklippstavlen."};
    tray::sync_tray(shell);
    shell.main.pump();
    ASSERT_FALSE(icon()->attention());

    icon()->fail("attention", "dbus gone");
    tray::show_notice(shell, notice, tray::notice_epoch(shell));
    shell.main.pump();
    EXPECT_FALSE(icon()->attention());
    EXPECT_EQ(icon()->icon_name(), "vokra-warning-symbolic");
    EXPECT_EQ(icon()->tooltip(), version + " — Teksten ble ikke limt inn. Den ligger på utklippstavlen.");
    ASSERT_FALSE(icon()->menu().empty());
    EXPECT_EQ(icon()->menu()[2].id, "notice");
    EXPECT_EQ(icon()->menu()[2].text, notice.summary);
    tray::sync_tray(shell);
    shell.main.pump();
    EXPECT_TRUE(icon()->attention());

    // With the secure-input warning too, the tooltip tells both.
    warning = true;
    tray::sync_tray(shell);
    shell.main.pump();
    EXPECT_TRUE(icon()->tooltip().starts_with(version + " — ⚠ ")) << icon()->tooltip();
    EXPECT_TRUE(icon()->tooltip().ends_with(" — Teksten ble ikke limt inn. Den ligger på utklippstavlen.")) << icon()->tooltip();
    warning = false;

    // A take clears it: its own picture, no attention, the plain menu.
    tray::set_tray_state(shell, TrayPhase::Recording);
    shell.main.pump();
    EXPECT_FALSE(icon()->attention());
    EXPECT_EQ(icon()->icon_name(), "vokra-recording-symbolic");
    EXPECT_EQ(platform::shell::find_entry(icon()->menu(), "notice"), nullptr);
    tray::set_tray_state(shell, TrayPhase::Idle);
    shell.main.pump();
    EXPECT_EQ(icon()->icon_name(), "vokra-idle-symbolic");
    EXPECT_EQ(icon()->tooltip(), version);

    // Told during a take, it stands once the take is over.
    tray::set_tray_state(shell, TrayPhase::Transcribing);
    tray::show_notice(shell, notice, tray::notice_epoch(shell));
    shell.main.pump();
    EXPECT_TRUE(icon()->attention());
    EXPECT_EQ(icon()->icon_name(), "vokra-transcribing-symbolic");
    tray::set_tray_state(shell, TrayPhase::Idle);
    shell.main.pump();
    EXPECT_EQ(icon()->icon_name(), "vokra-warning-symbolic");
    tray::clear_notice(shell);
    shell.main.pump();
    EXPECT_FALSE(icon()->attention());
    EXPECT_EQ(icon()->icon_name(), "vokra-idle-symbolic");

    // Told before the user looked, answered after: it stays away.
    const auto since = tray::notice_epoch(shell);
    tray::clear_notice(shell);
    tray::show_notice(shell, notice, since);
    shell.main.pump();
    EXPECT_FALSE(icon()->attention());
    EXPECT_EQ(icon()->tooltip(), version);
}

TEST_F(Tray, VisibilityAndRelaunch) {
    platform::testing::LogCapture logs;
    tray::set_tray_visibility(shell, false);
    EXPECT_FALSE(icon()->visible());
    EXPECT_TRUE(logs.has("Tray visibility set to: false"));
    tray::recreate_on_relaunch(shell);
    EXPECT_TRUE(icon()->visible());
    auto n = icon()->calls().size();
    cli::CliArgs args;
    args.no_tray = true;
    shell.state().manage(std::make_shared<cli::CliArgs>(args));
    tray::recreate_on_relaunch(shell);
    EXPECT_EQ(icon()->calls().size(), n);
}

// ---- menu actions -------------------------------------------------------------

struct MenuActions : Tray {
    std::shared_ptr<app_menu::MenuPorts> mp = std::make_shared<app_menu::MenuPorts>();
    std::optional<std::string> active;
    std::vector<std::string> done;
    std::string start_result;

    void SetUp() override {
        Tray::SetUp();
        mp->active_meeting = [this] { return active; };
        mp->start_meeting = [this]() -> std::expected<void, std::string> {
            done.push_back("start");
            if (start_result.empty()) return {};
            return std::unexpected(start_result);
        };
        mp->stop_meeting = [this] {
            done.push_back("stop");
            return true;
        };
        mp->wait_meeting_files = [this](std::chrono::milliseconds) {
            done.push_back("wait");
            return true;
        };
        mp->emit_meeting_view = [this](const std::string& c) { done.push_back("view " + c); };
        mp->update_status = [] { return 2; };
        mp->restart_into_new_version = [this] { done.push_back("restart"); };
        mp->spawn = [](std::function<void()> f) { f(); };  // at once, for the test
        shell.state().manage(mp);
        ASSERT_TRUE(shell.create_window({.label = "main"}));
    }
    std::vector<std::string> urls() {
        std::vector<std::string> out;
        for (const auto& r : shell.opened.requests()) out.push_back(r.target);
        return out;
    }
};

TEST_F(MenuActions, TrayItemsDoWhatTheySay) {
    tray::handle_menu_event(shell, "open_app");
    EXPECT_TRUE(shell.fake("main")->is_visible().value());
    tray::handle_menu_event(shell, "help");
    tray::handle_menu_event(shell, "status");
    tray::handle_menu_event(shell, "contact");
    EXPECT_EQ(urls(), (std::vector<std::string>{app_menu::site_url() + "/hjelp", app_menu::site_url() + "/status",
                                                "mailto:" + app_menu::support_email() + "?subject=Vokra"}));
    tray::handle_menu_event(shell, "settings");
    EXPECT_NE(shell.fake("main")->scripts().back().find("'#/innstillinger'"), std::string::npos);
    tray::handle_menu_event(shell, "restart_to_update");  // nothing staged
    tray::handle_menu_event(shell, "mote_mappe:a");       // no meeting
    tray::handle_menu_event(shell, "no_such_item");
    EXPECT_TRUE(done.empty());
    EXPECT_TRUE(filed.empty());
    mp->update_status = [] { return 3; };
    tray::handle_menu_event(shell, "restart_to_update");
    EXPECT_EQ(done, (std::vector<std::string>{"restart"}));
}

TEST_F(MenuActions, MeetingsStartStopAndFile) {
    tray::handle_menu_event(shell, "mote_start");
    start_result = "tar_opp_allerede";
    tray::handle_menu_event(shell, "mote_start");
    start_result = "mikrofon";
    tray::handle_menu_event(shell, "mote_start");
    EXPECT_EQ(done, (std::vector<std::string>{"start", "start", "start", "view mikrofon"}));
    active = "m7";
    tray::handle_menu_event(shell, "mote_mappe:");
    tray::handle_menu_event(shell, "mote_mappe:f2");
    EXPECT_EQ(filed, (std::vector<std::pair<std::string, std::string>>{{"m7", ""}, {"m7", "f2"}}));
    // The meetings view, and the recording view of the meeting that records.
    tray::handle_menu_event(shell, "moter");
    EXPECT_NE(shell.fake("main")->scripts().back().find("window.location.hash = '#/moter'"), std::string::npos);
    tray::handle_menu_event(shell, "mote_vis");
    EXPECT_NE(shell.fake("main")->scripts().back().find("window.location.hash = '#/opptak'"), std::string::npos);
}

TEST_F(MenuActions, QuitAsksDuringAMeetingAndStopsItFirst) {
    tray::handle_menu_event(shell, "quit");
    EXPECT_EQ(shell.exit_codes, (std::vector<int>{0}));
    active = "m1";
    tray::handle_menu_event(shell, "quit");  // no answer queued: cancel
    EXPECT_EQ(shell.exit_codes.size(), 1u);
    ASSERT_EQ(shell.dialog_script.shown().size(), 1u);
    EXPECT_EQ(shell.dialog_script.shown()[0].message, "Et møte blir tatt opp. Vil du stoppe det og avslutte?");
    EXPECT_EQ(shell.dialog_script.shown()[0].ok_label, "Stopp og avslutt");
    shell.dialog_script.answer_message(true);
    tray::handle_menu_event(shell, "quit");
    EXPECT_EQ(done, (std::vector<std::string>{"stop", "wait"}));
    EXPECT_EQ(shell.exit_codes, (std::vector<int>{0, 0}));
}

TEST_F(MenuActions, CheckUpdatesOnlyFromABundleAndAnchorsAreChecked) {
    bundle = false;
    tray::handle_menu_event(shell, "check_updates");
    EXPECT_TRUE(shell.emitted.payloads("check-for-updates").empty());
    bundle = true;
    tray::handle_menu_event(shell, "check_updates");
    EXPECT_EQ(shell.emitted.payloads("check-for-updates").size(), 1u);
    EXPECT_NE(shell.fake("main")->scripts().back().find("window.location.hash = '#/hjelp'"), std::string::npos);
    for (const char* bad : {"a/b", "a b", "'x'"}) EXPECT_EQ(app_menu::valid_anchor(std::string(bad)), "") << bad;
    EXPECT_EQ(app_menu::valid_anchor(std::string("mote-2")), "mote-2");
}

TEST_F(MenuActions, TheMenuBarHasItsFourMenusAndRoutesItsItems) {
    app_menu::install_app_menu(shell);
    std::string ids;
    for (const auto& e : shell.menu_bar) ids += e.id + " ";
    EXPECT_EQ(ids, "app edit view window help ");
    // The application menu holds no item that does nothing on Linux.
    using platform::shell::StandardItem;
    for (const auto& e : shell.menu_bar.front().entries)
        for (StandardItem absent : {StandardItem::Services, StandardItem::HideOthers, StandardItem::ShowAll})
            EXPECT_FALSE(e.kind == platform::shell::MenuEntry::Kind::Standard && e.standard == absent)
                << e.text;
    // The Window menu names what its items do here: the window is maximised, not zoomed.
    std::vector<std::string> window;
    for (const auto& e : shell.menu_bar[3].entries)
        if (!e.text.empty()) window.push_back(e.text);
    EXPECT_EQ(window, (std::vector<std::string>{"Minimer", "Maksimer", "Lukk vindu"}));
    EXPECT_EQ(platform::shell::find_entry(shell.menu_bar, "app_quit")->accelerator, "CmdOrCtrl+Q");
    EXPECT_EQ(platform::shell::find_entry(shell.menu_bar, "app_settings")->text, "Innstillinger …");
    const auto* history = platform::shell::find_entry(shell.menu_bar, "view_historikk");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->text, "Historikk");
    EXPECT_EQ(history->accelerator, "CmdOrCtrl+2");
    shell.set_menu_event_handler(app_menu::handle_app_menu_event);
    shell.choose_menu_item("view_historikk");
    EXPECT_NE(shell.fake("main")->scripts().back().find("window.location.hash = '#/historikk'"), std::string::npos);
    const auto scripts = shell.fake("main")->scripts().size();
    shell.choose_menu_item("view_no-such-view");
    EXPECT_EQ(shell.fake("main")->scripts().size(), scripts);
    // A place within a view; anything but letters, digits and '-' is dropped.
    for (const auto& [rest, hash] : std::vector<std::pair<std::string, std::string>>{
             {"logg", "#/hjelp/logg"}, {"", "#/hjelp"}, {"a'; alert(1); '", "#/hjelp"}, {"../x", "#/hjelp"}}) {
        app_menu::open_view(shell, "hjelp", rest);
        EXPECT_NE(shell.fake("main")->scripts().back().find("window.location.hash = '" + hash + "'"), std::string::npos)
            << rest;
    }
    shell.choose_menu_item("app_status");
    shell.choose_menu_item("app_quit");
    EXPECT_EQ(urls(), (std::vector<std::string>{app_menu::site_url() + "/status"}));
    EXPECT_EQ(shell.exit_codes, (std::vector<int>{0}));
}

TEST(WindowZoom, StepsHoldToTheRangeAndAHandWrittenValueMovesToTheNearerStep) {
    struct Case {
        double stored, in, out, applied;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const auto& c : std::vector<Case>{{1.0, 1.1, 0.9, 1.0},
                                           {0.9, 1.0, 0.8, 0.9},
                                           {1.75, 2.0, 1.5, 1.75},
                                           {2.0, 2.5, 1.75, 2.0},
                                           {3.0, 3.0, 2.5, 3.0},
                                           {0.5, 0.67, 0.5, 0.5},
                                           {1.3, 1.5, 1.25, 1.3},
                                           {1.102, 1.25, 1.0, 1.102},
                                           {7.0, 3.0, 2.5, 3.0},
                                           {0.0, 0.67, 0.5, 0.5},
                                           {-2.0, 0.67, 0.5, 0.5},
                                           {nan, 1.1, 0.9, 1.0},
                                           {inf, 1.1, 0.9, 1.0}}) {
        EXPECT_EQ(app_menu::next_zoom(c.stored, 1), c.in) << c.stored;
        EXPECT_EQ(app_menu::next_zoom(c.stored, -1), c.out) << c.stored;
        EXPECT_EQ(app_menu::next_zoom(c.stored, 0), 1.0) << c.stored;
        EXPECT_EQ(app_menu::window_zoom(c.stored), c.applied) << c.stored;
    }
}

TEST_F(MenuActions, TheViewMenuZoomsTheMainWindowAndKeepsItsZoom) {
    platform::testing::LogCapture logs;
    app_menu::install_app_menu(shell);
    const auto* view = platform::shell::find_entry(shell.menu_bar, "view");
    ASSERT_TRUE(view);
    std::vector<std::string> tail;
    for (auto it = view->entries.end() - 3; it != view->entries.end(); ++it)
        tail.push_back(it->text + " " + it->accelerator.value_or(""));
    EXPECT_EQ(tail, (std::vector<std::string>{"Zoom inn CmdOrCtrl++", "Zoom ut CmdOrCtrl+-", "Faktisk størrelse CmdOrCtrl+0"}));
    EXPECT_EQ((view->entries.end() - 4)->kind, platform::shell::MenuEntry::Kind::Separator);
    // Each accelerator reads as the key it names.
    for (const auto& [id, key] : {std::pair{"zoom_in", "+"}, std::pair{"zoom_out", "-"}, std::pair{"zoom_reset", "0"}}) {
        auto a = platform::shell::parse_accelerator(*platform::shell::find_entry(shell.menu_bar, id)->accelerator);
        ASSERT_TRUE(a) << id;
        EXPECT_TRUE(a->ctrl && !a->shift) << id;
        EXPECT_EQ(a->key, key);
    }

    shell.set_menu_event_handler(app_menu::handle_app_menu_event);
    auto main = shell.fake("main");
    struct Step {
        const char* id;
        double zoom;
    };
    for (const auto& [id, zoom] : std::vector<Step>{{"zoom_in", 1.1}, {"zoom_in", 1.25}, {"zoom_out", 1.1},
                                                    {"zoom_reset", 1.0}, {"zoom_out", 0.9}, {"zoom_out", 0.8},
                                                    {"zoom_out", 0.67}, {"zoom_out", 0.5}, {"zoom_out", 0.5}}) {
        shell.choose_menu_item(id);
        EXPECT_EQ(main->zoom(), zoom) << id;
        EXPECT_EQ(run->stored()["sorvi"]["vindu"]["zoom"], zoom) << id;
    }
    for (int i = 0; i < 20; ++i) shell.choose_menu_item("zoom_in");
    EXPECT_EQ(main->zoom(), 3.0);
    EXPECT_EQ(run->stored()["sorvi"]["vindu"]["zoom"], 3.0);

    // A window that refuses keeps the program going; the zoom is kept for the next start.
    main->fail("the window is closed");
    shell.choose_menu_item("zoom_reset");
    EXPECT_EQ(run->stored()["sorvi"]["vindu"]["zoom"], 1.0);
    EXPECT_TRUE(logs.has("Could not zoom the window: the window is closed"));

    // English texts in an English window.
    auto s = settings::get_settings(run->host);
    s.app_language = "en";
    ASSERT_TRUE(settings::write_settings(run->host, s));
    app_menu::install_app_menu(shell);
    EXPECT_EQ(platform::shell::find_entry(shell.menu_bar, "zoom_in")->text, "Zoom In");
    EXPECT_EQ(platform::shell::find_entry(shell.menu_bar, "zoom_out")->text, "Zoom Out");
    EXPECT_EQ(platform::shell::find_entry(shell.menu_bar, "zoom_reset")->text, "Actual Size");
}

TEST_F(MenuActions, TheStoredZoomIsAppliedToTheMainWindow) {
    auto main = shell.fake("main");
    for (const auto& [stored, applied] : std::vector<std::pair<nlohmann::json, double>>{
             {2.0, 2.0}, {1.5, 1.5}, {40, 3.0}, {0.01, 0.5}, {1, 1.0}}) {
        auto s = settings::get_settings(run->host);
        s.sorvi.vindu.zoom = stored.get<double>();
        ASSERT_TRUE(settings::write_settings(run->host, s));
        app_menu::apply_window_zoom(shell);
        EXPECT_EQ(main->zoom(), applied) << stored;
    }
}

// ---- launch at login ------------------------------------------------------------

TEST(LoginItem, StatusOfTheEntry) {
    platform::testing::TempDir home{"login"};
    const auto entry = home.path() / "vokra.desktop";
    const struct {
        std::optional<std::string> text;
        int status;
    } cases[] = {
        {std::nullopt, 0},
        {"[Desktop Entry]\nExec=vokra\n", 1},
        {"[Desktop Entry]\nHidden=true\n", 0},
        {"[Desktop Entry]\nHidden=false\n", 1},
        {"[Desktop Entry]\n[Other]\nHidden=true\n", 1},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(entry);
        if (c.text) std::ofstream(entry) << *c.text;
        EXPECT_EQ(autostart::login_item_status(entry), c.status) << c.text.value_or("(absent)");
    }
}

TEST(LoginItem, ExecArgumentsAreQuoted) {
    EXPECT_EQ(autostart::quote_exec_argument("/usr/bin/vokra"), "/usr/bin/vokra");
    EXPECT_EQ(autostart::quote_exec_argument("/opt/my apps/vokra"), "\"/opt/my apps/vokra\"");
    EXPECT_EQ(autostart::quote_exec_argument("/a$b/100%"), "\"/a\\\\$b/100%%\"");
}

TEST(LoginItem, RegisterWritesAValidEntryAndUnregisterRemovesIt) {
    platform::testing::TempDir home{"login"};
    platform::system::FakeEnvironment env{{"HOME", home.path().string()}};
    autostart::LoginItemContext ctx{&env, home.path() / "my bin" / "vokra", "Vokra", false};
    const auto entry = *autostart::login_item_path(env);
    EXPECT_EQ(entry, home.path() / ".config/autostart/no.vokra.desktop.desktop");
    platform::testing::LogCapture logs;
    autostart::sync_login_item(ctx, true);
    ASSERT_EQ(autostart::login_item_status(entry), 1);
    EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
    const std::string cmd = "desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[256];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_TRUE(out.empty()) << out;
    autostart::sync_login_item(ctx, false);
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Told as the entry written and removed, under the module's own target.
    std::vector<std::pair<std::string, std::string>> told;
    for (const auto& r : logs.all()) told.emplace_back(r.target, r.text);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{
                        {"orvik_app_lib::autostart", "Registered the login item: the autostart entry " + entry.string()},
                        {"orvik_app_lib::autostart", "Unregistered the login item: removed the autostart entry " + entry.string()}}));
    // The development build leaves everything alone.
    ctx.development = true;
    autostart::sync_login_item(ctx, true);
    EXPECT_FALSE(std::filesystem::exists(entry));
    env.set("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    EXPECT_EQ(*autostart::login_item_path(env), home.path() / "cfg/autostart/no.vokra.desktop.desktop");
}

// The entry earlier versions wrote (autostart/vokra.desktop) goes over to
// the new name as the user left it; a file of that name that is not this
// program's login item, and every other file there, stays as it was.
TEST(LoginItem, TheEarlierEntryIsMovedOverAndNothingElseIsTouched) {
    const std::string ours = "[Desktop Entry]\nType=Application\nName=Vokra\nExec=/usr/bin/vokra --login-item\n"
                             "Terminal=false\nX-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-Delay=5\n";
    const std::string ours_off = "[Desktop Entry]\nExec=\"/opt/my apps/vokra\" --login-item\nHidden=true\n";
    const std::string theirs = "[Desktop Entry]\nType=Application\nName=My dictation\nExec=vokra --toggle-transcription\n";
    const std::string current = "[Desktop Entry]\nExec=/usr/local/bin/vokra --login-item\n";
    const struct Case {
        const char* what;
        std::optional<std::string> earlier, entry;
        bool enabled;
        // What stands under each name afterwards (none: no file).
        std::optional<std::string> earlier_after, entry_after;
    } cases[] = {
        {"an enabled entry, kept as it was", ours, std::nullopt, true, std::nullopt, ours},
        {"one the user turned off, still off", ours_off, std::nullopt, false, std::nullopt, std::nullopt},
        {"beside the new one: not started twice", ours, current, true, std::nullopt, current},
        {"another program's file of that name", theirs, std::nullopt, true, theirs, "(written)"},
    };
    const auto text_of = [](const std::filesystem::path& p) -> std::optional<std::string> {
        auto t = platform::read_file(p);
        return t ? std::optional<std::string>(*t) : std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::testing::TempDir home{"login"};
        platform::system::FakeEnvironment env{{"HOME", home.path().string()}};
        const auto dir = home.path() / ".config/autostart";
        std::filesystem::create_directories(dir);
        const auto earlier = dir / "vokra.desktop";
        const auto entry = dir / "no.vokra.desktop.desktop";
        std::ofstream(dir / "other.desktop") << theirs;
        if (c.earlier) std::ofstream(earlier) << *c.earlier;
        if (c.entry) std::ofstream(entry) << *c.entry;
        autostart::LoginItemContext ctx{&env, "/usr/bin/vokra", "Vokra", false};
        autostart::sync_login_item(ctx, c.enabled);
        EXPECT_EQ(text_of(earlier), c.earlier_after);
        if (c.entry_after == std::optional<std::string>("(written)"))
            EXPECT_EQ(text_of(entry), autostart::desktop_entry("/usr/bin/vokra", "Vokra"));
        else
            EXPECT_EQ(text_of(entry), c.entry_after);
        EXPECT_EQ(text_of(dir / "other.desktop"), std::optional<std::string>(theirs));
    }
}

}  // namespace
