// The command handler: lookup, the frame's decoding and its texts, sync and
// async execution with exactly one answer, the settings family built in the
// arms, owners reached through scripted services, and the same calls
// through the page shell's HTTP route.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <new>
#include <set>
#include <thread>

#include "command_frame/handler.h"
#include "command_answers.h"
#include "command_frame/services.h"
#include "command_states.h"
#include "input/app.h"
#include "managers/history/manager.h"
#include "managers/model/manager.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/transcription_jobs/job_queue.h"
#include "managers/audio/commands.h"
#include "managers/history/commands.h"
#include "platform/shell/page_shell.h"
#include "platform/system/power.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/shell_double.h"
#include "settings/store.h"
#include "sorvi/dict_store/commands.h"
#include "platform/testing/temp_dir.h"
#include "settings_support.h"

// Counts this thread's allocations while a test asks it to.
namespace {
// Per thread, so that allocations on worker threads don't disturb a count. Both variables start
// from constants, so operator new can read them even for allocations made before main.
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
}  // namespace

// Replaces the global operator for the whole test program, not just this file. malloc(0) may
// return null, which would look like a failure, so a size of 0 asks for 1 byte.
void* operator new(std::size_t n) {
    if (g_counting) ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The non-throwing form too, so that every single object comes from malloc
// and goes back to free (std::stable_sort's buffer is taken with it).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    // Counted as well: otherwise code that allocates through the non-throwing form would pass for
    // code that allocates nothing.
    if (g_counting) ++g_allocations;
    return std::malloc(n ? n : 1);
}
// Out of line: inlined into a delete expression, GCC pairs the free with the
// new expression and reports a mismatched allocation.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call the sized form for a delete, so it has to end in free too, matching the
// malloc above.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using command_frame::Json;
using platform::shell::Invocation;
using commands_test::Recorder;


// An owner that answers from a script and keeps what it was asked.
template <class S>
class Scripted final : public S {
public:
    // Unless a test sets its own script, the answer is the command's name as a JSON string, which
    // shows in the result which command reached the owner. A script is read without the lock, so
    // it is set before calls are sent.
    std::function<command_frame::Answer(std::string_view, const Json&)> script = [](std::string_view name, const Json&) {
        return command_frame::value(Json(std::string(name)));
    };
    // The lock covers the list of names and is released before the script runs. If it were held, a
    // script that blocks in one call would keep a second call to the same owner from being
    // answered, and the test of answers in any order depends on that second answer.
    command_frame::Answer run(std::string_view command, const Json& args, const std::string&) override {
        {
            std::lock_guard lk(mu);
            asked.emplace_back(command);
        }
        return script(command, args);
    }
    std::vector<std::string> calls() {
        // Returns a copy taken under the lock, since async calls may still be adding names from
        // other threads.
        std::lock_guard lk(mu);
        return asked;
    }
    std::mutex mu;
    std::vector<std::string> asked;
};

using command_states::placeholder;

// Compared with the table index by index, so a command added to the handler goes into this list at
// the same position. Moving an entry in one place only fails for each index it shifts.
const std::vector<std::string> kList = {
    "change_binding", "reset_binding", "change_shortcut_activation_setting", "change_hold_threshold_ms_setting",
    "change_audio_feedback_setting", "change_audio_feedback_volume_setting", "change_sound_theme_setting",
    "change_theme_setting", "change_start_hidden_setting", "change_autostart_setting",
    "change_translate_to_english_setting", "change_selected_language_setting", "change_spoken_languages_setting",
    "change_overlay_position_setting", "change_overlay_style_setting", "change_debug_mode_setting",
    "change_word_correction_threshold_setting", "change_extra_recording_buffer_setting",
    "change_paste_delay_ms_setting", "change_paste_delay_after_ms_setting", "change_reliable_paste_setting",
    "change_paste_method_setting", "get_available_typing_tools", "change_typing_tool_setting",
    "change_external_script_path_setting", "change_clipboard_handling_setting", "change_auto_submit_setting",
    "change_auto_submit_key_setting", "change_post_process_enabled_setting", "change_experimental_enabled_setting",
    "change_post_process_base_url_setting", "change_post_process_api_format_setting",
    "change_post_process_api_key_setting", "change_post_process_model_setting", "set_post_process_provider",
    "fetch_post_process_models", "add_post_process_prompt", "update_post_process_prompt",
    "delete_post_process_prompt", "set_post_process_selected_prompt", "update_custom_words", "suspend_all_bindings",
    "resume_all_bindings", "change_mute_while_recording_setting", "change_append_trailing_space_setting",
    "change_lazy_stream_close_setting", "change_vad_enabled_setting", "change_long_form_chunking_setting",
    "change_vad_backend_setting", "change_filler_word_removal_enabled_setting", "change_chinese_script_setting",
    "change_app_language_setting", "change_update_checks_setting", "change_show_whats_new_on_update_setting",
    "change_whats_new_last_seen_version_setting", "change_keyboard_implementation_setting",
    "get_keyboard_implementation", "change_show_tray_icon_setting", "change_transcribe_accelerator_setting",
    "change_transcribe_gpu_device", "get_available_accelerators", "start_orvik_keys_recording",
    "stop_orvik_keys_recording", "get_secure_input_status", "run_keyboard_diagnostic", "trigger_update_check",
    "show_main_window_command", "cancel_operation", "is_portable", "is_update_checks_locked", "get_app_dir_path",
    "get_app_settings", "get_default_settings", "get_log_dir_path", "set_log_level", "open_recordings_folder",
    "open_log_dir", "open_app_data_dir", "check_apple_intelligence_available", "initialize_input_simulator",
    "initialize_shortcuts", "complete_onboarding", "get_available_models", "get_model_info", "download_model",
    "delete_model", "renew_model_pin", "get_retired_models", "delete_retired_model", "cancel_download", "set_active_model",
    "get_current_model", "get_transcription_model_status", "is_model_loading", "rescan_local_models",
    "update_microphone_mode", "get_microphone_mode", "get_windows_microphone_permission_status",
    "open_microphone_privacy_settings", "open_system_audio_privacy_settings", "get_available_microphones",
    "set_selected_microphone", "get_selected_microphone", "get_available_output_devices",
    "set_selected_output_device", "get_selected_output_device", "play_test_sound", "check_custom_sounds",
    "set_clamshell_microphone", "get_clamshell_microphone", "is_recording", "sorvi_mikrofon_test",
    "get_microphone_channels",
    "set_selected_channel", "set_model_unload_timeout", "get_model_load_status", "unload_model_manually",
    "get_history_entries", "toggle_history_entry_saved", "set_history_entry_correction", "sorvi_ble_feil",
    "sorvi_history_clear", "sorvi_get_stats", "clear_history_entry_correction", "get_audio_file_path",
    "delete_history_entry", "retry_history_entry_transcription", "sorvi_har_opptak", "sorvi_history_facts",
    "cancel_history_entry_transcription", "transcribe_file", "update_history_limit",
    "update_recording_retention_period", "is_laptop", "sorvi_machine_tier", "get_sorvi_settings",
    "set_sorvi_settings", "get_latency_summary", "sorvi_overlay_shown", "sorvi_overlay_stop", "sorvi_copy",
    "get_sorvi_dictionary", "sorvi_dict_add", "sorvi_dict_remove", "sorvi_ordliste_synk",
    "get_sorvi_company_dictionary", "sorvi_bedrift_ordliste_oppdater", "sorvi_notat_liste", "sorvi_notat_hent",
    "sorvi_notat_ny", "sorvi_notat_lagre", "sorvi_notat_slett", "sorvi_notat_angre", "sorvi_notat_dikter",
    "sorvi_notat_synk_status", "sorvi_notat_sett_synk", "sorvi_notat_synk", "sorvi_dict_suggestions",
    "sorvi_dict_suggestion_dismiss", "sorvi_fn_key_status", "sorvi_shortcut_source", "sorvi_open_keyboard_settings",
    "get_slik_skriver_du",
    "set_slik_skriver_du", "sorvi_dizudiv_status", "sorvi_dizudiv_download", "sorvi_dizudiv_cancel_download",
    "sorvi_mote_modell_download", "sorvi_mote_info", "sorvi_mote_start", "sorvi_mote_stop", "sorvi_mote_status",
    "sorvi_mote_list", "sorvi_mote_get", "sorvi_mote_transkript", "sorvi_mote_markdown", "sorvi_mote_delete",
    "sorvi_mote_retry", "sorvi_mote_tilbakemelding",
    "sorvi_mote_spor", "sorvi_mote_update", "sorvi_mote_vis", "sorvi_pille_tilstand", "sorvi_pille_meny",
    "sorvi_pille_start_mote", "sorvi_pille_apne", "sorvi_pille_skjul", "sorvi_pille_hint", "sorvi_pille_kant",
    "sorvi_pille_flate", "sorvi_pille_dikter", "sorvi_pille_starter",
    "sorvi_overlay_state",  // the pill page's read of the shown state at load
    "sorvi_mote_sok", "sorvi_mote_chat",
    "sorvi_mapper_list", "sorvi_team_list", "sorvi_team_oppdater", "sorvi_mappe_ny", "sorvi_mappe_navn",
    "sorvi_mote_taler_navn", "sorvi_mote_demp", "sorvi_mote_systemlyd_igjen", "sorvi_mappe_slett",
    "sorvi_mcp_status", "sorvi_mcp_set_lokal", "sorvi_mcp_koble_claude", "sorvi_mcp_fjern_claude",
    "sorvi_mcp_set_synk", "sorvi_auth_start", "sorvi_auth_status", "sorvi_auth_fornavn", "sorvi_auth_lagre_fornavn",
    "sorvi_auth_apple_klar", "sorvi_auth_sign_out", "sorvi_auth_cancel", "sorvi_auth_lenke", "sorvi_konto_slett",
    "sorvi_send_logg", "sorvi_send_tilbakemelding", "sorvi_auth_email_send", "sorvi_auth_email_verify",
    "sorvi_oppdatering_status", "sorvi_oppdatering_sjekk", "sorvi_oppdatering_start_pa_nytt", "sorvi_start_pa_nytt",
    "sorvi_flytt_status", "sorvi_flytt_til_programmer", "sorvi_sky_status", "sorvi_kontakt",
    "sorvi_auth_password_sign_in", "sorvi_auth_signup", "sorvi_auth_signup_verify", "sorvi_auth_signup_resend",
    "sorvi_auth_recover_send", "sorvi_auth_recover_verify", "sorvi_auth_new_password", "sorvi_kalender_status",
    "sorvi_kalender_koble_til", "sorvi_kalender_avbryt", "sorvi_kalender_koble_fra", "sorvi_kalender_kommende",
    "sorvi_kalender_oppdater", "sorvi_nyheter", "sorvi_epost_samtykke", "sorvi_kanal", "sorvi_kanal_svar"};

