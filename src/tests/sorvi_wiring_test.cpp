// The account, the notes and cloud dictation in the program's set-up: one
// account state that every command reaches, the notes' and the cloud's
// commands through the dispatch, the owner of new history rows, the polish
// host and the notes thread's wake slot.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/dictation_road.h"
#include "app/managers.h"
#include "app/mote_app.h"
#include "app/product_service.h"
#include "app/settings_followups.h"
#include "app/sorvi_services.h"
#include "app_menu/app_menu.h"
#include "app_identity.h"
#include "app_menu/app_menu.h"
#include "capture_support.h"
#include "command_answers.h"
#include "command_frame/handler.h"
#include "konto/konto_support.h"
#include "overlay/overlay.h"
#include "tray/tray.h"
#include "managers/history/manager.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/shell_double.h"
#include "platform/testing/xvfb.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "settings_support.h"
#include "sorvi/eier/eier.h"
#include "recorder/backend/backend.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/mote.h"
#include "sysaudio/sysaudio.h"
#include "sorvi/notat/notat.h"
#include "sorvi/notat/synk_wake.h"
#include "sorvi/polish/host.h"

namespace {

using namespace std::chrono_literals;
using command_frame::Json;

class Wiring : public konto_test::Account {
protected:
    void SetUp() override {
        Account::SetUp();
        sorvi::konto::install_konto(nullptr);
        shell.state().manage(std::make_shared<settings::SettingsHost>(run.host));
    }
    void TearDown() override {
        // The history's background work logs; it ends before the test does.
        if (auto h = shell.state().try_get<managers::history::HistoryManager>()) h->wait_for_background();
        // The services hold the account (and its back-end connection) until the shell goes.
        dispatcher.reset();
        shell_.reset();
        sorvi::konto::install_konto(nullptr);
        Account::TearDown();
    }
    std::pair<bool, std::string> call(const std::string& name, Json args = Json::object()) {
        auto r = std::make_shared<commands_test::Recorder>();
        EXPECT_TRUE(dispatcher->handle(platform::shell::Invocation{name, "main", std::move(args), std::nullopt}, r))
            << name;
        return r->wait();
    }
    std::filesystem::path data() { return portable::app_data_dir().value(); }
    // Where the owner's note file lies.
    std::filesystem::path note_file(const std::optional<std::string>& owner, const std::string& id) {
        return sorvi::notat::note_path(sorvi::notat::notes_dir(data(), owner), id).value();
    }

