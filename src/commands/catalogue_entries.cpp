// What the handler's table does not hold of each command: its result and
// its documentation. A result is written as a type: "" declares none, "T"
// a plain value, "T ! E" success T or rejection E ("unit" is nothing).
#include "commands/catalogue_entries.h"

namespace commands {

namespace {
using L = std::initializer_list<std::string_view>;
}  // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Order is part of the contract: command_catalogue compares entry i with row i of the
// handler's table and throws std::logic_error at the first name that differs, or before that if
// the sizes differ. A new command therefore needs an entry at the same position as its table row.
const std::vector<CatalogueEntry>& catalogue_entries() {
    // The lambda runs under the thread-safe initialization the language gives a local static. If
    // it throws, the static stays uninitialized and the next call tries again; once it has
    // succeeded, later calls just hand out the finished vector.
    static const std::vector<CatalogueEntry> entries = [] {
        std::vector<CatalogueEntry> e;
        // Capacity only: it saves reallocations while the list grows and puts no limit on it. The
        // check in command_catalogue looks at size(), so this number takes no part in it.
        e.reserve(240);
        // The braced list's backing array is gone once the call's full expression ends, so the
        // lines are copied into a vector here. Only the views are copied; their characters belong
        // to string literals, which live as long as the program. A view of a temporary std::string
        // passed as name, result or line would dangle in the static list. Without a third argument
        // the documentation is empty and jsdoc writes no comment block.
        auto add = [&](std::string_view name, std::string_view result, L doc = {}) {
            e.push_back({name, result, std::vector<std::string_view>(doc)});
        };
        // Shared by commands that resolve with nothing and may be rejected with a text. result_of
        // splits it into "unit" and "string", and the kind becomes fallible. The name is local to
        // this lambda, which is why add_rest spells the same text out.
        const std::string_view done = "unit ! string";
        // -- bindings, settings and input --
        add("change_binding", "BindingResponse ! string");
        // The command name is also the stem of what the page sees: function_name gives
        // resetBinding, and bindings_declarations adds the types ResetBindingSuccess and
        // ResetBindingRejection. A rename has to be made in the table row too, and it changes
        // those three names for the page.
        add("reset_binding", "BindingResponse ! string");
        // Neighbours with the same result and no documentation share a loop, and their order in
        // the braces is their order in the catalogue. Two entries stand before it and the list
        // holds 20 names, so they take indices 2 to 21 and get_available_typing_tools lands on 22.
        // To document one of them, split the loop at that name so that the positions stay. A comma
        // left out between two names joins the literals into one, and the size check then throws.
        for (auto n : {"change_shortcut_activation_setting", "change_hold_threshold_ms_setting",
                       "change_audio_feedback_setting", "change_audio_feedback_volume_setting",
                       "change_sound_theme_setting", "change_theme_setting", "change_start_hidden_setting",
                       "change_autostart_setting", "change_translate_to_english_setting",
                       "change_selected_language_setting", "change_spoken_languages_setting",
                       "change_overlay_position_setting", "change_overlay_style_setting",
                       "change_debug_mode_setting", "change_word_correction_threshold_setting",
                       "change_extra_recording_buffer_setting", "change_paste_delay_ms_setting",
                       "change_paste_delay_after_ms_setting", "change_reliable_paste_setting",
                       "change_paste_method_setting"})
            add(n, done);
        // With no " ! " in the text the kind is value and no error is declared. The page's
        // rejection type is still string, because rejection_type gives that to commands that are
        // not fallible: the frame itself may refuse a call.
        add("get_available_typing_tools", "string[]");
        for (auto n : {"change_typing_tool_setting", "change_external_script_path_setting",
                       "change_clipboard_handling_setting", "change_auto_submit_setting",
                       "change_auto_submit_key_setting", "change_post_process_enabled_setting",
                       "change_experimental_enabled_setting", "change_post_process_base_url_setting",
                       "change_post_process_api_format_setting", "change_post_process_api_key_setting",
                       "change_post_process_model_setting", "set_post_process_provider"})
            add(n, done);
        add("fetch_post_process_models", "string[] ! string");
        add("add_post_process_prompt", "LLMPrompt ! string");
        for (auto n : {"update_post_process_prompt", "delete_post_process_prompt", "set_post_process_selected_prompt",
                       "update_custom_words"})
            add(n, done);
        // Each literal is one line of the documentation. doc_text joins them with line feeds and
        // jsdoc gives each its own row, so the breaks are placed by hand and nothing rewraps them.
        // A missing comma would glue two lines together without a space.
        add("suspend_all_bindings", done,
            L{"Temporarily unregister all bindings while the user is recording a",
              "shortcut in the UI. This avoids firing actions while keys are recorded."});
        add("resume_all_bindings", done, L{"Re-register all bindings after the user has finished recording."});
        for (auto n : {"change_mute_while_recording_setting", "change_append_trailing_space_setting",
                       "change_lazy_stream_close_setting", "change_vad_enabled_setting",
                       "change_long_form_chunking_setting", "change_vad_backend_setting",
                       "change_filler_word_removal_enabled_setting", "change_chinese_script_setting",
                       "change_app_language_setting", "change_update_checks_setting",
                       "change_show_whats_new_on_update_setting", "change_whats_new_last_seen_version_setting"})
            add(n, done);
        // A named type such as this one enters the registry when its text is resolved, after
        // register_describers has run, and the declarations file then exports it. The entry holds
        // only the name, so a change of the type's fields needs no edit here.
        add("change_keyboard_implementation_setting", "ImplementationChangeResult ! string",
            L{"Change the keyboard implementation with runtime switching.",
              "This unregisters every shortcut from the old implementation, validates",
              "the shortcuts for the new one (resetting invalid ones to their defaults)",
              "and registers them with the new implementation."});
        // Documentation is data, not just a remark: it goes into the catalogue's JSON and into the
        // declarations. Editing a line here changes both outputs, so the golden file and the
        // generated bindings have to be renewed with it.
        add("get_keyboard_implementation", "string", L{"Get the current keyboard implementation"});
        add("change_show_tray_icon_setting", done);
        add("change_transcribe_accelerator_setting", done);
        add("change_transcribe_gpu_device", done);
        add("get_available_accelerators", "AvailableAccelerators",
            L{"Return which accelerators and GPU devices are available for this build.", "",
              "The first call is dominated by enumerating the GPU devices through the",
              "speech engine's GPU backends, which load dynamic libraries and probe the",
              "hardware; it runs on the pool for blocking work so that the web view's",
              "thread stays responsive, and start-up warms it in advance."});
        add("start_orvik_keys_recording", done, L{"Start key recording mode"});
        add("stop_orvik_keys_recording", done, L{"Stop key recording mode"});
        add("get_secure_input_status", "SecureInputStatus");
        add("run_keyboard_diagnostic", "KeyboardDiagnosticReport ! string");
        // -- application, logging and folders --
        add("trigger_update_check", done);
        add("show_main_window_command", done);
        add("cancel_operation", "");
        add("is_portable", "bool");
        add("is_update_checks_locked", "bool");
        add("get_app_dir_path", "string ! string");
        add("get_app_settings", "AppSettings ! string");
        add("get_default_settings", "AppSettings ! string");
        add("get_log_dir_path", "string ! string");
        add("set_log_level", done);
        add("open_recordings_folder", done);
        add("open_log_dir", done);
        add("open_app_data_dir", done);
        add("check_apple_intelligence_available", "bool",
            L{"Check if Apple Intelligence is available on this device.",
              "Called by the frontend when the user selects Apple Intelligence provider."});
        add("initialize_input_simulator", done,
            L{"Try to initialise the keyboard and mouse simulator.",
              "An error says why no keys can be sent to the focused window (no input access, no way on this desktop)."});
        add("initialize_shortcuts", done,
            L{"Initialize keyboard shortcuts.", "This is idempotent - calling it multiple times is safe."});
        add("complete_onboarding", done,
            L{"Mark onboarding as finished; called when its last screen closes, so quitting",
              "midway resumes the flow."});
        // -- models --
        add("get_available_models", "ModelInfo[] ! string");
        // The bar is part of the type, while the exclamation mark divides the text. result_of cuts
        // before type_of sees either half, so null belongs to the success side and the error stays
        // a bare string. The page must be ready for a call that resolves with null.
        add("get_model_info", "ModelInfo | null ! string");
        add("download_model", done);
        add("delete_model", done, L{"Deletes the model's file; the digest its first download pinned stays."});
        add("renew_model_pin", done,
            L{"Forgets the digest a built-in Whisper file's first download pinned, so that",
              "the next download takes the file the host has now. The models view offers",
              "it, with a confirmation, when a download was refused as changed (`endret`)."});
        add("get_retired_models", "RetiredModel[]");
        add("delete_retired_model", done);
        add("cancel_download", done);
        add("set_active_model", done);
        add("get_current_model", "string ! string");
        add("get_transcription_model_status", "string | null ! string");
        add("is_model_loading", "bool ! string");
        add("rescan_local_models", done,
            L{"Re-scan local sources (custom models dir + shared HF cache) for models added", "since launch"});
        // -- audio --
        add("update_microphone_mode", done);
        add("get_microphone_mode", "bool ! string");
        add("get_windows_microphone_permission_status", "WindowsMicrophonePermissionStatus");
        add("open_microphone_privacy_settings", done);
        // The guillemets and Norwegian letters are copied unchanged by doc_text, and the JSON
        // library's dump() throws by default on bytes that are not valid UTF-8. This source must
        // therefore stay saved and compiled as UTF-8.
        add("open_system_audio_privacy_settings", done,
            L{"Opens «Skjerm- og systemlydopptak» (macOS 14.2+), where «Bare systemlydopptak» lets a meeting",
              "recording hear the call. There is no API to read that permission, so the meeting screen offers this",
              "button when the system audio stays silent («Ingen lyd fra maskinen»)."});
        add("get_available_microphones", "AudioDevice[] ! string");
        add("set_selected_microphone", done);
        add("get_selected_microphone", "string ! string");
        add("get_available_output_devices", "AudioDevice[] ! string");
        add("set_selected_output_device", done);
        add("get_selected_output_device", "string ! string");
        add("play_test_sound", "");
        add("check_custom_sounds", "CustomSounds");
        add("set_clamshell_microphone", done);
        add("get_clamshell_microphone", "string ! string");
        add("is_recording", "bool");
        // `pa` names an argument, yet arguments are not listed in this list: command_catalogue
        // reads them from the table's parameters of kind arg and converts their keys with
        // snake_case. The names in backticks are plain prose, so a renamed argument leaves the
        // text behind unless it is edited too.
        add("sorvi_mikrofon_test", done,
            L{"The first run's microphone test: `pa` starts it (nothing is recorded; it",
              "ends by itself after 30 s), false ends it. The level of each block",
              "reaches the main window as `sorvi-mikrofon-niva`. `opptak_pagar` while",
              "a dictation records."});
        add("get_microphone_channels", "u16 ! string");
        add("set_selected_channel", done);
        add("set_model_unload_timeout", "");
        add("get_model_load_status", "ModelLoadStatus ! string");
        add("unload_model_manually", done);
        // -- history, statistics and latency --
        add("get_history_entries", "PaginatedHistory ! string");
        add("toggle_history_entry_saved", done);
        add("set_history_entry_correction", "HistoryEntry ! string",
            L{"«Rett opp»: saves the owner's corrected text next to the original. Empty",
              "text or the text Vokra pasted clears the correction instead."});
        add("sorvi_ble_feil", done, L{"«Ble feil» on a row in Hjem › Siste tekster: counted, no text kept."});
        add("sorvi_history_clear", done, L{"«Slett alle tekster»: one call instead of one per row."});
        add("sorvi_get_stats", "VokraStats ! string",
            L{"Hjem and Dividaz (T92): lifetime counts that outlive «Behold tekstene i».", "Counts only, never text."});
        add("clear_history_entry_correction", "HistoryEntry ! string",
            L{"Drops the entry's correction; History shows Vokra's text again."});
        add("get_audio_file_path", "string ! string");
        add("delete_history_entry", done);
        add("retry_history_entry_transcription", "",
            L{"Queues the entry to be transcribed again with the current model. Its",
              "progress and outcome arrive as `TranscriptionJob` events."});
        // The ids are i64 here and number in the bindings; a JavaScript number holds integers
        // exactly up to 9007199254740991. The limit per call stands in the text alone: neither the
        // declared type nor the generated function checks the length, so a caller with more rows
        // has to split them, for example 450 ids into 200, 200 and 50.
        add("sorvi_har_opptak", "i64[] ! string",
            L{"Review 18.11 (H1): the rows among `ids` that still have their recording",
              "(the WAV file on disk, or the newest take in memory), so that the page",
              "offers «Prøv igjen» only where it can work and hides it on rows with",
              "nothing to try again.", "At most 200 ids per call."});
        add("sorvi_history_facts", "HistoryFacts[] ! string",
            L{"History's rows beside their text: the recording's length, the speech",
              "model and the kind of app, for the owner's rows among `ids` (at most", "200 per call)."});
        add("cancel_history_entry_transcription", "",
            L{"Stops the entry's background transcription: a queued one is dropped, a",
              "running one stops after the chunk it is on. The entry keeps the text it", "had before."});
        add("transcribe_file", "HistoryEntry ! string",
            L{"Adds an audio or video file to History and queues its transcription.",
              "Fails without adding anything if the file has no audio Orvik can read."});
        add("update_history_limit", done);
        add("update_recording_retention_period", done);
        add("is_laptop", "bool ! string",
            L{"Checks if the Mac is a laptop by detecting battery presence", "",
              "This uses pmset to check for battery information.",
              "Returns true if a battery is detected (laptop), false otherwise (desktop)"});
        add("sorvi_machine_tier", "ModelTier",
            L{"The tier onboarding downloads for (`useDownloads`): this computer's hardware",
              "guess, the same one the model manager selects from."});
        // -- product settings, overlay and word lists --
        add("get_sorvi_settings", "SorviSettings");
        add("set_sorvi_settings", "SorviSettings ! string",
            L{"Merges `patch` into `AppSettings.sorvi`, saves, applies what has a live",
              "effect, and returns the new block."});
        add("get_latency_summary", "LatencySummary",
            L{"The latency record's summary, without any dictated content, for",
              "Diagnostikk and «Kopier sammendrag»."});
        add("sorvi_overlay_shown", "",
            L{"The overlay page acks that it is visible (after",
              "`requestAnimationFrame`), which sets the `overlay_visible` mark."});
        add("sorvi_overlay_stop", "",
            L{"«■ Stopp» on the pill: stop the running dictation and paste, like a",
              "press of the key in a locked session (PRD G2, AC-G2.3)."});
        add("sorvi_copy", done,
            L{"History's «Kopier» (and every other copy in the window): the same",
              "concealed write, never the JS clipboard."});
        add("get_sorvi_dictionary", "SorviDictEntry[]", L{"The whole list (the stored one, or the shipped default)."});
        add("sorvi_dict_add", done, L{"Adds a word to the Ordliste and uses it from the next dictation."});
        add("sorvi_dict_remove", done,
            L{"Removes a word from the Ordliste; it stops working from the next dictation."});
        add("sorvi_ordliste_synk", "bool",
            L{"The Ordliste screen came back: one run now. True when the list here",
              "changed (the screen reads it again either way)."});
        add("get_sorvi_company_dictionary", "CompanyDictionary | null",
            L{"The Ordliste screen's «Fra bedriften»: the signed-in account's company",
              "list, or nothing for anyone without a Bedrift."});
        add("sorvi_bedrift_ordliste_oppdater", "bool",
            L{"The Ordliste screen opened: one fetch now. True when the list here",
              "changed (the screen reads it again)."});
        // Hands over the same vector, so the entries of add_rest follow directly after the ones
        // above and both halves form one sequence in the table's order. This runs inside the
        // static's initializer: add_rest must not call catalogue_entries(), since entering the
        // initialization of a local static again from within itself is undefined behaviour. An
        // entry added after this line would land behind the last one of add_rest.
        add_rest(e);
        return e;
    }();
    return entries;
}


// Appends the second half of the list, from the notes to the onboarding questions, to whatever the
// vector already holds. It neither clears nor reserves, and it relies on the caller having added
// the first half, because positions count from the start of the whole list. Calling it twice on
// one vector would double the names and fail the size check.
void add_rest(std::vector<CatalogueEntry>& e) {
    // The same helper as in catalogue_entries, repeated because a lambda local to one function
    // cannot be named in another. It captures the vector by reference and so writes straight into
    // the caller's list; the lines are copied for the same lifetime reason as there.
    auto add = [&](std::string_view name, std::string_view result, L doc = {}) {
        e.push_back({name, result, std::vector<std::string_view>(doc)});
    };
    // -- notes --
    add("sorvi_notat_liste", "NotatKort[] ! string", L{"The list, newest made first."});
    // The text says `None`, the page sees null: ts_type writes a nullable type as the inner type
    // followed by " | null". A note that is gone is thus a successful answer, not a rejection.
    add("sorvi_notat_hent", "Notat | null ! string", L{"One note, or `None` when it is gone."});
    add("sorvi_notat_ny", "Notat ! string", L{"«Nytt notat»: an empty note (it goes to the account once it has text)."});
    add("sorvi_notat_lagre", "Notat ! string", L{"Autosave: the note's text now."});
    // Saving and restoring promise a note on success; this command may resolve with null, so the
    // page has to test the answer before it offers «Angre».
    add("sorvi_notat_slett", "Notat | null ! string", L{"Deletes a note; the note as it was, for «Angre»."});
    add("sorvi_notat_angre", "Notat ! string", L{"«Angre»: the deleted note back."});
    add("sorvi_notat_dikter", "",
        L{"«Snakk videre»: a dictation into the note, as the pill's microphone",
          "starts one (hands-free; ended with fn, ✓ or Esc).",
          "The window keeps the editor focused, so the text lands at the caret as in",
          "any other app."});
    add("sorvi_notat_synk_status", "NotatSynkStatus", L{"The window's view: no network."});
    // A switch that did not reach the server resolves with false; it does not reject. Code that
    // waits only for a rejection would miss it, so the page has to read the value.
    add("sorvi_notat_sett_synk", "bool",
        L{"The switch: kept with the account, so every device follows. False when",
          "it did not reach the server (signed out, offline)."});
    add("sorvi_notat_synk", "bool",
        L{"The window came back or Notater opened: one run, unless one started in",
          "the last 15 s. True when notes here changed."});
    // -- suggestions, fn key, writing style, polish --
    add("sorvi_dict_suggestions", "DictSuggestion[] ! string",
        L{"The Ordliste suggestions from the owner's corrections in History."});
    add("sorvi_dict_suggestion_dismiss", "unit ! string", L{"T192: throws one suggestion away for good."});
    add("sorvi_fn_key_status", "FnKeyStatus");
    add("sorvi_shortcut_source", "ShortcutSource");
    add("sorvi_open_keyboard_settings", "unit ! string",
        L{"Opens System Settings › Keyboard (where «Trykk på fn-tasten for å» is)."});
    add("get_slik_skriver_du", "SlikSkriverDu", L{"The current «Slik skriver du» choices."});
    add("set_slik_skriver_du", "SorviSettings ! string",
        L{"Saves the four «Slik skriver du» choices in one write and returns the",
          "new settings block. Refuses «helt uformelt» outside Meldinger."});
    add("sorvi_dizudiv_status", "DizudivStatus");
    // A result text describes the one final answer and has no place for progress. The event and
    // its payload are named in the documentation only, so a renamed event has to be changed here
    // by hand, and also in the text of sorvi_mote_modell_download.
    add("sorvi_dizudiv_download", "unit ! string",
        L{"Downloads the dizudiv model of the chosen chain (onboarding, next to the",
          "speech model; Qwen for «stykkevis», Gemma 4 E4B for «helhet»).",
          "With `SORVI_DIZUDIV_KILDE` set it clones the pinned file from that folder",
          "and checks it the same way. Emits `sorvi-dizudiv-download-progress` with a",
          "`DownloadProgress` payload: one figure for the whole run (model, draft",
          "head and hearing model), with the total the status reports."});
    add("sorvi_dizudiv_cancel_download", "");
    // -- meetings, first run --
    add("sorvi_mote_modell_download", "unit ! string",
        L{"«Last ned referatmodellen» in «Møter».",
          "Fetches the meeting notes' model, the whole text's set (Gemma 4 E4B, its",
          "draft head and the second hearing's model), whatever chain dictation",
          "runs, without touching the chain setting; it shares the run, state,",
          "cancel and the `sorvi-dizudiv-download-progress` event with the polish card."});
    add("sorvi_mote_info", "MoteInfo");
    add("sorvi_mote_start", "MoteMeta ! string",
        L{"Starts a recording. Title and names may be empty: the meeting view sets",
          "them while it records. Telling the others is the user's own job (T44)."});
    add("sorvi_mote_stop", "MoteMeta ! string", L{"Stops the recording and queues its transcription and notes."});
    add("sorvi_mote_status", "OpptakStatus | null");
    add("sorvi_mote_list", "MoteMeta[]");
    // Whether an argument is optional follows from the table's parameter type; the entry can only
    // explain it. With or without `linjer` the declared type is the same, so the text is where the
    // page learns that such a call leaves lines out and needs the two commands named there.
    add("sorvi_mote_get", "MoteDetalj | null",
        L{"`linjer` (optional) is this program's own, beside `id`: with it the record",
          "holds the transcript's first `linjer` lines only and no Markdown copy, and",
          "the page reads the rest with `sorvi_mote_transkript` and the copy with",
          "`sorvi_mote_markdown`. Without it, the whole record."});
    // At 500 lines a page, a transcript of 1200 lines takes at least three calls. The limit is not
    // part of the declared type, and null is a successful answer, so the page must test for it
    // before it reads lines.
    add("sorvi_mote_transkript", "TranskriptSide | null",
        L{"One page of a meeting's transcript (at most 500 lines), or with `sid` the",
          "page that holds that line."});
    add("sorvi_mote_markdown", "string | null", L{"The whole «Kopier som Markdown» text of a meeting."});
    add("sorvi_mote_delete", "unit ! string", L{"Deletes a meeting: audio, transcript, notes. A running job stops."});
    add("sorvi_mote_retry", "unit ! string",
        L{"Makes the notes again (after a missing model, or a failure).",
          "(T111) This also covers a meeting waiting for the cloud service, and the",
          "path is decided again: a model may have come, or the user signed in."});
    add("sorvi_mote_tilbakemelding", "Tilbakemelding ! string",
        L{"T81: thumbs up or down on a meeting's notes (counts stay on the Mac)."});
    add("sorvi_mote_spor", "SporSvar ! string",
        L{"T81: «Spør om møtet».", "Only with «Referat med Claude» on: the transcript and the question go to",
          "Claude, and the answer comes with its lines."});
    add("sorvi_mote_update", "MoteMeta ! string",
        L{"T44: renames a meeting, sets its names or the user's notes. Names typed",
          "while it records help the transcript spell them."});
    add("sorvi_mote_vis", "", L{"T44: the pill was clicked: the window shows the meeting in progress."});
    // -- the pill --
    add("sorvi_pille_tilstand", "string | null",
        L{"The state the overlay shows right now if it is a resting one (`rest`,",
          "`meeting`, `saved`), so an overlay webview that loads late can catch up."});
    add("sorvi_pille_meny", "",
        L{"The rest pill's menu opens or closes: the window grows to hold it (or",
          "goes back to the rest size), keeping the pill where it is."});
    add("sorvi_pille_start_mote", "",
        L{"«Start møte» in the pill's menu: a deliberate click, never fn. Starts at",
          "once like the tray's «Nytt møte»; only a failed start opens the window."});
    add("sorvi_pille_apne", "", L{"«Åpne Vokra» in the pill's menu."});
    add("sorvi_pille_skjul", "",
        L{"«Skjul pillen» in the pill's menu: turns «Vis Vokra-pillen hele tida»",
          "off, hides the rest pill and tells the window."});
    add("sorvi_pille_hint", "",
        L{"T82: the mouse is on the rest pill: the window grows to hold the key",
          "hint above it (or goes back to the rest size), keeping the pill where it", "is."});
    add("sorvi_pille_kant", "",
        L{"T82: the rest pill was dragged to the right edge (`hoyre`) or back to",
          "the bottom. Saved, and the pill moves there."});
    add("sorvi_pille_flate", "",
        L{"T83: the pill's clickable area in the overlay window (CSS px; an empty",
          "rectangle when nothing shows).", "The pointer watch lets every other click in the window pass through to",
          "the applications below."});
    add("sorvi_pille_dikter", "",
        L{"T83: the mic on the rest pill's hover form: a dictation, as with fn",
          "(hands-free, ended with ✓, fn or Esc)."});
    add("sorvi_pille_starter", "",
        L{"T90: «Starter møte …» shows (`on`) or went away.",
          "While it waits, the window sits bottom centre, where the meeting will be,",
          "also when the rest pill lives at the right edge, so the pill never jumps",
          "when the meeting starts."});
    // Differs from sorvi_pille_tilstand, which by its text answers only for a resting state. The
    // bindings give both the same type, so the type checker does not catch a mix-up of the two.
    add("sorvi_overlay_state", "string | null",
        L{"The state the overlay shows, for a pill page that loads after it was sent."});
    // -- meetings, second run --
    add("sorvi_mote_sok", "string[]",
        L{"The ids of the meetings that match a search (title, participants,",
          "folder, the user's notes, Vokra's notes), newest first."});
    // The codes are listed in prose because the declared error is string: the page's rejection
    // type does not name them, and TypeScript will not notice a misspelt or new one. The frame's
    // own refusal texts arrive by the same path, so a page that switches on the code needs a
    // branch for a text it does not know.
    add("sorvi_mote_chat", "ChatSvar ! string",
        L{"T204: one question over the account's meetings.",
          "The error is a fixed code: `krever_sky` (the cloud service is off:",
          "nothing was sent), `konto`, `grense`, `opptatt`, `nett`, `for_lang`,",
          "`ingen_treff` (nothing in the meetings matched: nothing was sent), `tom`, `feil`."});
    add("sorvi_mapper_list", "Mappe[]");
    add("sorvi_team_list", "TeamListe", L{"The kept team folders and colleagues' summaries."});
    add("sorvi_team_oppdater", "TeamListe", L{"Fetches the team folders now. Offline, the kept answer."});
    add("sorvi_mappe_ny", "Mappe ! string", L{"Makes a folder, or gives the one with this name."});
    add("sorvi_mappe_navn", "Mappe ! string");
    add("sorvi_mote_taler_navn", "unit ! string", L{"T191: gives one speaker of a meeting a name (\"\" takes it away)."});
    // Here the bool is the state after the call, unlike sorvi_notat_sett_synk, where it tells
    // whether the change reached the server. The bindings show boolean for both, so the text is
    // what keeps them apart.
    add("sorvi_mote_demp", "bool", L{"18.11: «Demp meg» on or off while a meeting records; the state after."});
    add("sorvi_mote_systemlyd_igjen", "",
        L{"Review 19.11 (M5): the window came back after «Åpne innstillingen» for",
          "the system audio.", "macOS may read the permission only when the tap starts, so the running",
          "meeting starts the tap again instead of staying silent."});
    add("sorvi_mappe_slett", "unit ! string", L{"Deletes a folder. Its meetings stay, without a folder."});
    // -- context server and account --
    add("sorvi_mcp_status", "McpStatus");
    add("sorvi_mcp_set_lokal", "McpStatus ! string",
        L{"The local server on or off. Off takes effect at the server's next",
          "message, also for a Claude that is already running."});
    add("sorvi_mcp_koble_claude", "McpStatus ! string", L{"«Koble til Claude»: our entry in Claude Desktop's config."});
    add("sorvi_mcp_fjern_claude", "McpStatus ! string", L{"Takes our entry out of Claude Desktop's config again."});
    add("sorvi_mcp_set_synk", "McpStatus ! string",
        L{"«Synk referater» and «Med transkript». Turning sync off deletes every",
          "synced row (now, or at the next chance)."});
    // From here on some entries declare a named error instead of string. rejection_type adds
    // string to such a type, because the frame's refusals are texts for these commands too, so a
    // handler must check which of the two it holds before it reads an AuthError. The promise stays
    // open while the user is in the browser, up to the time limit in the text, so the page has to
    // stay usable meanwhile.
    add("sorvi_auth_start", "AuthStatus ! AuthError",
        L{"Opens the system browser for Google or Microsoft and resolves when the",
          "sign-in is done (or failed, was cancelled, or timed out after 5 min)."});
    add("sorvi_auth_status", "AuthStatus", L{"Signed in or not, with the e-mail and provider. No network."});
    add("sorvi_auth_fornavn", "string | null",
        L{"Review 18.11 (L6): the first name Google or Microsoft gave at this",
          "sign-in, for the greeting when the user has not given one; `None` after a",
          "restart or without one.", "No network."});
    add("sorvi_auth_lagre_fornavn", "bool",
        L{"19.11: the first name the user typed (onboarding or Konto) goes with",
          "the account, so the phone and the next Mac greet her without asking.",
          "False when signed out, offline, or the name is empty or an address."});
    add("sorvi_auth_apple_klar", "bool",
        L{"Review 19.11 (H3): whether «Fortsett med Apple» works here: Supabase's",
          "Apple provider takes the browser flow only once it has a Services ID and",
          "its secret key (until then `/authorize` answers «missing OAuth secret»).",
          "Asked once per start when the answer is yes, again after ten minutes",
          "when it is no; no answer from the network counts as no, so the button",
          "shows up without a new version of the app."});
    add("sorvi_auth_sign_out", "AuthStatus ! AuthError",
        L{"Forgets the session on this Mac (Keychain item and RAM), stops a waiting",
          "sign-in, and tells Supabase in the background."});
    add("sorvi_auth_cancel", "",
        L{"«Avbryt» while the browser is open: the waiting sign-in ends with", "`cancelled`."});
    add("sorvi_auth_lenke", "string | null",
        L{"22.11 (P2-10): the waiting sign-in's address, to open again or copy."});
    add("sorvi_konto_slett", "AuthStatus ! AuthError",
        L{"T48b «Slett kontoen»: deletes the account on the server (its konto row",
          "and synced meeting notes go by cascade), then (19.11) the account's data",
          "on this computer (its dictations, counts, meetings and word list;",
          "`sorvi::eier`), then forgets the session here.", "Another account's data",
          "stays. Signed out: nothing to delete, the status comes back as it is."});
    // -- support --
    add("sorvi_send_logg", "LoggPakke ! string",
        L{"«Send logg»: writes the zip to Downloads (else the desktop, else the log",
          "folder itself) and shows it in Finder/Explorer. Codes: `ingen_logg`,", "`skrivefeil`.",
          "`mappe`: the folder the user chose instead (`ingen_mappe` when it is none)."});
    // `Ok` and `Err` are the two sides of " ! ": what the call resolves with and what it is
    // rejected with. Both are strings, so a reference and a code such as `nett` are told apart by
    // the path they arrive on, not by type.
    add("sorvi_send_tilbakemelding", "string ! string",
        L{"The message goes to the maker's feedback inbox.", "`Ok`: the report's reference (6",
          "characters). `Err`: `tom`, `nett`, `grense`, `avvist` or `server`."});
    // "unit" against AuthStatus marks the difference between mailing a code and being signed in:
    // the commands that send a code resolve with nothing, and the verify commands that sign the
    // user in resolve with AuthStatus. sorvi_auth_recover_verify resolves with nothing as well,
    // because it signs nobody in yet.
    add("sorvi_auth_email_send", "unit ! AuthError",
        L{"T41: mails a one-time code to `email`. Nothing is stored yet."});
    add("sorvi_auth_email_verify", "AuthStatus ! AuthError",
        L{"T41: trades the code from the mail for a session, kept like a Google or",
          "Microsoft one (Keychain, refresher, event)."});
    // -- updates, move, cloud, contact --
    add("sorvi_oppdatering_status", "OppdateringStatus",
        L{"The state for the banner and the Innstillinger row. No network."});
    // A failed check still resolves, since no error is declared; the failure is inside the value,
    // in `siste_feil`. A page that only catches rejections would take a failed check for a good
    // one.
    add("sorvi_oppdatering_sjekk", "OppdateringStatus",
        L{"«Se etter nå»: one check now, also with automatic updates off; resolves",
          "with the new state (`siste_feil` says whether it failed)."});
    add("sorvi_oppdatering_start_pa_nytt", "",
        L{"«Start på nytt» once a version is ready. Only then: a restart without a",
          "new version on disk would only interrupt. While a meeting records it",
          "asks first (tray and Varsler alike)."});
    add("sorvi_start_pa_nytt", "",
        L{"Review 18.11 (M1): «Start på nytt» on the toast «Det ble ingen tekst /",
          "Vokra er oppdatert. Start på nytt …» (`user_errors::restart_line`):",
          "the app on disk was replaced under the running one.",
          "A version that is ready goes the update's own way (the installer on",
          "Windows); otherwise the app restarts into what is on disk."});
    add("sorvi_flytt_status", "bool", L{"Whether to ask: the app runs from the DMG or a translocated copy."});
    // On success the app may quit before the promise settles, so the page cannot count on code
    // placed after the await. Only a failure is sure to need handling there.
    add("sorvi_flytt_til_programmer", "unit ! string",
        L{"«Flytt og start på nytt». On success the app quits and the copy in",
          "Programmer opens; the promise may never resolve. Errors: `ingen_tilgang`",
          "(no write access to Programmer), `feil`, `ikke_nodvendig`."});
    add("sorvi_sky_status", "SkyStatus");
    add("sorvi_kontakt", "unit ! string", L{"«Kontakt» under Om Vokra."});
    // -- password accounts --
    add("sorvi_auth_password_sign_in", "AuthStatus ! AuthError", L{"T91: signs in with e-mail and password."});
    // Gives a SignupResult rather than an AuthStatus, since a new account may still wait for its
    // code. The page has to look at `confirm` before it treats the user as signed in.
    add("sorvi_auth_signup", "SignupResult ! AuthError",
        L{"T91: makes an e-mail + password account.",
          "With e-mail confirmation on, the back end mails a 6-digit code; `confirm`",
          "is then true and `sorvi_auth_signup_verify` finishes the sign-up."});
    add("sorvi_auth_signup_verify", "AuthStatus ! AuthError",
        L{"T91: the code from the confirmation mail; signs the new account in."});
    add("sorvi_auth_signup_resend", "unit ! AuthError",
        L{"T91: mails a new confirmation code (sign-up, or a sign-in that found the", "e-mail unconfirmed)."});
    add("sorvi_auth_recover_send", "unit ! AuthError",
        L{"T91: «Glemt passord?»: mails a code. Answers the same for an address",
          "without an account (Supabase does too)."});
    add("sorvi_auth_recover_verify", "unit ! AuthError",
        L{"T91: checks the «Glemt passord?» code.",
          "The recovery session waits in memory, ten minutes at most, for",
          "`sorvi_auth_new_password`; nobody is signed in yet."});
    // Last of three calls: sorvi_auth_recover_send mails the code, sorvi_auth_recover_verify
    // trades it for a session held in memory, and this one uses that session. The types do not
    // express the order. Once the ten minutes are over the held session is gone, and the page has
    // to start again with a new code.
    add("sorvi_auth_new_password", "AuthStatus ! AuthError",
        L{"T91: sets the new password with the held recovery session, then keeps",
          "that session like any other.", "A refused password keeps the held session, so the user can try another",
          "password without a new code."});
    // -- calendar --
    add("sorvi_kalender_status", "KalenderStatus",
        L{"Connected or not, which provider, and which buttons this build has."});
    add("sorvi_kalender_koble_til", "KalenderStatus ! KalenderFeil",
        L{"Opens the consent page and resolves when the calendar is connected (or",
          "the user said no, cancelled, or five minutes passed)."});
    add("sorvi_kalender_avbryt", "", L{"Stops a waiting connect."});
    add("sorvi_kalender_koble_fra", "KalenderStatus ! KalenderFeil",
        L{"«Koble fra»: forgets the tokens and the events on this Mac. Google's",
          "refresh token is also revoked (best effort, in the background)."});
    add("sorvi_kalender_kommende", "Hendelse[]",
        L{"The next `antall` events (at most 10) that have not ended. RAM only."});
    add("sorvi_kalender_oppdater", "", L{"Reads the calendar now (the page came back into view)."});
    // -- onboarding questions --
    add("sorvi_nyheter", "NyheterStatus | null",
        L{"Whether the box at a new account shows, and for a signed-in user her",
          "answer so far and whether to ask now. Signed out: no token, only `vis`.",
          "`None`: no answer (offline, an old server); the app shows nothing new."});
    add("sorvi_epost_samtykke", "SamtykkeLagret ! string",
        L{"Keeps the user's answer with the account (`kilde`: where it was given;",
          "the surface and the words' id are added here). Errors: `signed_out`,", "`network`, `server`."});
    add("sorvi_kanal", "KanalStatus | null",
        L{"Whether to ask «Hvor hørte du om Vokra?» now. `None`: signed out, or",
          "no answer (offline, an old server); the onboarding goes on without it."});
    // The end of the list. A new command goes after this one only if its table row is last too;
    // otherwise it belongs at the index of that row. Appended here while its row sits earlier, it
    // makes the names differ from that index on, and command_catalogue throws at the first of
    // them.
    add("sorvi_kanal_svar", "KanalLagret ! string",
        L{"Sends the answer (or `hopp`) once; the surface is added here. Errors:",
          "`signed_out`, `network`, `server`."});
}

}  // namespace commands