// The names whose table entry must be flagged async; a command in the list above that isn't named
// here must be sync. Changing a command from one to the other means changing this set and the
// count that the table test expects.
const std::set<std::string> kAsync = {
    "fetch_post_process_models", "change_vad_backend_setting", "get_available_accelerators",
    "run_keyboard_diagnostic", "get_available_models", "get_model_info", "download_model", "delete_model", "renew_model_pin",
    "delete_retired_model", "cancel_download", "set_active_model", "get_current_model",
    "get_transcription_model_status", "is_model_loading", "rescan_local_models", "update_microphone_mode",
    "get_available_microphones", "set_selected_microphone", "get_available_output_devices", "play_test_sound",
    "get_microphone_channels", "set_selected_channel", "get_history_entries", "toggle_history_entry_saved",
    "sorvi_history_clear", "sorvi_get_stats", "get_audio_file_path", "delete_history_entry", "sorvi_har_opptak",
    "sorvi_history_facts", "transcribe_file", "update_history_limit", "update_recording_retention_period", "sorvi_ordliste_synk",
    "get_sorvi_company_dictionary", "sorvi_bedrift_ordliste_oppdater", "sorvi_notat_liste", "sorvi_notat_hent",
    "sorvi_notat_ny", "sorvi_notat_lagre", "sorvi_notat_slett", "sorvi_notat_angre", "sorvi_notat_synk_status",
    "sorvi_notat_sett_synk", "sorvi_notat_synk", "sorvi_dizudiv_download", "sorvi_mote_modell_download",
    "sorvi_mote_info", "sorvi_mote_start", "sorvi_mote_stop", "sorvi_mote_list", "sorvi_mote_get",
    "sorvi_mote_transkript", "sorvi_mote_markdown",
    "sorvi_mote_delete", "sorvi_mote_retry", "sorvi_mote_spor", "sorvi_mote_sok", "sorvi_mote_chat",
    "sorvi_mapper_list", "sorvi_team_list", "sorvi_team_oppdater", "sorvi_auth_start", "sorvi_auth_status",
    "sorvi_auth_lagre_fornavn", "sorvi_auth_apple_klar", "sorvi_auth_sign_out", "sorvi_konto_slett",
    "sorvi_send_logg", "sorvi_send_tilbakemelding", "sorvi_auth_email_send", "sorvi_auth_email_verify",
    "sorvi_oppdatering_sjekk", "sorvi_auth_password_sign_in", "sorvi_auth_signup", "sorvi_auth_signup_verify",
    "sorvi_auth_signup_resend", "sorvi_auth_recover_send", "sorvi_auth_recover_verify", "sorvi_auth_new_password",
    "sorvi_kalender_status", "sorvi_kalender_koble_til", "sorvi_kalender_koble_fra", "sorvi_nyheter",
    "sorvi_epost_samtykke", "sorvi_kanal", "sorvi_kanal_svar"};

// The frame's text has two layers: the reason, and around it the prefix that names the key and the
// command. Both come from the handler's own functions; the literal wording of the prefix is pinned
// by the decoding cases further down.
std::string missing(std::string_view command, std::string_view key) {
    return command_frame::invalid_args(command, key, command_frame::missing_key_text(command, key));
}