    platform::testing::TempDir scratch{"wiring"};
    platform::testing::ScopedEnv env{{{"XDG_DATA_HOME", (scratch.path() / "xdg").string()}}};
    settings_test::ProgramRun run{scratch.path() / "settings", std::make_shared<platform::ManualClock>(),
                                  std::make_shared<platform::credentials::MemoryCredentialStore>()};
    std::unique_ptr<platform::testing::ShellDouble> shell_ = std::make_unique<platform::testing::ShellDouble>();
    platform::testing::ShellDouble& shell = *shell_;
    std::unique_ptr<command_frame::Dispatcher> dispatcher = std::make_unique<command_frame::Dispatcher>(shell);
};

TEST_F(Wiring, OneAccountStateAndTheCommandsReachIt) {
    auto k = app::start_account(shell);
    ASSERT_TRUE(k);
    EXPECT_EQ(sorvi::konto::konto(), k);
    EXPECT_EQ(app::start_account(shell), k);  // once per process

    EXPECT_EQ(call("sorvi_auth_status"), (std::pair{true, std::string(R"({"signed_in":false,"email":null,"provider":null})")}));
    EXPECT_EQ(call("sorvi_sky_status"), (std::pair{true, std::string(R"({"i_bruk":true,"lokal_klar":false,"valgt":null})")}));

    // Notes without an account go to the signed-out folder.
    auto made = call("sorvi_notat_ny");
    ASSERT_TRUE(made.first) << made.second;
    const auto note = Json::parse(made.second);
    const std::string id = note.at("id");
    auto saved = call("sorvi_notat_lagre", {{"id", id}, {"tekst", "Handle melk\nog brød"}});
    ASSERT_TRUE(saved.first) << saved.second;
    EXPECT_TRUE(std::filesystem::exists(note_file(std::nullopt, id)));
    auto list = call("sorvi_notat_liste");
    ASSERT_TRUE(list.first);
    EXPECT_EQ(Json::parse(list.second).at(0).at("tittel"), "Handle melk");
    EXPECT_EQ(Json::parse(call("sorvi_notat_hent", {{"id", id}}).second).at("tekst"), "Handle melk\nog brød");

    // A restore with a broken record changes nothing and says which argument.
    auto bad = call("sorvi_notat_angre", {{"notat", {{"id", id}}}});
    EXPECT_FALSE(bad.first);
    EXPECT_NE(bad.second.find("invalid args `notat` for command `sorvi_notat_angre`"), std::string::npos) << bad.second;
    auto status = call("sorvi_notat_synk_status");
    ASSERT_TRUE(status.first);
    EXPECT_EQ(Json::parse(status.second).at("innlogget"), false);

    // An account deletion removes that owner's notes here, and only theirs.
    std::filesystem::create_directories(data() / "notater" / "eier-1");
    std::ofstream(data() / "notater" / "eier-1" / "n.json") << "{}";
    ASSERT_TRUE(k->deps().delete_owner_data);
    k->deps().delete_owner_data("eier-1");
    EXPECT_FALSE(std::filesystem::exists(data() / "notater" / "eier-1"));
    EXPECT_TRUE(std::filesystem::exists(note_file(std::nullopt, id)));
}

TEST_F(Wiring, NotesFollowTheSignedInOwner) {
    konto = make();
    sign_in(*konto);
    sorvi::konto::install_konto(konto);
    ASSERT_EQ(app::start_account(shell), konto);
    auto made = call("sorvi_notat_ny");
    ASSERT_TRUE(made.first) << made.second;
    const std::string id = Json::parse(made.second).at("id");
    ASSERT_TRUE(call("sorvi_notat_lagre", {{"id", id}, {"tekst", "kontoens"}}).first);
    EXPECT_TRUE(std::filesystem::exists(note_file(user.id, id)));
    EXPECT_FALSE(std::filesystem::exists(note_file(std::nullopt, id)));
    EXPECT_EQ(Json::parse(call("sorvi_auth_status").second).at("signed_in"), true);
}

TEST_F(Wiring, NewHistoryRowsCarryTheSignedInOwner) {
    EXPECT_EQ(app::current_owner(), std::nullopt);  // before the account exists
    konto = make();
    sorvi::konto::install_konto(konto);
    ASSERT_TRUE(app::start_history(shell));
    auto history = shell.state().get<managers::history::HistoryManager>();
    EXPECT_EQ(history->owner(), std::nullopt);
    sign_in(*konto);
    EXPECT_EQ(history->owner(), user.id);
    konto->drop_session();
    EXPECT_EQ(history->owner(), std::nullopt);
}

// What was made signed out becomes the account's at sign-in: the program's
// migration services reach the notes folder and the history database.
TEST_F(Wiring, SigningInGivesTheSignedOutNotesAndDictationsToTheAccount) {
    auto k = app::start_account(shell);
    ASSERT_TRUE(k->deps().migrate_to_owner);
    ASSERT_TRUE(app::start_history(shell));
    auto history = shell.state().get<managers::history::HistoryManager>();
    managers::history::HistoryEntry entry;
    entry.file_name = "orvik-1.wav";
    entry.timestamp = 1'700'000'000;
    entry.transcription_text = "uten konto";
    ASSERT_TRUE(history->save_transcription(entry));
    const std::string id = Json::parse(call("sorvi_notat_ny").second).at("id");
    ASSERT_TRUE(call("sorvi_notat_lagre", {{"id", id}, {"tekst", "laget utlogget"}}).first);
    ASSERT_TRUE(std::filesystem::exists(note_file(std::nullopt, id)));

    sorvi::konto::install_konto(nullptr);
    konto = make();
    sign_in(*konto);
    sorvi::konto::install_konto(konto);
    sorvi::eier::migrate_to_owner(app::owner_services(shell));

    EXPECT_TRUE(std::filesystem::exists(note_file(user.id, id)));
    EXPECT_FALSE(std::filesystem::exists(note_file(std::nullopt, id)));
    auto c = history->connect();
    ASSERT_TRUE(c);
    auto owners = c->prepare("SELECT eier FROM transcription_history");
    ASSERT_TRUE(owners);
    std::vector<std::optional<std::string>> seen;
    while (owners->step().value_or(false)) seen.push_back(owners->row().text_at(0));
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{user.id}));
    const auto state = sorvi::eier::read_owner_state(data());
    EXPECT_EQ(state, (sorvi::eier::OwnerFile{user.id, true}));
}

