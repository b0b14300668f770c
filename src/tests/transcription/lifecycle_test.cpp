// The model lifecycle of the transcription manager: loads and their events,
// the punctuation partner, the background load, the idle unload, unloading
// and the manager's end; and the compute-device answer.
#include <thread>

#include "app/managers.h"
#include "managers/transcription/commands.h"
#include "manager_fixture.h"
#include "platform/testing/shell_double.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/xvfb.h"

namespace test::transcription {
namespace {

using settings::ModelUnloadTimeout;

// Builds an expected event for comparison. A field left out stays nullopt, so comparing against
// this also demands that the real event carried no id, name or error there.
ModelStateEvent state(std::string type, std::optional<std::string> id = std::nullopt,
                      std::optional<std::string> name = std::nullopt, std::optional<std::string> error = std::nullopt) {
    return {std::move(type), std::move(id), std::move(name), std::move(error)};
}

// The plain case the failure tests depart from: both files resolve, both engines accept, and the
// settings are left as the fixture has them.
TEST_F(ManagerTest, ALoadReportsItsStartAndEnd) {
    make();
    ASSERT_TRUE(manager->load_model(kWordsModel));
    // The whole list is compared, not just its last entry. A second event of either kind, or an
    // event for the partner's own load, would therefore fail here. The start event carries the id
    // alone; the display name comes only with the completion.
    EXPECT_EQ(model_events(), (std::vector{state("loading_started", kWordsModel),
                                           state("loading_completed", kWordsModel, "NB-Whisper medium ordrett")}));
    EXPECT_EQ(manager->current_model(), kWordsModel);
    // ASSERT instead of EXPECT because the next line indexes the first load, which would be out of
    // range if there were none.
    ASSERT_EQ(words->loads().size(), 1u);
    EXPECT_EQ(words->loads()[0].path, "/models/" + std::string(kWordsModel) + ".bin");
    // The partner loads beside it, on the same compute choice.
    ASSERT_EQ(marks->loads().size(), 1u);
    EXPECT_EQ(marks->loads()[0].path, "/models/" + std::string(kMarksModel) + ".bin");
    EXPECT_TRUE(manager->punctuation_partner_loaded());
    // Untouched settings must come out as the default choice: no device named and no particular
    // backend forced.
    EXPECT_EQ(manager->last_compute_choice(), ComputeChoice{});
    EXPECT_TRUE(log.has("Loaded punctuation model 'nb-whisper-base-q5_0' for 'nb-whisper-medium-verbatim-q5_0'"));
}

// Each cause runs in both languages and is checked in two places. The caller of load_model gets
// the technical line, which is the same in either language, while the loading_failed event carries
// the text in the app's language.
TEST_F(ManagerTest, EveryFailedLoadIsOneFailureWithTheUsersText) {
    // One cause of failure. `arrange` sets up the catalogue or the engine, `error` is what
    // load_model must return, and `nb` and `en` are the event's texts. `name` is the display name
    // in the failed event; it is nullopt only for the unknown id, since there is no catalogue
    // entry to take a name from.
    struct Case {
        const char* what;
        std::string id;
        std::function<void(ManagerTest&)> arrange;
        std::string error;
        std::optional<std::string> name;
        std::string nb, en;
    };
    // The engine answers as its worker does: the worker's line, or the
    // worker lost.
    const auto answering = [](engine_supervisor::WorkerError e) {
        // The error is captured by value: the answer is called later, during the load, when the
        // outer lambda's parameter no longer exists. The spec is ignored, so the answer is the
        // same for whatever model is asked for.
        return [e](const ModelSpec&) -> std::expected<LoadedInfo, EngineError> {
            return std::unexpected(EngineError::from_worker_error(e));
        };
    };
    using engine_supervisor::WorkerError;
    // These texts stand in variables because several of them are expected by more than one row:
    // the unknown and the undownloaded model share one text, and so do the file missing before the
    // load and the file gone during it.
    const std::string restart_nb = "Vokra er oppdatert. Start på nytt for å bruke den nye versjonen.";
    const std::string restart_en = "Vokra was updated. Restart to use the new version.";
    const std::string retry_nb = "Prøv igjen, eller start Vokra på nytt.", retry_en = "Try again, or restart Vokra.";
    const std::string missing_nb = "Modellen mangler på denne maskinen.", missing_en = "The model is missing on this computer.";
    const std::string gone_nb = "Modellfilen er borte eller ikke hel. Last ned modellen på nytt.",
                      gone_en = "The model's file is gone or not whole. Download the model again.";
    // The worker's line already begins with "Failed to load model". The manager puts its own
    // prefix with the id in front, so the returned error holds the phrase twice, as in "Failed to
    // load model bad: Failed to load model: ...".
    const std::string bad = "Failed to load model: model load failed: load /models/bad.bin: gguf load error (status 4)";
    const std::string memory = "Failed to load model: out of memory: load /models/big.bin: out of memory (status 7)";
    const std::string file = "Failed to load model: model file not found: load /models/away.bin: file not found (status 3)";
    // The rows run from the earliest point of failure to the latest: first the catalogue lookup,
    // then the file's path, then the engine. A row that scripts on_load must therefore also add
    // its model with a working path, or the load would end before it reached the engine.
    const Case cases[] = {
        {"unknown model", "nope", [](ManagerTest&) {}, "Model not found: nope", std::nullopt, missing_nb, missing_en},
        {"not downloaded", "half", [](ManagerTest& t) { t.models->add("half", "Half", false); }, "Model not downloaded",
         "Half", missing_nb, missing_en},
        {"no file", "gone",
         [](ManagerTest& t) {
             // The model counts as downloaded here, so the load gets past that check and fails
             // only when the path is looked up.
             t.models->add("gone", "Gone");
             t.models->fail_path("gone", "Complete model file not found in HF cache or models dir: gone");
         },
         "Complete model file not found in HF cache or models dir: gone", "Gone", gone_nb, gone_en},
        {"still downloading", "coming",
         [](ManagerTest& t) {
             t.models->add("coming", "Coming");
             // The catalogue entry is marked as downloading and the path lookup fails with the
             // matching message, so the two agree as they would during a real download.
             t.models->edit("coming", [](ModelInfo& m) { m.is_downloading = true; });
             t.models->fail_path("coming", "Model is currently downloading: coming");
         },
         "Model is currently downloading: coming", "Coming", "Modellen lastes fortsatt ned. Prøv igjen når nedlastingen er ferdig.",
         "The model is still downloading. Try again when the download is done."},
        {"not a model the engine reads", "bad",
         [&](ManagerTest& t) {
             t.models->add("bad", "Bad");
             t.words->on_load = answering(WorkerError::worker(bad));
         },
         "Failed to load model bad: " + bad, "Bad",
         "Filen er ikke en talemodell Vokra kan lese. Slett den og last den ned på nytt, eller velg en annen modell.",
         "The file is not a speech model Vokra can read. Delete it and download it again, or choose another model."},
        {"too little memory", "big",
         [&](ManagerTest& t) {
             t.models->add("big", "Big");
             t.words->on_load = answering(WorkerError::worker(memory));
         },
         "Failed to load model big: " + memory, "Big",
         "Maskinen har ikke nok ledig minne til denne modellen. Lukk noen programmer, eller velg en mindre modell.",
         "The computer does not have enough free memory for this model. Close some programs, or choose a smaller model."},
        {"its file gone under the engine", "away",
         [&](ManagerTest& t) {
             t.models->add("away", "Away");
             t.words->on_load = answering(WorkerError::worker(file));
         },
         "Failed to load model away: " + file, "Away", gone_nb, gone_en},
        {"the worker crashed", "crash",
         [&](ManagerTest& t) {
             // Only the signal is given here. The words "transcription worker crashed (...)"
             // around it come from the conversion to an engine error, so this row checks that
             // wrapping as well.
             t.models->add("crash", "Crash");
             t.words->on_load = answering(WorkerError::crashed("signal 11"));
         },
         "Failed to load model crash: transcription worker crashed (signal 11)", "Crash",
         "Talemotoren stoppet underveis. Prøv igjen, eller start Vokra på nytt.",
         "The speech engine stopped on the way. Try again, or restart Vokra."},
        {"another refusal", "odd",
         [&](ManagerTest& t) {
             // A worker's line that matches none of the causes above: it names a backend error. It
             // must end in the general advice to try again, not in the text for an unreadable
             // file.
             t.models->add("odd", "Odd");
             t.words->on_load = answering(WorkerError::worker("Failed to load model: backend error: vulkan (status 8)"));
         },
         "Failed to load model odd: Failed to load model: backend error: vulkan (status 8)", "Odd", retry_nb, retry_en},
        {"program replaced", "old",
         [&](ManagerTest& t) {
             // A spawn error means no worker came up at all. The user is told to restart, because
             // trying again cannot help once the program on disk has been replaced.
             t.models->add("old", "Old");
             t.words->on_load = answering(WorkerError::spawn("Vokra was updated or moved while it was running; restart Vokra"));
         },
         "Failed to load model old: failed to start transcription worker: Vokra was updated or moved while it was running; "
         "restart Vokra",
         "Old", restart_nb, restart_en},
    };
    // Ten causes in two languages make twenty runs, each with its own manager.
    for (const Case& c : cases)
        for (const char* language : {"nb-NO", "en"}) {
            SCOPED_TRACE(std::string(c.what) + " " + language);
            // Called by hand so that each run begins with a new fixture state; the exact event
            // list below would fail if an earlier run's events were still there. It has to come
            // before the settings and the arrangement, which are made on the state it sets up.
            SetUp();
            set([&](settings::AppSettings& s) { s.app_language = language; });
            // Arranged before make(), so the manager starts with the catalogue and the scripted
            // engine already in place.
            c.arrange(*this);
            make();
            auto r = manager->load_model(c.id);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            // The language is wrapped in a std::string because comparing two const char pointers
            // with == would compare addresses and not the text.
            const std::string text = std::string(language) == "en" ? c.en : c.nb;
            // Exactly two events: a failed load still reports its start, and the failure is
            // reported once, even where the id is unknown.
            EXPECT_EQ(model_events(), (std::vector{state("loading_started", c.id), state("loading_failed", c.id, c.name, text)}));
            EXPECT_EQ(manager->current_model(), std::nullopt);
            // The model commands' line names the same cause.
            EXPECT_TRUE(manager->load_failure(c.id));
            // The cause is kept with the id that failed; asking about a different id must not
            // return it.
            EXPECT_FALSE(manager->load_failure("another"));
            // Takes the scripted refusal away, so that it cannot answer a later run whose row sets
            // none.
            words->on_load = nullptr;
        }
}

// A load counts as successful once the words model is in. Whatever goes wrong with the punctuation
// model is only logged, and the manager then holds no partner.
TEST_F(ManagerTest, ThePartnerNeverFailsTheLoad) {
    struct Case {
        const char* what;
        std::function<void(ManagerTest&)> arrange;
        // A null pointer skips the log check for that row; it does not assert that nothing was
        // logged.
        const char* logged;
        bool paired;
    };
    const Case cases[] = {
        {"its file is missing", [](ManagerTest& t) { t.models->fail_path(kMarksModel, "Model is currently downloading: x"); },
         "Punctuation model 'nb-whisper-base-q5_0' for 'nb-whisper-medium-verbatim-q5_0' is not available (Model is "
         "currently downloading: x); using the words alone",
         false},
        {"its engine refuses it",
         [](ManagerTest& t) {
             // Only the marks engine is scripted to refuse. The words engine keeps its normal
             // answer, which is what lets the load itself succeed.
             t.marks->on_load = [](const ModelSpec&) -> std::expected<LoadedInfo, EngineError> {
                 return std::unexpected(EngineError::failed("out of memory"));
             };
         },
         "Punctuation model 'nb-whisper-base-q5_0' failed to load (out of memory); using the words alone", false},
        {"pairing is off", [](ManagerTest& t) { t.set([](settings::AppSettings& s) { s.sorvi.engine.pair_marks = false; }); },
         nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.arrange(*this);
        make();
        ASSERT_TRUE(manager->load_model(kWordsModel));
        // The last event has to be the completion, so a partner's failure adds no failed event
        // after it.
        EXPECT_EQ(model_states().back(), "loading_completed");
        EXPECT_EQ(manager->punctuation_partner_loaded(), c.paired);
        // Checked apart from the flag above: the id of a partner that did not load must not be
        // left behind for later code to use.
        EXPECT_EQ(manager->marks_model_id(), std::nullopt);
        if (c.logged) { EXPECT_TRUE(log.has(c.logged)); }
    }
}

// Follows one manager through four loads, because what happens to the partner depends on what the
// load before it left. The counts of loads and unloads are running totals for the whole test.
TEST_F(ManagerTest, ThePartnerStaysOrGoesWithTheNextLoad) {
    make();
    ASSERT_TRUE(manager->load_model(kWordsModel));
    ASSERT_TRUE(manager->load_model(kWordsModel));
    // Loading the same words model again finds the right partner already in place. It is neither
    // unloaded nor loaded a second time, so the totals stay at one load and no unload.
    EXPECT_EQ(marks->loads().size(), 1u) << "a loaded partner stays";
    EXPECT_EQ(marks->unloads(), 0);
    // Off: the next load lets it go.
    set([](settings::AppSettings& s) { s.sorvi.engine.pair_marks = false; });
    // Changing the setting does nothing by itself here; the partner is let go in the course of
    // this load.
    ASSERT_TRUE(manager->load_model(kWordsModel));
    EXPECT_EQ(marks->unloads(), 1);
    EXPECT_FALSE(marks->loaded_info());
    // A model without a partner has none.
    set([](settings::AppSettings& s) { s.sorvi.engine.pair_marks = true; });
    // Pairing is switched on again first, so the missing partner can be put down to the model and
    // not to the setting. The total of marks loads must still be the one from the first load.
    models->add("nb-whisper-small-q5_0");
    ASSERT_TRUE(manager->load_model("nb-whisper-small-q5_0"));
    EXPECT_EQ(marks->loads().size(), 1u);
    EXPECT_FALSE(manager->punctuation_partner_loaded());
}

// After a load the catalogue entry is brought in line with the capabilities the engine reports.
// The entry is seeded with values that differ from the report, so a value that was never written
// shows up.
TEST_F(ManagerTest, TheCatalogueLearnsWhatTheEngineReports) {
    // `reported` is what the engine says, `listed` is what the catalogue must hold afterwards, and
    // `selection` tells whether the user may still choose a language.
    struct Case {
        std::vector<std::string> reported;
        std::vector<std::string> listed;
        bool selection;
    };
    // In the first row the two script variants and plain "zh" fold into one "zh", which takes the
    // place of the first of them: nb, zh, en. In the second a single language leaves nothing to
    // choose, so the selection goes from true to false. An empty report changes neither the list
    // nor the selection.
    const Case cases[] = {
        {{"nb", "zh-Hans", "en", "zh-Hant", "zh"}, {"nb", "zh", "en"}, true},
        {{"nb"}, {"nb"}, false},
        {{}, {"kept"}, true},  // nothing reported: the list stays
    };
    for (const Case& c : cases) {
        SetUp();
        // Done before the load, since the load is what overwrites it. Selection starts as true so
        // that the single-language row has something to turn off.
        models->edit(kWordsModel, [](ModelInfo& m) {
            m.supported_languages = {"kept"};
            m.supports_language_selection = true;
        });
        words->info.capabilities.languages = c.reported;
        words->info.capabilities.supports_streaming = true;
        words->info.capabilities.supports_language_detect = true;
        make();
        ASSERT_TRUE(manager->load_model(kWordsModel));
        auto m = models->get_model_info(kWordsModel);
        EXPECT_EQ(m->supported_languages, c.listed);
        EXPECT_EQ(m->supports_language_selection, c.selection);
        EXPECT_TRUE(m->supports_streaming);
        EXPECT_TRUE(m->supports_language_detection);
        // Translation is not set on the report above, unlike streaming and detection, so it must
        // stay false and not be switched on along with them.
        EXPECT_FALSE(m->supports_translation);
    }
}

// A pure function of the settings and an optional index, so no manager is needed.
TEST(ComputeChoices, FromTheSettingsOrTheCaller) {
    using settings::TranscribeAcceleratorSetting;
    // `key` is the device stored in the settings and `index` the one the caller passes; `want` is
    // the backend and device that must result.
    struct Case {
        TranscribeAcceleratorSetting accel;
        std::optional<std::string> key;
        std::optional<std::uint64_t> index;
        ComputeChoice want;
    };
    // An index from the caller beats everything in the settings: with Cpu chosen and a key stored,
    // index 2 still gives the Auto backend on device 2. Without an index the stored key counts
    // only under Gpu. Under Cpu and Auto it is ignored, so a key left from an earlier choice has
    // no effect.
    const Case cases[] = {
        {TranscribeAcceleratorSetting::Cpu, "gpu-key", 2, {BackendRequest::Auto, DeviceChoice::by_index(2)}},
        {TranscribeAcceleratorSetting::Gpu, "gpu-key", std::nullopt, {BackendRequest::Auto, DeviceChoice::by_key("gpu-key")}},
        {TranscribeAcceleratorSetting::Gpu, std::nullopt, std::nullopt, {BackendRequest::Auto, {}}},
        {TranscribeAcceleratorSetting::Cpu, "gpu-key", std::nullopt, {BackendRequest::Cpu, {}}},
        {TranscribeAcceleratorSetting::Auto, "gpu-key", std::nullopt, {BackendRequest::Auto, {}}},
    };
    for (const Case& c : cases) {
        settings::AppSettings s;
        s.transcribe_accelerator = c.accel;
        s.transcribe_gpu_device = c.key;
        EXPECT_EQ(compute_choice(s, c.index), c.want);
    }
}

// The choice is worked out from the settings and must reach both engines alike, or the words and
// the marks could end up on different devices.
TEST_F(ManagerTest, TheLoadCarriesTheComputeChoiceToBothEngines) {
    set([](settings::AppSettings& s) {
        s.transcribe_accelerator = settings::TranscribeAcceleratorSetting::Gpu;
        s.transcribe_gpu_device = "vulkan:0";
    });
    make();
    ASSERT_TRUE(manager->load_model(kWordsModel));
    EXPECT_EQ(words->loads()[0].device, DeviceChoice::by_key("vulkan:0"));
    EXPECT_EQ(marks->loads()[0].device, DeviceChoice::by_key("vulkan:0"));
    // The line sets what was asked for beside what the engine reports. Here they differ, a Vulkan
    // device requested and 'CPU' bound, so the bound backend must come from the engine's answer
    // and not from the request.
    EXPECT_TRUE(log.has("requested Auto, requested device Key(\"vulkan:0\"), bound backend 'CPU'"));
}

// Covers the three cases in which a background load is asked for: while one is running, when a
// model is loaded, and when a reload has been requested.
TEST_F(ManagerTest, TwoQuickBackgroundLoadsStartOne) {
    make();
    // Closed before the first start, so that load cannot finish early. With an open gate it might
    // be done before the second call, which would then test the loaded case instead.
    words->load_gate.close();
    manager->initiate_model_load();
    // Once the load has arrived at the gate it is certain to be under way, and the second call
    // meets a running load.
    ASSERT_TRUE(words->load_gate.wait_arrivals(1));
    manager->initiate_model_load();
    words->load_gate.open();
    manager->wait_until_loaded();
    EXPECT_EQ(words->loads().size(), 1u);
    EXPECT_EQ(manager->current_model(), kWordsModel);
    // Loaded: nothing more, unless a reload was asked for.
    manager->initiate_model_load();
    manager->wait_until_loaded();
    EXPECT_EQ(words->loads().size(), 1u);
    // The flag is what makes the next call load although a model is already there. It is used up
    // by that load; left standing, it would make each later call load again.
    manager->reload_requested = true;
    manager->initiate_model_load();
    manager->wait_until_loaded();
    EXPECT_EQ(words->loads().size(), 2u);
    EXPECT_FALSE(manager->reload_requested);
}

// A background load has no caller to return its error to. It must log the error and still end the
// loading state, or a transcription waiting for the model would wait for good.
TEST_F(ManagerTest, AFailedBackgroundLoadStillWakesTheWaiters) {
    set([](settings::AppSettings& s) { s.selected_model = "nope"; });
    make();
    manager->initiate_model_load();
    // Returning at all is the check here: the test would hang if the failed load left the loading
    // state on.
    manager->wait_until_loaded();
    EXPECT_TRUE(log.has("Failed to load model: Model not found: nope"));
    // Waking is not the same as having a model. A run started after the failed load gets an error
    // of its own and does not go on without a model.
    auto run = manager->prepare_run();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, "Model is not loaded for transcription.");
}

// A model command's load and a background load run one after the other: the
// manager's id and the engine's model always name the same model.
TEST_F(ManagerTest, LoadsNeverOverlap) {
    // The settings select this second model while the command asks for the first one, so the two
    // loads can be told apart by their paths.
    models->add("nb-whisper-small-q5_0", "Small");
    set([](settings::AppSettings& s) { s.selected_model = "nb-whisper-small-q5_0"; });
    make();
    words->load_gate.close();
    // The load runs on its own thread because it blocks at the closed gate. An ASSERT inside the
    // lambda only leaves the lambda; the checks after the join still run.
    std::thread command([&] { ASSERT_TRUE(manager->load_model(kWordsModel)); });
    ASSERT_TRUE(words->load_gate.wait_arrivals(1));
    manager->initiate_model_load();  // the engine holds no model yet: it starts
    words->load_gate.open();
    // Joined first so the command's load is known to be done; the wait after it then covers the
    // background load, which has been pending since the gate was closed.
    command.join();
    manager->wait_until_loaded();
    // Both loads take place, in the order they were asked for. The second was waiting and was not
    // dropped, so its model is the one left in the manager and in the engine.
    ASSERT_EQ(words->loads().size(), 2u);
    EXPECT_EQ(words->loads()[1].path, "/models/nb-whisper-small-q5_0.bin");
    EXPECT_EQ(manager->current_model(), "nb-whisper-small-q5_0");
    EXPECT_EQ(words->loaded_path(), "/models/nb-whisper-small-q5_0.bin");
    EXPECT_EQ(model_states(), (std::vector<std::string>{"loading_started", "loading_completed", "loading_started",
                                                         "loading_completed"}));
    // Together with the order of the states above, this shows that the first load was completed
    // and reported under its own id before the second one started.
    EXPECT_EQ(model_events()[1].model_id, kWordsModel);
}

// The watcher reads the settings once a tick; counting the reads tells
// that a tick has passed.
TEST_F(ManagerTest, TheIdleUnloadComesOnlyPastTheLimit) {
    // A reference to the fixture's live counter, so the lambda sees each read as the watcher makes
    // it.
    auto& reads = settings_reads;
    // Moves the clock on by 10 s and then waits, in real time, until the watcher has read the
    // settings and gone back to sleep. The wait is bounded to 50000 steps of at least 100
    // microseconds, so a watcher that never reads fails the check below and does not hang the
    // test.
    auto tick = [&] {
        // Taken before the clock moves. Taken afterwards, it might already include the read that
        // the tick is waiting for.
        const int before = reads.load();
        clock->advance(std::chrono::seconds(10));
        for (int i = 0; i < 50000 && (reads.load() == before || clock->sleepers() == 0); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_GT(reads.load(), before);
    };
    // One idle situation: the limit, how long the manager has been idle already, what is keeping
    // it busy, and how many steps of 10 s to take before looking at the result.
    struct Case {
        const char* what;
        ModelUnloadTimeout timeout;
        std::int64_t idle_before_ms;  // idle at the start
        bool recording, file;
        int ticks;
        bool unloaded;
    };
    // The idle time at the check is the start value plus 10 s a tick. Over a 15 s limit, 10000 ms
    // becomes 20000 and unloads, while 5000 becomes exactly 15000 and does not, so the limit
    // itself is still allowed. For two minutes, 100001 ms is 110001 after the first tick and
    // 120001 after the second, 1 ms past the limit.
    const Case cases[] = {
        {"20 s idle over a 15 s limit", ModelUnloadTimeout::Sec15, 10000, false, false, 1, true},
        {"exactly 15 s is not over it", ModelUnloadTimeout::Sec15, 5000, false, false, 1, false},
        {"never", ModelUnloadTimeout::Never, 1000000, false, false, 2, false},
        {"immediately leaves it to the transcription", ModelUnloadTimeout::Immediately, 1000000, false, false, 2, false},
        {"a recording keeps it warm", ModelUnloadTimeout::Sec15, 1000000, true, false, 6, false},
        {"so does a file transcription", ModelUnloadTimeout::Sec15, 1000000, false, true, 6, false},
        {"two minutes", ModelUnloadTimeout::Min2, 100001, false, false, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        set([&](settings::AppSettings& s) { s.model_unload_timeout = c.timeout; });
        make();
        ASSERT_TRUE(manager->load_model(kWordsModel));
        // From here on only the watcher reads the settings.
        while (clock->sleepers() == 0) std::this_thread::yield();
        // Set back by hand after the load, so the idle time starts from a known value whatever the
        // load itself did to the mark.
        manager->last_activity_ms = manager->now_ms() - static_cast<std::uint64_t>(c.idle_before_ms);
        recording = c.recording;
        // Set only now, when the model is loaded and the watcher asleep, so that the first tick is
        // the first to see it.
        manager->file_transcribing = c.file;
        for (int i = 0; i < c.ticks; ++i) tick();
        // The last tick's work is done once the watcher sleeps again.
        for (int i = 0; i < 50000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
        // The engine and the manager are checked separately: the model must be gone from both or
        // still be held by both.
        EXPECT_EQ(words->unloads() > 0, c.unloaded);
        EXPECT_EQ(manager->current_model().has_value(), !c.unloaded);
        if (c.unloaded) { EXPECT_TRUE(log.has("Model unloaded due to inactivity")); }
        // Being busy does more than block the unload: it moves the activity mark forward on the
        // ticks. At most one step of 10000 ms may have passed since; an untouched mark would lie
        // 1060000 ms back after six ticks.
        if (c.recording || c.file) { EXPECT_LT(manager->now_ms() - manager->last_activity_ms, 10001u); }
        recording = false;
    }
}

// An unload always reports its end, so that a listener is not left waiting when there was nothing
// to unload.
TEST_F(ManagerTest, UnloadingReportsUnloadedEvenWithNothingLoaded) {
    make();
    ASSERT_TRUE(manager->unload_model());
    EXPECT_EQ(model_events(), (std::vector{state("unloaded")}));
    // The words engine is told to unload even when it is empty, while the other two are asked only
    // if they hold something.
    EXPECT_EQ(words->unloads(), 1);
    EXPECT_EQ(marks->unloads(), 0);
    EXPECT_EQ(hearing->unloads(), 0);
    // With all three holding a model, all three let it go.
    ASSERT_TRUE(manager->load_model(kWordsModel));
    // Given to the engine directly, since loading the words model brings in only the punctuation
    // partner.
    hearing->set_loaded(whisper_info());
    ASSERT_TRUE(manager->unload_with_partner());
    EXPECT_FALSE(words->loaded_info() || marks->loaded_info() || hearing->loaded_info());
    EXPECT_EQ(manager->current_model(), std::nullopt);
    EXPECT_EQ(manager->marks_model_id(), std::nullopt);
    EXPECT_TRUE(log.has("Model unloaded manually"));
}

// The unload that follows a transcription happens only under the Immediately setting, and not
// while a file is being transcribed, since that still needs the model.
TEST_F(ManagerTest, TheImmediateUnload) {
    struct Case {
        ModelUnloadTimeout timeout;
        bool file;
        bool unloaded;
    };
    const Case cases[] = {
        {ModelUnloadTimeout::Immediately, false, true},
        {ModelUnloadTimeout::Immediately, true, false},
        {ModelUnloadTimeout::Min5, false, false},
    };
    for (const Case& c : cases) {
        SetUp();
        set([&](settings::AppSettings& s) { s.model_unload_timeout = c.timeout; });
        make();
        ASSERT_TRUE(manager->load_model(kWordsModel));
        // Drops the load's own events, so the list checked below holds just what the unload
        // reported.
        events.clear();
        manager->file_transcribing = c.file;
        // The argument names the occasion and serves only as the end of the log line checked
        // below.
        manager->unload_if_immediate("transcription session");
        EXPECT_EQ(!words->loaded_info(), c.unloaded);
        EXPECT_EQ(model_states(), c.unloaded ? std::vector<std::string>{"unloaded"} : std::vector<std::string>{});
        // Checks both ways: where the model is kept, the line must be absent too.
        EXPECT_EQ(log.has("Immediately unloading model after transcription session"), c.unloaded);
    }
}

// Two conditions must hold before the model is forgotten: the engine no longer has it, and the id
// is still the manager's current one. The three calls below miss the first, then the second, and
// then meet both.
TEST_F(ManagerTest, ALostModelIsForgottenOnlyWhenTheEngineLostIt) {
    make();
    ASSERT_TRUE(manager->load_model(kWordsModel));
    events.clear();
    manager->forget_lost_model(kWordsModel, "the worker crashed");
    EXPECT_EQ(manager->current_model(), kWordsModel) << "the engine still has it";
    // The engine loses its model without the manager being told, as when its worker dies. The
    // manager still names the model until forget_lost_model is called.
    words->set_loaded(std::nullopt);
    manager->forget_lost_model("other", "the worker crashed");
    EXPECT_EQ(manager->current_model(), kWordsModel);
    manager->forget_lost_model(kWordsModel, "the worker crashed");
    EXPECT_EQ(manager->current_model(), std::nullopt);
    // A single event, so the two calls that changed nothing also reported nothing. The reason
    // travels in the error field, which a plain unload leaves empty.
    EXPECT_EQ(model_events(), (std::vector{state("unloaded", std::nullopt, std::nullopt, "the worker crashed")}));
    EXPECT_TRUE(log.has("Transcription model 'nb-whisper-medium-verbatim-q5_0' is no longer loaded: the worker crashed"));
    // The next background load brings it back.
    manager->initiate_model_load();
    manager->wait_until_loaded();
    EXPECT_EQ(manager->current_model(), kWordsModel);
}

// The watcher must not keep the manager alive, and the manager must not go away while the watcher
// is still running.
TEST_F(ManagerTest, TheLastOwnerEndsTheIdleWatcher) {
    make();
    while (clock->sleepers() == 0) std::this_thread::yield();
    // Watches the manager without owning it. If the watcher thread held a strong reference while
    // asleep, the reset below would not be the last one and this would not expire.
    std::weak_ptr<TranscriptionManager> weak = manager;
    // The watcher is asleep on the manual clock and nothing moves that clock here, so the
    // manager's end has to wake the thread itself before it can join it.
    manager.reset();
    EXPECT_TRUE(weak.expired());
    // Both lines are there as soon as reset returns, because the thread is joined inside the
    // destructor and not left to end later.
    EXPECT_TRUE(log.has("Idle watcher thread joined successfully"));
    EXPECT_TRUE(log.has("Idle watcher thread shutting down gracefully"));
}

// Turns a list of compute devices into what the settings page shows. It needs no manager, so the
// lists are made by hand.
TEST(Accelerators, TheChoicesThePageOffers) {
    auto device = [](std::string name, std::string description, taleverk::DeviceType type, std::uint64_t bytes,
                     std::string key) {
        DeviceInfo d;
        d.name = std::move(name);
        d.description = std::move(description);
        d.device_type = type;
        d.memory_total = bytes;
        d.key = std::move(key);
        return d;
    };
    using taleverk::DeviceType;
    struct Case {
        const char* what;
        std::optional<std::vector<DeviceInfo>> devices;
        std::vector<GpuDeviceOption> want;
        std::vector<std::string> choices;  // the GPU only where one is seen
    };
    // Memory is given in whole MB, rounded down: 17179869184 bytes are 16384, and one byte short
    // of 1 MB is 0. The description is the name shown, or the device's own name where the
    // description is empty, as with "g2". An integrated GPU counts as a GPU; a processor or other
    // accelerator is not listed, and without a GPU the "gpu" choice goes too.
    const Case cases[] = {
        {"an integrated GPU without a description",
         std::vector{device("Intel Xe", "", DeviceType::Igpu, 17179869184ull, "[\"vulkan\",\"id\",\"8086\"]")},
         {{"[\"vulkan\",\"id\",\"8086\"]", "Intel Xe", 16384}},
         {"auto", "cpu", "gpu"}},
        {"a CPU only", std::vector{device("CPU", "the processor", DeviceType::Cpu, 1ull << 34, "cpu")}, {}, {"auto", "cpu"}},
        {"GPUs in order, others left out",
         std::vector{device("cpu", "", DeviceType::Cpu, 0, "c"), device("g1", "First GPU", DeviceType::Gpu, 3ull << 20, "k1"),
                     device("npu", "", DeviceType::Accel, 0, "a"), device("g2", "", DeviceType::Gpu, (1ull << 20) - 1, "k2")},
         {{"k1", "First GPU", 3}, {"k2", "g2", 0}},
         {"auto", "cpu", "gpu"}},
        {"no list", std::nullopt, {}, {"auto", "cpu"}},
    };
    for (const Case& c : cases) {
        const auto a = accelerators_from(c.devices);
        EXPECT_EQ(a.transcribe, c.choices) << c.what;
        EXPECT_EQ(a.gpu_devices, c.want) << c.what;
    }
    // The ordered JSON type keeps the fields in the order they are written, so the text can be
    // compared as a whole. The device key is itself JSON text; it must come through as one string
    // with its quotes escaped, not as a nested array.
    EXPECT_EQ(nlohmann::ordered_json(accelerators_from(cases[0].devices)).dump(),
              R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[{"id":"[\"vulkan\",\"id\",\"8086\"]","name":"Intel Xe","total_vram_mb":16384}]})");
}

TEST_F(ManagerTest, TheDeviceListIsLoggedOnce) {
    make();
    // At this point the engine has been given no devices, so the line must say that they could not
    // be listed and not report a count of 0.
    manager->log_compute_devices();
    EXPECT_TRUE(log.has("taleverk compute devices are unavailable: compute devices could not be listed (see the log for why)"));
    DeviceInfo cpu;
    cpu.name = "CPU";
    // The line is built from the name and the kind, so these are the only fields that need a
    // value.
    cpu.kind = "cpu";
    DeviceInfo gpu;
    gpu.name = "Radeon";
    gpu.kind = "vulkan";
    words->devices = std::vector{cpu, gpu};
    manager->log_compute_devices();
    EXPECT_TRUE(log.has("taleverk initialized with 2 compute device(s): [CPU (cpu), Radeon (vulkan)]"));
}

// The input layer's device list is the manager's; the model commands hold
// the same loading flag the transcriptions wait on.
TEST_F(ManagerTest, WhatTheCommandsSee) {
    // Goes through the two narrow interfaces other code holds, and checks that both work on this
    // same manager and not on a state of their own.
    make();
    DeviceInfo gpu;
    gpu.name = "Radeon";
    gpu.device_type = taleverk::DeviceType::Gpu;
    gpu.key = "k";
    gpu.memory_total = 2ull << 20;
    words->devices = std::vector{gpu};
    const auto answer = compute_devices(manager)->list_compute_devices();
    EXPECT_EQ(nlohmann::ordered_json(answer).dump(), R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[{"id":"k","name":"Radeon","total_vram_mb":2}]})");

    auto ops = model_command_ops(manager);
    // Takes the loading flag. The second try does not wait for it but fails at once, which is how
    // a command learns that a load is already running.
    ASSERT_TRUE(ops->try_begin_loading());
    EXPECT_FALSE(ops->try_begin_loading());
    manager->initiate_model_load();  // a command's load holds the flag: no background load
    EXPECT_TRUE(words->loads().empty());
    // Loads while the flag is held by the caller, so load_model itself must not try to take it;
    // doing so would block here for ever.
    ASSERT_TRUE(ops->load_model(kWordsModel));
    // Whoever began the loading must also end it. Without this the wait on the next line would
    // never return.
    ops->end_loading();
    manager->wait_until_loaded();
    EXPECT_EQ(ops->current_model(), kWordsModel);
    manager->file_transcribing = true;
    EXPECT_TRUE(ops->file_transcription_active());
    // The event passes through unchanged, including a type that the manager's own loads do not
    // use.
    ops->emit_model_state({"selection_changed", "m", "M", std::nullopt});
    EXPECT_EQ(model_events().back(), (ModelStateEvent{"selection_changed", "m", "M", std::nullopt}));
    ASSERT_TRUE(ops->unload_current_model());
    EXPECT_EQ(ops->current_model(), std::nullopt);
}

// The program's transcription manager comes with the input layer's view of
// its devices in the managed state.
TEST(ProgramManagers, TheTranscriptionManagerBringsTheDeviceList) {
    // Declared before the environment so that it is destroyed after it: the variable is restored
    // first and the directory removed last.
    platform::testing::TempDir data("i18-program-managers");
    // Points the data directory at the temporary one, so the managers created below do not read or
    // write the user's own models and settings.
    platform::testing::ScopedEnv env({{"XDG_DATA_HOME", data.path().string()}});
    platform::testing::ShellDouble shell;
    // The model manager is created first on the same shell, since the transcription manager is
    // built on top of it.
    ASSERT_TRUE(app::create_model_manager(shell));
    auto tm = app::create_transcription_manager(shell);
    ASSERT_TRUE(tm) << tm.error();
    // Nothing in this test registers the device list itself, so finding it in the state shows that
    // creating the manager put it there.
    EXPECT_NE(shell.state().try_get<input::ComputeDevices>(), nullptr);
}

}  // namespace
}  // namespace test::transcription