// Holds the owners by their scripted type, so that a test can replace a script or read the calls
// after the same objects have been registered with the shell.
struct Services {
    std::shared_ptr<Scripted<sorvi::ordliste::WordListService>> words = std::make_shared<Scripted<sorvi::ordliste::WordListService>>();
    std::shared_ptr<Scripted<sorvi::notat::NotesService>> notes = std::make_shared<Scripted<sorvi::notat::NotesService>>();
    std::shared_ptr<Scripted<sorvi::mote::MeetingService>> meetings = std::make_shared<Scripted<sorvi::mote::MeetingService>>();
    std::shared_ptr<Scripted<sorvi::mote::MeetingSearchService>> search = std::make_shared<Scripted<sorvi::mote::MeetingSearchService>>();
    std::shared_ptr<Scripted<sorvi::mcp::ContextServerService>> mcp = std::make_shared<Scripted<sorvi::mcp::ContextServerService>>();
    std::shared_ptr<Scripted<sorvi::tjenester::ProductService>> product = std::make_shared<Scripted<sorvi::tjenester::ProductService>>();
    std::shared_ptr<Scripted<sorvi::kalender::CalendarService>> calendar = std::make_shared<Scripted<sorvi::kalender::CalendarService>>();
    std::shared_ptr<Scripted<sorvi::latency::LatencyService>> latency = std::make_shared<Scripted<sorvi::latency::LatencyService>>();
    std::shared_ptr<Scripted<sorvi::sky::CloudService>> cloud = std::make_shared<Scripted<sorvi::sky::CloudService>>();

    void manage(platform::shell::ManagedState& s) {
        // The interface is spelled out because objects are found by type. Left to deduction, the
        // type would be this file's Scripted class, which no command asks for.
        s.manage<sorvi::ordliste::WordListService>(words);
        s.manage<sorvi::notat::NotesService>(notes);
        s.manage<sorvi::mote::MeetingService>(meetings);
        s.manage<sorvi::mote::MeetingSearchService>(search);
        s.manage<sorvi::mcp::ContextServerService>(mcp);
        s.manage<sorvi::tjenester::ProductService>(product);
        s.manage<sorvi::kalender::CalendarService>(calendar);
        s.manage<sorvi::latency::LatencyService>(latency);
        s.manage<sorvi::sky::CloudService>(cloud);
    }
    // Summed over the nine owners, so a single comparison with 0 shows that none of them has been
    // asked.
    std::size_t calls() {
        return words->calls().size() + notes->calls().size() + meetings->calls().size() + search->calls().size() +
               mcp->calls().size() + product->calls().size() + calendar->calls().size() + latency->calls().size() +
               cloud->calls().size();
    }
};

struct Dispatch : settings_test::SettingsFixture {
    platform::testing::ShellDouble shell;
    // Shared between the fixture and the shell's state, so the store that commands write is the
    // one that stored() reads.
    std::shared_ptr<settings::SettingsHost> host = std::make_shared<settings::SettingsHost>(run->host);
    // Declared after the shell it refers to, and therefore destroyed before it.
    command_frame::Dispatcher dispatcher{shell};
    Services services;

    // Settings are the one thing registered for each test. A command that needs another owner is
    // answered with the frame's missing-state text until the test registers that owner.
    void SetUp() override { shell.state().manage(host); }

    std::shared_ptr<Recorder> send(const std::string& name, Json args = Json::object(),
                                   std::optional<std::string> raw = std::nullopt) {
        // Shared ownership, because an async command may answer after handle has returned. The
        // caller can wait on the recorder or count its answers later.
        auto r = std::make_shared<Recorder>();
        EXPECT_TRUE(dispatcher.handle(Invocation{name, "main", std::move(args), std::move(raw)}, r)) << name;
        return r;
    }
    // Sends and waits for the first answer. If none comes within the recorder's ten seconds, the
    // result is false with "<no answer>", so a lost answer shows up as a failed comparison and not
    // as a hang.
    std::pair<bool, std::string> call(const std::string& name, Json args = Json::object(),
                                      std::optional<std::string> raw = std::nullopt) {
        return send(name, std::move(args), std::move(raw))->wait();
    }
    // Reads the store without going through a command, so a test checks what was saved and not
    // what a command reports.
    settings::AppSettings stored() { return settings::get_settings(*host); }
};

// ---- the table and the lookup -------------------------------------------

TEST(CommandTable, HoldsTheListInOrderWithItsAsyncFlags) {
    const auto& table = command_frame::command_table();
    // An assertion that ends the test, because the loop uses the table's index in kList.
    ASSERT_EQ(table.size(), kList.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, kList[i]) << i;
        EXPECT_EQ(table[i].async, kAsync.contains(kList[i])) << kList[i];
        // Compares addresses, so the lookup must return the table's own entry. Two entries with
        // the same name would fail as well, as one lookup can't return both.
        EXPECT_EQ(command_frame::find_command(kList[i]), &table[i]) << kList[i];
        for (const auto& p : table[i].params) EXPECT_FALSE(p.key.empty()) << kList[i];
    }
    // A set silently drops a name that is written twice; the count makes such a slip, or a lost
    // line, visible.
    EXPECT_EQ(kAsync.size(), 88u);
}

TEST(CommandTable, LookupIsExactAndAllocatesNothing) {
    // Near misses: a letter cut off, another case, a trailing space, newline or underscore, and
    // the empty name. The strings are made before the counting starts, since a long one allocates
    // its own buffer.
    const std::string names[] = {"is_lapto", std::string(43, 'a'), "Is_laptop", "is_laptop ", "is_laptop\n",
                                 "", "change_binding_", "sorvi_kanal_sva"};
    for (const auto& n : names) EXPECT_EQ(command_frame::find_command(n), nullptr) << n;
    // The longest and shortest names, and every other one.
    const auto& table = command_frame::command_table();
    (void)command_frame::find_command("is_laptop");  // the length index is built on first use
    g_allocations = 0;
    // Between here and the reset below there are only lookups and sums. An EXPECT inside this
    // stretch could allocate and spoil the count.
    g_counting = true;
    std::size_t found = 0;
    for (const auto& c : table) found += command_frame::find_command(c.name) == &c;
    // A near miss that was found would push the sum above table.size(), so the one comparison
    // after the count covers both loops.
    for (const auto& n : names) found += command_frame::find_command(n) != nullptr;
    g_counting = false;
    EXPECT_EQ(found, table.size());
    EXPECT_EQ(g_allocations, 0u);
}

// ---- the frame ------------------------------------------------------------