// The meeting page's edit reaches the stored meeting through the meeting commands.
TEST_F(Wiring, ThePageEditsAStoredMeeting) {
    app::start_account(shell);
    sorvi::mote::MoteMeta m;
    m.id = "moote-endre-01";
    m.tittel = "Gammel";
    m.startet = 1'700'000'000'000;
    m.status = sorvi::mote::Status::ferdig();
    const auto dir = data() / "moter" / m.id;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "meta.json") << sorvi::mote::lagring::meta_file_text(m);

    auto r = call("sorvi_mote_update", {{"id", m.id}, {"endring", {{"tittel", "Styremøte"}}}});
    ASSERT_TRUE(r.first) << r.second;
    EXPECT_EQ(Json::parse(r.second).at("tittel"), "Styremøte");
    EXPECT_EQ(sorvi::mote::lagring::read_meta(dir)->tittel, "Styremøte");
    EXPECT_EQ(call("sorvi_mote_update", {{"id", "finnes-ikke"}, {"endring", Json::object()}}).first, false);
}

TEST_F(Wiring, TheProductStartUpSetsThePolishHostAndTheNotesThread) {
    auto services = app::product_services();
    services.set_polish_app(shell);
    auto h = polish::host();
    ASSERT_TRUE(h->settings && h->app_data_dir && h->emit && h->spawn_task);
    ASSERT_TRUE(h->settings().has_value());
    EXPECT_EQ(h->settings()->selected_model, settings::get_settings(run.host).selected_model);
    EXPECT_EQ(h->app_data_dir().value(), data());
    h->emit("test-polish", Json(1));
    EXPECT_EQ(shell.emitted.payloads("test-polish").size(), 1u);

    // The warm-up prompt follows the written-form choice.
    ASSERT_TRUE(h->keep_spoken_forms);
    EXPECT_FALSE(h->keep_spoken_forms());
    ASSERT_TRUE(settings::update_settings_if(run.host, [](settings::AppSettings& s) {
        s.sorvi.text.bokmalsform = sorvi::text_settings::Bokmalsform::SomDuSnakker;
        return true;
    }));
    EXPECT_TRUE(h->keep_spoken_forms());
    // The second hearing's model comes from the catalogue once it exists.
    ASSERT_TRUE(h->hearing_model && h->download_hearing_model);
    EXPECT_EQ(h->hearing_model(), std::nullopt);
    EXPECT_FALSE(h->download_hearing_model());
    ASSERT_TRUE(app::create_model_manager(shell));
    const auto hearing = h->hearing_model();
    ASSERT_TRUE(hearing);
    EXPECT_GT(hearing->size_mb, 0u);
    EXPECT_FALSE(hearing->downloaded);
    EXPECT_FALSE(hearing->downloading);

    sorvi::notat::synk::reset_wake_for_tests();
    services.spawn_notes_sync(shell);
    EXPECT_TRUE(sorvi::konto::konto());
    // The slot is taken: a second start neither replaces it nor starts a thread.
    auto [tx, rx] = platform::make_channel<bool>();
    EXPECT_FALSE(sorvi::notat::synk::install_wake(tx));
    sorvi::notat::synk::reset_wake_for_tests();  // the thread's channel closes and it ends
    polish::set_host({});
}

}  // namespace