// While the set-up still makes the managers, the settings' read (which a
// window's first frame waits for) is answered at once; a call that needs a
// manager waits for the set-up's end and then finds it there or not.
TEST_F(Dispatch, TheSettingsAreReadDuringTheSetUpWhileOtherCallsWaitForIt) {
    shell.state().begin_setup();
    // Sent first on purpose: the settings' answer then also shows that a call waiting for the
    // set-up holds up neither its sender nor the call after it. is_recording isn't an async
    // command, yet send has to return.
    auto recording = send("is_recording");
    auto settings = send("get_app_settings");
    auto [ok, text] = settings->wait(std::chrono::seconds(5));
    EXPECT_TRUE(ok) << text;
    // Parsing without exceptions turns a text that isn't JSON into a discarded value, for which
    // contains is false, so a rejection fails the check instead of throwing.
    EXPECT_TRUE(Json::parse(text, nullptr, false).contains("selected_model")) << text;
    // A short bound is enough to see that the call is still held back; the recorder gives "<no
    // answer>" when the time runs out.
    EXPECT_EQ(recording->wait(std::chrono::milliseconds(50)).second, "<no answer>");
    shell.state().end_setup();
    // No manager is registered here, so what the answer says is left open. What counts is that
    // ending the set-up releases the call.
    EXPECT_NE(recording->wait().second, "<no answer>");
}

TEST_F(Dispatch, UnknownNamesAreDeclinedForTheShell) {
    for (std::string n : {"is_lapto", "Is_laptop", "is_laptop ", "nothing_here"}) {
        auto r = std::make_shared<Recorder>();
        // False tells the shell that the name isn't a command, and the responder must then be left
        // untouched: the shell gives the answer itself, and one from here would make it two.
        EXPECT_FALSE(dispatcher.handle(Invocation{n, "main", Json::object(), std::nullopt}, r)) << n;
        EXPECT_EQ(r->answers(), 0);
    }
}

TEST_F(Dispatch, DecodingFailuresCarryTheFramesTextsAndChangeNothing) {
    const auto before = stored();
    const std::string bool_cmd = "change_audio_feedback_setting";
    // Expected when the call brings raw bytes for a command with arguments. The case that uses it
    // also has a valid enabled in its JSON, which shows that the bytes decide.
    const std::string bytes = command_frame::invalid_args(bool_cmd, "enabled", command_frame::bytes_payload_text(bool_cmd, "enabled"));
    struct Case {
        std::string name;
        Json args;
        std::optional<std::string> raw;
        std::string expected;  // the whole text, or its start when it ends with "..."
    } cases[] = {
        {bool_cmd, Json::object(), std::nullopt, missing(bool_cmd, "enabled")},
        {bool_cmd, {{"Enabled", true}}, std::nullopt, missing(bool_cmd, "enabled")},
        {bool_cmd, Json::array({true}), std::nullopt, missing(bool_cmd, "enabled")},
        {bool_cmd, {{"enabled", "true"}}, std::nullopt,
         "invalid args `enabled` for command `change_audio_feedback_setting`: invalid type: string \"true\"..."},
        {bool_cmd, {{"enabled", true}}, std::string("\x01\x02", 2), bytes},
        {"change_hold_threshold_ms_setting", {{"ms", -1}}, std::nullopt,
         "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid value: integer `-1`..."},
        {"change_hold_threshold_ms_setting", {{"ms", 1.5}}, std::nullopt,
         "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid type: floating point `1.5`..."},
        {"change_shortcut_activation_setting", {{"activation", {{"toggle", 1}}}}, std::nullopt,
         "invalid args `activation` for command `change_shortcut_activation_setting`: ..."},
        {"change_shortcut_activation_setting", {{"activation", {{"toggle", nullptr}, {"push_to_talk", nullptr}}}},
         std::nullopt, "invalid args `activation` for command `change_shortcut_activation_setting`: ..."},
        {"change_shortcut_activation_setting", {{"activation", "Toggle"}}, std::nullopt,
         "invalid args `activation` for command `change_shortcut_activation_setting`: unknown variant `Toggle`..."},
        {"change_chinese_script_setting", {{"script", "Traditional"}}, std::nullopt,
         "invalid args `script` for command `change_chinese_script_setting`: unknown variant..."},
        {"set_log_level", {{"level", 0}}, std::nullopt, "invalid args `level` for command `set_log_level`: ..."},
        {"set_log_level", {{"level", 6}}, std::nullopt, "invalid args `level` for command `set_log_level`: ..."},
        {"set_log_level", {{"level", 2.0}}, std::nullopt, "invalid args `level` for command `set_log_level`: ..."},
        {"set_log_level", {{"level", nullptr}}, std::nullopt, "invalid args `level` for command `set_log_level`: ..."},
        {"sorvi_mote_vis", Json::object(), std::nullopt, command_frame::state_text("moter", "sorvi_mote_vis")},
        {"sorvi_mote_tilbakemelding", {{"id", "m"}, {"verdi", "kanskje"}}, std::nullopt,
         command_frame::state_text("moter", "sorvi_mote_tilbakemelding")},
        {"unload_model_manually", Json::object(), std::nullopt,
         command_frame::state_text("transcriptionManager", "unload_model_manually")},
    };
    // The order of decoding shows in the cases for sorvi_mote_tilbakemelding: its verdi is
    // invalid, but the owner isn't registered, and the missing state is what gets reported. With
    // the owner present, the same arguments are refused for verdi.
    for (const auto& c : cases) {
        auto [ok, text] = call(c.name, c.args, c.raw);
        EXPECT_FALSE(ok) << c.name << " " << c.args;
        // An expected text ending in dots stands for its beginning: the three dots are cut off and
        // the answer has to start with what remains. Texts without them are compared whole.
        if (c.expected.ends_with("..."))
            EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << text;
        else
            EXPECT_EQ(text, c.expected) << c.args;
    }
    // Some of the commands above would change a setting if they ran, so unchanged settings show
    // that a refused call stops before its body.
    EXPECT_EQ(stored(), before);
}

TEST_F(Dispatch, AcceptedFormsOfEnumsOptionalsAndBytes) {
    using settings::ShortcutActivation;
    // The forms covered are an enum as a plain string or as an object with one null member, an
    // unknown key that is ignored, a missing optional argument, an integer for a floating point
    // value, and raw bytes sent to a command that takes no arguments.
    struct Case {
        std::string name;
        Json args;
        std::optional<std::string> raw;
        std::string answer;
    } cases[] = {
        {"change_shortcut_activation_setting", {{"activation", "toggle"}}, std::nullopt, "null"},
        {"change_shortcut_activation_setting", {{"activation", {{"push_to_talk", nullptr}}}}, std::nullopt, "null"},
        {"change_chinese_script_setting", {{"script", "traditional"}, {"ignored", 1}}, std::nullopt, "null"},
        {"change_external_script_path_setting", Json::object(), std::nullopt, "null"},
        {"change_audio_feedback_volume_setting", {{"volume", 1}}, std::nullopt, "null"},
        {"set_log_level", {{"level", 3}}, std::nullopt, "null"},
        {"get_available_typing_tools", Json::object(), std::string("\x00", 1), "[\"auto\"]"},
    };
    // The cases run in order and share one store. Both activation cases write the same field, so
    // the second one's push_to_talk is what remains.
    for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args, c.raw), (std::pair{true, c.answer})) << c.name;
    const auto s = stored();
    EXPECT_EQ(s.shortcut_activation, ShortcutActivation::PushToTalk);
    EXPECT_EQ(s.chinese_script, settings::ChineseScript::TraditionalTw);
    EXPECT_EQ(s.external_script_path, std::nullopt);
    EXPECT_EQ(s.audio_feedback_volume, 1.0f);
    // The level arrives as a number, and 3 is stored as Info. The test above shows 0 and 6 being
    // refused, along with 2.0 and null.
    EXPECT_EQ(s.log_level, settings::LogLevel::Info);
}