namespace {

// The product commands in a run from a build tree: update checks are locked
// there, nothing needs moving, and a check runs no network.
TEST_F(Wiring, UpdateAndMoveCommandsOutsideAnInstallFolder) {
    app::start_product_service(shell);
    auto status = call("sorvi_oppdatering_status");
    ASSERT_TRUE(status.first) << status.second;
    const auto s = Json::parse(status.second);
    EXPECT_EQ(s.at("laast"), true);
    EXPECT_EQ(s.at("aktiv"), false);
    EXPECT_EQ(s.at("tilstand"), "ingen");
    EXPECT_EQ(status.second.substr(0, 24), R"({"aktiv":false,"laast":t)");
    auto checked = call("sorvi_oppdatering_sjekk");
    ASSERT_TRUE(checked.first);
    EXPECT_TRUE(Json::parse(checked.second).at("sist_sjekket").is_null());
    EXPECT_EQ(call("sorvi_flytt_status"), (std::pair{true, std::string("false")}));
    EXPECT_EQ(call("sorvi_flytt_til_programmer"), (std::pair{false, std::string("ikke_nodvendig")}));
    EXPECT_EQ(call("sorvi_oppdatering_start_pa_nytt"), (std::pair{true, std::string("null")}));
}

// «Kontakt» opens the support mail with the product name as its subject; an
// opener that fails answers the address to write to in the window's
// language, its own text in the log.
TEST_F(Wiring, TheContactCommandOpensTheSupportMail) {
    app::start_product_service(shell);
    EXPECT_EQ(call("sorvi_kontakt"), (std::pair{true, std::string("null")}));
    const auto opened = shell.opened.requests();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].what, "url");
    EXPECT_EQ(opened[0].target, "mailto:" + app_menu::identity_field("supportEmail") + "?subject=Vokra");
    EXPECT_TRUE(opened[0].target.find('@') != std::string::npos) << opened[0].target;
    shell.opened.fail_with("no mail program");
    platform::testing::LogCapture logs;
    EXPECT_EQ(call("sorvi_kontakt"),
              (std::pair{false, "Vokra fikk ikke åpnet noe e-postprogram her. Skriv til " +
                                    app_menu::identity_field("supportEmail") + "."}));
    EXPECT_TRUE(logs.has("The support mail could not be opened: no mail program"));
}

// The product-settings command's follow-up work in the program: a shorter
// history retention sweeps at once, and switching «Sky» off queues the
// meetings that waited for the cloud to run here.
TEST_F(Wiring, ProductSettingsChangesReachTheHistoryAndTheMeetings) {
    // The meetings behind this test's own handle (the program's is process-wide).
    auto handle = std::make_shared<sorvi::mote::MoteApp>();
    handle->data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return data(); };
    shell.state().manage<sorvi::settings::MeetingStore>(app::meeting_store_over([handle] { return handle; }));
    ASSERT_TRUE(app::start_history(shell));
    auto history = shell.state().get<managers::history::HistoryManager>();
    managers::history::HistoryEntry old;
    old.file_name = "orvik-2.wav";
    old.timestamp = history->now() - 3 * 86'400;
    old.transcription_text = "tre dager gammel";
    ASSERT_TRUE(history->save_transcription(old));

    auto patch = [&](Json p) { return call("set_sorvi_settings", {{"patch", std::move(p)}}); };
    ASSERT_TRUE(patch({{"privacy", {{"history_retention", "days30"}}}}).first);
    EXPECT_TRUE(history->latest_dictation().value());
    ASSERT_TRUE(patch({{"privacy", {{"history_retention", "hours24"}}}}).first);
    EXPECT_FALSE(history->latest_dictation().value()) << "the sweep runs with the change, not at the next round";

    // Two waiting meetings, one with cloud work.
    auto meeting = [&](const std::string& id, sorvi::mote::Vei tale) {
        sorvi::mote::MoteMeta m;
        m.id = id;
        m.tittel = "Møte " + id;
        m.startet = 1'700'000'000'000;
        m.status = sorvi::mote::Status::venter("konto");
        m.tale_vei = tale;
        std::filesystem::create_directories(data() / "moter" / id);
        std::ofstream(data() / "moter" / id / "meta.json") << sorvi::mote::lagring::meta_file_text(m);
        return data() / "moter" / id;
    };
    const auto sky = meeting("moote-sky-0001", sorvi::mote::Vei::sky);
    const auto lokal = meeting("moote-lokal-001", sorvi::mote::Vei::lokal);

    ASSERT_TRUE(patch({{"sky", {{"paa", false}}}}).first);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (sorvi::mote::lagring::read_meta(sky)->status.steg != sorvi::mote::Steg::i_ko &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    const auto moved = sorvi::mote::lagring::read_meta(sky);
    EXPECT_EQ(moved->status.steg, sorvi::mote::Steg::i_ko);
    EXPECT_EQ(moved->tittel, "Møte moote-sky-0001");
    EXPECT_EQ(sorvi::mote::lagring::read_meta(lokal)->status.steg, sorvi::mote::Steg::venter);
}

}  // namespace

namespace {

// The program's meeting handle records through the capture backend the
// start-up hands over, so a start from the page's command reaches it.
TEST_F(Wiring, AMeetingStartedFromTheCommandsRecordsThroughTheProgramsCaptureBackend) {
    platform::audio::Script script;
    auto mic = test::scripted_mic("mic");
    mic.samples.assign(48000, 0.5f);
    mic.after_end = platform::audio::ScriptedDevice::AfterEnd::Loop;
    script.devices = {mic};
    script.default_input = "mic";
    auto host = std::make_shared<platform::audio::ScriptedHost>(script);
    sysaudio::set_host_factory([host] { return std::shared_ptr<platform::audio::Host>(host); });  // no output: no tap
    shell.state().manage<orvik_recorder::backend::CaptureBackend>(orvik_recorder::backend::make_host_backend(host));
    app::reset_meetings_for_tests();
    sorvi::mote::jobb::reset_queue();
    app::start_account(shell);
    app::start_meetings(shell);

    auto started = call("sorvi_mote_start", {{"tittel", "Planlegging"}, {"deltakere", ""}});
    ASSERT_TRUE(started.first) << started.second;
    const auto meta = Json::parse(started.second);
    EXPECT_EQ(meta.at("tittel"), "Planlegging");
    EXPECT_EQ(meta.at("systemlyd"), false);
    const auto dir = data() / "moter" / meta.at("id").get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(dir / "mikrofon.wav"));
    EXPECT_EQ(call("sorvi_mote_start", {{"tittel", ""}, {"deltakere", ""}}), (std::pair{false, std::string("tar_opp_allerede")}));
    // The scripted microphone's level reaches the status poll.
    double level = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (level == 0 && std::chrono::steady_clock::now() < until) {
        auto st = call("sorvi_mote_status");
        ASSERT_TRUE(st.first);
        ASSERT_NE(st.second, "null");
        level = Json::parse(st.second).at("mikrofon").get<double>();
        if (level == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_NEAR(level, 0.5, 0.1);  // the resampler's filter rings a little at the start
    EXPECT_EQ(shell.emitted.payloads("sorvi-pille-mote"), (std::vector<Json>{true}));

    // Under ten seconds without notes the stop throws it away.
    EXPECT_EQ(call("sorvi_mote_stop"), (std::pair{false, std::string("forkastet")}));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(shell.emitted.payloads("sorvi-pille-mote"), (std::vector<Json>{true, false}));
    EXPECT_EQ(call("sorvi_mote_status"), (std::pair{true, std::string("null")}));
    sysaudio::set_host_factory(nullptr);
    app::reset_meetings_for_tests();
}

}  // namespace

namespace {

// The tray's and the pill's starts reach the same recorder; a failed start
// asks for the meeting view with its code, and the pill does not start a
// second meeting while one records.
TEST_F(Wiring, TheTrayAndThePillStartAndStopAMeeting) {
    auto host = std::make_shared<platform::audio::ScriptedHost>(platform::audio::Script{});
    sysaudio::set_host_factory([host] { return std::shared_ptr<platform::audio::Host>(host); });
    shell.state().manage<orvik_recorder::backend::CaptureBackend>(orvik_recorder::backend::make_host_backend(host));
    auto inline_run = [](std::function<void()> f) { f(); };
    auto menu = std::make_shared<app_menu::MenuPorts>();
    menu->spawn = inline_run;
    shell.state().manage(menu);
    overlay::OverlayPorts pill;
    pill.spawn = [](std::string, std::function<void()> f) { f(); };
    overlay::register_overlay(shell, pill);
    tray::register_tray_state(shell);
    app::reset_meetings_for_tests();
    sorvi::mote::jobb::reset_queue();
    app::wire_meeting_ports(shell);
    auto ports = shell.state().get<tray::TrayPorts>();

    // No microphone: both starts fail and ask for the view with the code.
    tray::handle_menu_event(shell, "mote_start");
    overlay::sorvi_pille_start_mote(shell);
    EXPECT_EQ(shell.emitted.payloads("sorvi-mote-vis"), (std::vector<Json>{"mikrofon", "mikrofon"}));
    EXPECT_FALSE(ports->meeting_recording());

    auto mic = test::scripted_mic("mic");
    mic.samples.assign(4800, 0.25f);
    mic.after_end = platform::audio::ScriptedDevice::AfterEnd::Loop;
    host->plug(mic);
    host->set_default_input("mic");
    tray::handle_menu_event(shell, "mote_start");
    ASSERT_TRUE(ports->meeting_recording());
    EXPECT_TRUE(ports->meeting_active());
    EXPECT_EQ(ports->meeting_folder(), std::nullopt);
    const auto id = menu->active_meeting();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::filesystem::exists(data() / "moter" / *id / "mikrofon.wav"));
    overlay::sorvi_pille_start_mote(shell);  // one records: nothing more starts
    EXPECT_EQ(menu->active_meeting(), id);
    EXPECT_EQ(shell.emitted.payloads("sorvi-mote-vis").size(), 2u);