// With every owner registered, each command called with {} gives the
// missing-key text of its first required argument, and nothing has run.
TEST_F(Dispatch, EveryRequiredArgumentIsCheckedBeforeAnythingRuns) {
    services.manage(shell.state());
    auto& st = shell.state();
    // Gives the managers' state parameters something to find, so that decoding gets as far as the
    // arguments. There is no object behind these pointers, so a body must not run on them.
    command_states::manage_manager_placeholders(st);
    const auto before = stored();
    std::size_t checked = 0;
    for (const auto& c : command_frame::command_table()) {
        const command_frame::Param* first = nullptr;
        bool account = false;
        for (const auto& p : c.params) {
            // Parameters are decoded in order and the first failure is the answer. The loop stops
            // at the first required argument, so this is set just when konto stands before it, and
            // the missing account is then reported in place of the missing key.
            if (p.kind == command_frame::Param::Kind::state && p.key == "konto") account = true;
            if (p.kind == command_frame::Param::Kind::arg && !p.optional) {
                first = &p;
                break;
            }
        }
        // With nothing required, {} is a valid call and the body would run on a placeholder, so
        // the command is left out.
        if (!first) continue;
        auto [ok, text] = call(std::string(c.name));
        EXPECT_FALSE(ok) << c.name;
        // The account is the process's own object, missing in this test.
        EXPECT_EQ(text, account ? command_frame::state_text("konto", c.name) : missing(c.name, first->key)) << c.name;
        ++checked;
    }
    // Makes sure the loop hasn't skipped its way to an empty test.
    EXPECT_GT(checked, 100u);
    EXPECT_EQ(services.calls(), 0u);
    EXPECT_EQ(stored(), before);
}

TEST_F(Dispatch, OwnersAnswerUnchangedThroughTheirArms) {
    services.manage(shell.state());
    // One command fails and the others return the arguments they were given, so the test sees both
    // paths and what the arm handed to the owner.
    services.product->script = [](std::string_view name, const Json& args) -> command_frame::Answer {
        if (name == "sorvi_send_logg") return command_frame::fail("skrivefeil");
        return command_frame::value(args);
    };
    EXPECT_EQ(call("sorvi_mote_vis"), (std::pair{true, std::string("\"sorvi_mote_vis\"")}));
    EXPECT_EQ(call("sorvi_send_logg"), (std::pair{false, std::string("skrivefeil")}));
    // The arguments come back with kontakt first although melding was sent first, because a
    // nlohmann::json object keeps its members sorted by key.
    EXPECT_EQ(call("sorvi_send_tilbakemelding", {{"melding", "hei"}, {"kontakt", ""}}),
              (std::pair{true, std::string(R"({"kontakt":"","melding":"hei"})")}));
    EXPECT_EQ(call("sorvi_mote_tilbakemelding", {{"id", "m"}, {"verdi", {{"ned", nullptr}}}}).first, true);
    // The same command with a value outside the enum. The owner is registered this time, so
    // decoding reaches verdi and names the variant.
    auto bad = call("sorvi_mote_tilbakemelding", {{"id", "m"}, {"verdi", "kanskje"}});
    EXPECT_TRUE(bad.second.starts_with("invalid args `verdi` for command `sorvi_mote_tilbakemelding`: unknown variant"))
        << bad.second;
    // The command was sent twice but appears once: the refused call didn't reach the owner.
    EXPECT_EQ(services.meetings->calls(), (std::vector<std::string>{"sorvi_mote_vis", "sorvi_mote_tilbakemelding"}));
}

TEST_F(Dispatch, AsyncAnswersComeInAnyOrderAndEachCallOnce) {
    services.manage(shell.state());
    std::promise<void> release;
    // A shared future can be copied into the script, which has to be copyable for std::function,
    // and any number of calls can wait on it.
    auto gate = release.get_future().share();
    // Blocks the one command and answers the rest, so the second call can overtake the first. Set
    // before the sends below, since the owner reads its script without a lock.
    services.meetings->script = [gate](std::string_view name, const Json&) -> command_frame::Answer {
        if (name == "sorvi_mote_info") gate.wait();
        return command_frame::value(Json(std::string(name)));
    };
    auto slow = send("sorvi_mote_info");
    auto fast = send("sorvi_mote_list");
    EXPECT_EQ(fast->wait(), (std::pair{true, std::string("\"sorvi_mote_list\"")}));
    // The later call has been answered by now while the earlier one is still held, so answers
    // don't depend on the order of sending.
    EXPECT_EQ(slow->answers(), 0);
    release.set_value();
    EXPECT_EQ(slow->wait(), (std::pair{true, std::string("\"sorvi_mote_info\"")}));

    // Many calls from many threads, sync and async: one answer each.
    std::vector<std::shared_ptr<Recorder>> all;
    std::mutex mu;
    std::vector<std::thread> threads;
    // Four threads send 25 calls each. In a thread, i from 0 to 24 gives 13 even numbers for the
    // async sorvi_mote_list and 12 odd ones for the sync sorvi_mote_vis: 52 and 48 of the 100.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto r = send(i % 2 ? "sorvi_mote_vis" : "sorvi_mote_list");
                // A single refused call is mixed in among the others. Its recorder isn't kept, so
                // the checks below leave it out.
                if (t == 0 && i == 0) (void)send("change_audio_feedback_setting", {{"enabled", "no"}});
                // Taken after the send, so the lock guards the vector without making the calls
                // themselves queue up.
                std::lock_guard lk(mu);
                all.push_back(r);
            }
        });
    for (auto& th : threads) th.join();
    for (auto& r : all) ASSERT_TRUE(r->wait().first);
    // A wait ends at the first answer. The pause gives a stray second one time to arrive before
    // the answers are counted.
    std::this_thread::sleep_for(5ms);
    for (auto& r : all) EXPECT_EQ(r->answers(), 1);
}

// ---- bodies built in the arms ---------------------------------------------