    tray::handle_menu_event(shell, "mote_stop");
    EXPECT_FALSE(ports->meeting_recording());
    EXPECT_EQ(menu->active_meeting(), std::nullopt);
    EXPECT_EQ(shell.emitted.payloads("sorvi-pille-mote"), (std::vector<Json>{true, false}));

    overlay::sorvi_pille_start_mote(shell);
    EXPECT_TRUE(ports->meeting_recording());
    EXPECT_TRUE(menu->stop_meeting());  // thrown away (short, no notes): its files are done
    EXPECT_FALSE(ports->meeting_recording());
    sysaudio::set_host_factory(nullptr);
    app::reset_meetings_for_tests();
}

}  // namespace

namespace {

// The tray's dictation states as the meeting microphone's silencing sees
// them: only the end of a recording is stamped, not the later steps.
TEST(MeetingDictation, OnlyTheEndOfARecordingIsStamped) {
    namespace demp = sorvi::mote::demp;
    demp::DICTATION_RECORDING = false;
    demp::DICTATION_ENDED = 0;
    app::note_meeting_dictation(false);  // transcribing, then idle, with no recording before
    EXPECT_EQ(demp::DICTATION_ENDED.load(), 0u);
    app::note_meeting_dictation(true);
    EXPECT_TRUE(demp::DICTATION_RECORDING.load());
    EXPECT_TRUE(demp::mic_muted_now());
    app::note_meeting_dictation(false);
    EXPECT_FALSE(demp::DICTATION_RECORDING.load());
    const auto ended = demp::DICTATION_ENDED.load();
    EXPECT_NE(ended, 0u);
    app::note_meeting_dictation(false);  // transcribing -> idle
    EXPECT_EQ(demp::DICTATION_ENDED.load(), ended);
    demp::DICTATION_ENDED = 0;
}

}  // namespace