TEST_F(Dispatch, TextSettingsFallBackToTheirDefaultWithAWarning) {
    // Has to exist before the calls, because the warnings are logged while they run.
    platform::testing::LogCapture logs;
    struct Case {
        std::string name, key, text, warning;
    } cases[] = {
        {"change_theme_setting", "theme", "Dark", "Invalid theme 'Dark', defaulting to system"},
        {"change_paste_method_setting", "method", "external_script",
         "Invalid paste method 'external_script', defaulting to ctrl_v"},
        {"change_overlay_position_setting", "position", "none", ""},
        {"change_sound_theme_setting", "theme", "pop", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.name, {{c.key, c.text}}).first, true) << c.name;
        // An empty warning marks a text that is accepted. "none" is one of these, although the
        // position stored for it is Bottom.
        if (!c.warning.empty()) { EXPECT_TRUE(logs.has(c.warning)) << c.warning; }
    }
    const auto s = stored();
    // "Dark" differs from a known theme just by its capital letter and still counts as invalid:
    // the names are matched exactly and the default is stored.
    EXPECT_EQ(s.theme, settings::Theme::System);
    EXPECT_EQ(s.paste_method, settings::PasteMethod::CtrlV);
    EXPECT_EQ(s.overlay_position, settings::OverlayPosition::Bottom);
    EXPECT_EQ(s.sound_theme, settings::SoundTheme::Pop);
    // The event carries "system", the value that was stored, and not the "Dark" that was sent, so
    // pages show what the settings hold.
    EXPECT_EQ(shell.emitted.payloads("theme-changed"), (std::vector<Json>{"system"}));
    EXPECT_FALSE(logs.has("Invalid overlay position"));
}

TEST_F(Dispatch, SettingEventsCarryTheStoredValue) {
    // Surrounding blanks, tabs and newlines are trimmed before saving: " \t1.4.0\n " becomes
    // "1.4.0" in the store and in the event.
    EXPECT_TRUE(call("change_whats_new_last_seen_version_setting", {{"version", " \t1.4.0\n "}}).first);
    EXPECT_TRUE(call("change_start_hidden_setting", {{"enabled", true}}).first);
    // Every window's page follows the language.
    EXPECT_TRUE(call("change_app_language_setting", {{"language", "en"}}).first);
    EXPECT_EQ(stored().whats_new_last_seen_version, "1.4.0");
    // Compared as a whole list, so there must be exactly one event for each call, in the order of
    // the calls, with the value in its own JSON type: text or boolean.
    EXPECT_EQ(shell.emitted.payloads("settings-changed"),
              (std::vector<Json>{{{"setting", "whats_new_last_seen_version"}, {"value", "1.4.0"}},
                                 {{"setting", "start_hidden"}, {"value", true}},
                                 {{"setting", "app_language"}, {"value", "en"}}}));
}

TEST_F(Dispatch, UpdateChecksCannotBeSwitchedWhileLocked) {
    // Tried both ways, since the lock has to refuse switching off as well as switching on.
    for (bool on : {true, false})
        EXPECT_EQ(call("change_update_checks_setting", {{"enabled", on}}),
                  (std::pair{false, std::string("Update checks are disabled by system configuration (ORVIK_DISABLE_UPDATER)")}));
    // The command still succeeds while locked, but no event goes out, so a page isn't told to
    // check for updates.
    EXPECT_TRUE(call("trigger_update_check").first);
    EXPECT_TRUE(shell.emitted.payloads("check-for-updates").empty());
}

TEST_F(Dispatch, PromptsKeepDistinctIdsAndTheLastOneStays) {
    // Two prompts added one right after the other, which is where ids drawn from something coarse,
    // such as a clock, could collide.
    auto a = call("add_post_process_prompt", {{"name", "A"}, {"prompt", "${output}"}});
    auto b = call("add_post_process_prompt", {{"name", "B"}, {"prompt", "${output}!"}});
    ASSERT_TRUE(a.first && b.first);
    const auto ja = Json::parse(a.second), jb = Json::parse(b.second);
    EXPECT_NE(ja["id"], jb["id"]);
    // Looks at the text itself, because parsing it would sort the members by key. The first seven
    // characters are the brace, the quoted id, the colon and the opening quote of its value.
    EXPECT_EQ(a.second.substr(0, 7), R"({"id":")");  // members in declared order
    EXPECT_TRUE(call("set_post_process_selected_prompt", {{"id", jb["id"]}}).first);
    // Deletes the prompt that was just selected. The selection can't keep pointing at it and moves
    // to the first prompt that remains.
    EXPECT_TRUE(call("delete_post_process_prompt", {{"id", jb["id"]}}).first);
    auto s = stored();
    ASSERT_FALSE(s.post_process_prompts.empty());
    EXPECT_EQ(s.post_process_selected_prompt_id, s.post_process_prompts.front().id);
    EXPECT_EQ(call("update_post_process_prompt", {{"id", "nope"}, {"name", "x"}, {"prompt", "y"}}),
              (std::pair{false, std::string("Prompt with id 'nope' not found")}));
    // The list is read afresh in each round because every deletion changes it. This goes on until
    // one prompt is left.
    while (stored().post_process_prompts.size() > 1)
        ASSERT_TRUE(call("delete_post_process_prompt", {{"id", stored().post_process_prompts.back().id}}).first);
    // The id is unknown too, yet the answer is about the last prompt: with one prompt left, that
    // rule is checked before the id is looked up.
    EXPECT_EQ(call("delete_post_process_prompt", {{"id", "nope"}}),
              (std::pair{false, std::string("Cannot delete the last prompt")}));
}

TEST_F(Dispatch, ProviderCommandsRefuseUnknownAndFixedProviders) {
    // A copy taken before the commands run. builtin refers into this copy, so it stays valid, and
    // the provider selected at the start can be compared at the end.
    const auto s = stored();
    ASSERT_FALSE(s.post_process_providers.empty());
    const auto& builtin = s.post_process_providers.front();
    // The provider exists and the request is well formed, but its format is fixed. The message
    // uses the label that a user sees, while the one for an unknown provider uses the id.
    EXPECT_EQ(call("change_post_process_api_format_setting", {{"providerId", builtin.id}, {"apiFormat", "anthropic"}}),
              (std::pair{false, "Provider '" + builtin.label + "' does not allow changing the API format"}));
    EXPECT_EQ(call("set_post_process_provider", {{"providerId", "nobody"}}),
              (std::pair{false, std::string("Provider 'nobody' not found")}));
    EXPECT_EQ(call("change_post_process_model_setting", {{"providerId", builtin.id}, {"model", "m1"}}).first, true);
    EXPECT_EQ(stored().post_process_models.at(builtin.id), "m1");
    // Models are kept per provider, so setting one for a provider must not select that provider.
    EXPECT_EQ(stored().post_process_provider_id, s.post_process_provider_id);
}

// Two writers of different fields keep both (the read-change-save is one step).
TEST_F(Dispatch, ConcurrentSettingsWritersLoseNothing) {
    // The writers change two fields of the same stored settings. If reading and saving were
    // separate steps, one could read the old paste delay, let the other save a new one, and then
    // write the old value back.
    const auto* hold = command_frame::find_command("change_hold_threshold_ms_setting");
    const auto* paste = command_frame::find_command("change_paste_delay_ms_setting");
    auto writer = [&](const command_frame::Command* c, std::uint64_t base) {
        for (std::uint64_t i = 1; i <= 20; ++i) {
            auto r = std::make_shared<Recorder>();
            // Runs the frame directly on the writer's thread, without the dispatcher in between,
            // so that the two writers really overlap.
            command_frame::run_frame(shell, *c, Invocation{std::string(c->name), "main", {{"ms", base + i}}, std::nullopt}, r);
            // ASSERT returns from the lambda, so a failure ends that writer while the other runs
            // on and both are still joined.
            ASSERT_TRUE(r->wait().first);
        }
    };
    std::thread a(writer, hold, 1000), b(writer, paste, 2000);
    a.join();
    b.join();
    // The last round writes base + 20, which gives 1020 and 2020. Either number being lower means
    // that a late save of the other writer carried an old value.
    EXPECT_EQ(stored().hold_threshold_ms, 1020u);
    EXPECT_EQ(stored().paste_delay_ms, 2020u);
}

TEST_F(Dispatch, HandlersOwnBodies) {
    // Set for the whole process and not for this fixture, which is why the test puts back nullptr
    // when it is done.
    platform::system::set_process_power_supplies(std::make_shared<platform::system::FakePowerSupplies>(true));
    EXPECT_EQ(call("is_laptop"), (std::pair{true, std::string("true")}));
    platform::system::set_process_power_supplies(
        std::make_shared<platform::system::FakePowerSupplies>(std::unexpected(std::string("Permission denied"))));
    // A failed read is passed on as a rejection with the reader's own text, instead of being
    // answered as having no battery.
    EXPECT_EQ(call("is_laptop"), (std::pair{false, std::string("Permission denied")}));
    platform::system::set_process_power_supplies(nullptr);
    // Nothing is registered for this command's app state here, so the frame refuses it before any
    // text is copied.
    EXPECT_EQ(call("sorvi_copy", {{"text", "hei"}}), (std::pair{false, command_frame::state_text("app", "sorvi_copy")}));
    EXPECT_EQ(call("get_keyboard_implementation"), (std::pair{true, std::string("\"orvik_keys\"")}));
    EXPECT_EQ(call("check_apple_intelligence_available"), (std::pair{true, std::string("false")}));
}

// The manager as the two model arms see it: nothing loaded.
class IdleManager final : public managers::transcription::TranscriptionManager {
public:
    // The status and unload bodies really run in the test below, so they need a real object; a
    // placeholder would do only for calls that are refused earlier.
    bool model_is_loaded() const override { return false; }
};

TEST_F(Dispatch, ModelLoadStatusAndTheUnloadRefusedDuringAFileTranscription) {
    auto m = std::make_shared<IdleManager>();
    // Registered under the manager's own type, because the commands look for that and not for
    // IdleManager.
    shell.state().manage<managers::transcription::TranscriptionManager>(m);
    // is_loaded comes before current_model, which isn't alphabetical, so the answer is written in
    // declared order. Without a model, current_model is present as null and not left out.
    EXPECT_EQ(call("get_model_load_status"), (std::pair{true, std::string(R"({"is_loaded":false,"current_model":null})")}));
    // The flag alone is enough for a refusal: no model is loaded, yet the unload is turned down
    // while a file is being transcribed.
    m->file_transcribing.store(true);
    EXPECT_EQ(call("unload_model_manually"),
              (std::pair{false, std::string("The model can't change while a file is transcribing")}));
}

TEST(PowerSupplies, OnlyASystemBatteryCounts) {
    platform::testing::TempDir dir{"power"};
    // Lays out a device as sysfs does: a directory with a type file and, when given, a scope file.
    // The streams are temporaries, closed at the end of their statements, so the files are
    // complete before they are read.
    auto put = [&](const std::string& name, const std::string& type, const std::string& scope) {
        std::filesystem::create_directories(dir.path() / name);
        std::ofstream(dir.path() / name / "type") << type << "\n";
        if (!scope.empty()) std::ofstream(dir.path() / name / "scope") << scope << "\n";
    };
    platform::system::SysfsPowerSupplies supplies(dir.path());
    // The result is a std::expected, which equals false only when it holds that value. An empty
    // directory is therefore a real answer of no battery, and an error would fail the check.
    EXPECT_EQ(supplies.has_system_battery(), false);
    put("AC", "Mains", "");
    // The battery of an attached device, told apart by its Device scope. Counting it would make a
    // desktop machine with a wireless mouse look like a laptop.
    put("hidpp_battery_0", "Battery", "Device");
    EXPECT_EQ(supplies.has_system_battery(), false);
    // Leaves out the scope file, and a battery without one counts as the system's. The same reader
    // object gives the new answer, so it looks at the directory on each call.
    put("BAT0", "Battery", "");
    EXPECT_EQ(supplies.has_system_battery(), true);
    auto none = platform::system::SysfsPowerSupplies(dir.path() / "missing").has_system_battery();
    // Asks whether there is a value at all, not whether the value is false: a directory that
    // doesn't exist has to be an error with a text.
    ASSERT_FALSE(none);
    EXPECT_FALSE(none.error().empty());
}

// ---- through the page shell's HTTP route ----------------------------------

class CommandsOverHttp : public settings_test::SettingsFixture {
protected:
    void SetUp() override {
        std::promise<void> ready;
        auto ready_f = ready.get_future();
        // The shell is built, run and destroyed on this thread, which leaves the test's own thread
        // free to send requests. The promise is moved in and fulfilled from the set-up.
        loop_ = std::thread([this, ready = std::move(ready)]() mutable {
            platform::shell::PageShellConfig c;
            c.identifier = "test.vokra";
            c.product_name = "Vokra";
            c.version = "1.2.3";
            c.assets = std::make_unique<platform::shell::TableAssetProvider>(platform::shell::WebAssetTable{});
            c.authority = std::make_shared<const platform::shell::permissions::Authority>();
            c.roots = {dir};
            c.policy_for = [](const std::string&) { return std::string("default-src 'self'"); };
            c.headless = true;
            // Configured before the dispatcher exists, as that needs the finished shell. Until the
            // set-up stores the pointer it is null, and a call is then declined like an unknown
            // name.
            c.command_handler = [this](const Invocation& inv, std::shared_ptr<platform::shell::Responder> r) {
                auto* d = dispatcher_.load();
                return d && d->handle(inv, std::move(r));
            };
            // The owners are registered before the dispatcher is published, so a call that gets
            // through finds them. No transcription manager is among them, which one of the cases
            // below relies on.
            c.setup = [&](platform::shell::Shell& s) -> std::expected<void, std::string> {
                s.state().manage(std::make_shared<settings::SettingsHost>(run->host));
                services_.manage(s.state());
                own_ = std::make_unique<command_frame::Dispatcher>(s);
                dispatcher_.store(own_.get());
                platform::shell::WindowOptions o;
                o.label = "main";
                o.page = "/";
                if (auto w = s.create_window(o); !w) return std::unexpected(w.error());
                // Comes last, after the window has been created, because SetUp goes on to ask the
                // server for the launch address of that window.
                ready.set_value();
                return {};
            };
            auto built = platform::shell::PageShell::build(std::move(c));
            ASSERT_TRUE(built) << built.error();
            // A borrowed pointer for the test's thread. The object belongs to owned and lives
            // until this thread's function ends, so it must not be used after the join in
            // TearDown.
            shell_ = built->get();
            auto owned = std::move(*built);
            owned->run();
            // run has returned, so the loop is over, but the shell still exists. The dispatcher
            // holds a reference to it and is stopped before owned is destroyed at the end of this
            // function.
            own_->stop();
        });
        ASSERT_EQ(ready_f.wait_for(10s), std::future_status::ready);
        port_ = shell_->server().port();
        auto url = shell_->server().launch_url("main");
        ASSERT_TRUE(url);
        // launch_url gives a complete address while the client wants a path, so the scheme, host
        // and port are cut off by the length of that same prefix.
        auto r = client().Get(url->substr(std::string("http://127.0.0.1:" + std::to_string(port_)).size()).c_str());
        ASSERT_TRUE(r);
        const auto loc = r->get_header_value("Location");
        // The server answers with a redirect, which the client doesn't follow by default, and the
        // token stands in the fragment of its address. 13 is the length of "#vokra-token=", so the
        // text after it is the token.
        token_ = loc.substr(loc.find("#vokra-token=") + 13);
    }
    void TearDown() override {
        // Before the join, since run returns only once the shell is told to exit. GoogleTest calls
        // TearDown after a failed SetUp too, hence the checks for a missing shell and a thread
        // that isn't running.
        if (shell_) shell_->exit(0);
        if (loop_.joinable()) loop_.join();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        return c;
    }
    std::pair<int, Json> post(const std::string& name, const std::string& body = "{}") {
        // Sends what a page of this shell would: the token from the launch address, and an Origin
        // with the server's own host and port.
        httplib::Headers h = {{"Vokra-Token", token_}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
        auto r = client().Post(("/ipc/" + name).c_str(), h, body, "application/json");
        // Without a response the status is 0, which no case expects, so a broken connection fails
        // the comparison instead of reading through an empty result.
        if (!r) return {0, nullptr};
        // The body is parsed, so answers are compared as JSON values: a rejection text arrives as
        // a JSON string and a command without a result as null.
        return {r->status, Json::parse(r->body)};
    }

    Services services_;
    std::unique_ptr<command_frame::Dispatcher> own_;
    // Atomic because the set-up stores it on the loop's thread while the command handler may
    // already be reading it. own_ keeps the ownership.
    std::atomic<command_frame::Dispatcher*> dispatcher_{nullptr};
    std::thread loop_;
    platform::shell::PageShell* shell_ = nullptr;
    int port_ = 0;
    std::string token_;
};

TEST_F(CommandsOverHttp, CallsReachTheirArmsAndUnknownNamesTheShell) {
    struct Case {
        std::string name, body;
        int status;
        // A result comes with status 200. A failed decoding, a missing state and an unknown name
        // all come with 400 and differ in their text; the last of these texts is the shell's, as
        // the dispatcher declines the name.
        Json answer;
    } cases[] = {
        {"get_available_typing_tools", "{}", 200, Json::array({"auto"})},
        {"change_audio_feedback_setting", "{}", 400, missing("change_audio_feedback_setting", "enabled")},
        {"change_audio_feedback_setting", R"({"enabled":false})", 200, nullptr},
        {"sorvi_mote_list", "{}", 200, "sorvi_mote_list"},
        {"sorvi_mote_get", "{}", 400, missing("sorvi_mote_get", "id")},
        {"get_model_load_status", "{}", 400, command_frame::state_text("transcriptionManager", "get_model_load_status")},
        {"Is_laptop", "{}", 400, "Command Is_laptop not found"},
    };
    // The cases run in order against one store: the call without enabled changes nothing, and the
    // next one stores false, which the settings read below must show.
    for (const auto& c : cases) EXPECT_EQ(post(c.name, c.body), (std::pair{c.status, c.answer})) << c.name;
    auto settings = post("get_app_settings");
    ASSERT_EQ(settings.first, 200);
    EXPECT_EQ(settings.second["audio_feedback"], false);
}

// The word lists' own service behind its arms: the page adds, reads and
// removes words, and a malformed entry is refused with the reader's text.
TEST_F(Dispatch, TheWordListCommandsReachThePersonalList) {
    platform::testing::TempDir data;
    // The word lists keep state shared by the whole process. It is cleared before the test so that
    // the list starts empty, and again at the end so that nothing points to the temporary
    // directory afterwards.
    sorvi::dict_store::reset_shared_for_tests();
    sorvi::dict_store::WordListApp app;
    // Copies the path into the function, so it doesn't depend on the TempDir object, though the
    // directory itself has to outlive the calls. Nothing else in app is set.
    app.data_dir = [p = data.path()]() -> std::expected<std::filesystem::path, std::string> { return p; };
    shell.state().manage<sorvi::ordliste::WordListService>(std::make_shared<sorvi::dict_store::WordLists>(app));
    EXPECT_EQ(call("get_sorvi_dictionary"), (std::pair<bool, std::string>{true, "[]"}));
    // The entry is an object, as the argument requires, but lacks a field, so the refusal comes
    // from reading its contents. It is searched for within the text because the frame's prefix may
    // stand before it.
    auto bad = call("sorvi_dict_add", Json{{"entry", {{"kind", "ord"}}}});
    EXPECT_FALSE(bad.first);
    EXPECT_NE(bad.second.find("missing field `written`"), std::string::npos) << bad.second;
    bad = call("sorvi_dict_add", Json{{"entry", {{"kind", "substantiv"}, {"written", "x"}}}});
    EXPECT_NE(bad.second.find("unknown variant `substantiv`"), std::string::npos) << bad.second;
    // The kind is sent with a capital letter and accepted; it comes back below as "erstatt", so
    // the list is written in one spelling whichever was sent.
    EXPECT_EQ(call("sorvi_dict_add", Json{{"entry", {{"kind", "Erstatt"}, {"written", "Vokra"}, {"spoken", {"volkra"}}}}}),
              (std::pair<bool, std::string>{true, "null"}));
    auto list = call("get_sorvi_dictionary");
    ASSERT_TRUE(list.first);
    auto entries = Json::parse(list.second);
    // Exactly one entry: the two refused calls above must not have left anything in the list.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["kind"], "erstatt");
    EXPECT_EQ(call("sorvi_dict_remove", Json{{"id", "nope"}}), (std::pair<bool, std::string>{false, "no such entry"}));
    // The id wasn't part of the entry that was sent, so it has to be taken from the list.
    EXPECT_EQ(call("sorvi_dict_remove", Json{{"id", entries[0]["id"]}}).first, true);
    EXPECT_EQ(call("get_sorvi_dictionary").second, "[]");
    // With no more than a data directory to work with, the three commands from here on still
    // answer in an orderly way: the sync reports false, the company list is null, and the
    // suggestions are refused for want of a history.
    EXPECT_EQ(call("sorvi_ordliste_synk"), (std::pair<bool, std::string>{true, "false"}));
    EXPECT_EQ(call("get_sorvi_company_dictionary"), (std::pair<bool, std::string>{true, "null"}));
    EXPECT_EQ(call("sorvi_dict_suggestions"), (std::pair<bool, std::string>{false, "history unavailable"}));
    sorvi::dict_store::reset_shared_for_tests();
}

}  // namespace
