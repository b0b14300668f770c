// The command-line jobs against manager doubles: every line, format and status.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <sstream>

#include "app_support.h"
#include "app/managers.h"
#include "cli/headless.h"
#include "sorvi/dict_store/entries.h"
#include "sorvi/dict_store/shared.h"

namespace {

namespace fs = std::filesystem;

// Runs the command-line jobs in-process and pins their exit status, standard output and standard
// error. The Job fixture holds a shell double, a fake transcription manager and a set of service
// functions; a test replaces the functions or sets the fake's fields, then calls run, which hands
// them all to cli::run_headless with two string streams. The clock and the job overrides outlive a
// single run, so the fixture puts them back after each test. The last test leaves the fixture
// aside and uses the program's own services on the shared word lists, which it resets at both
// ends.
void write_wav(const fs::path& p, int rate, int channels, int format, size_t frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    // Fatal for this helper only: it returns before writing to a null handle, but the calling test
    // goes on.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Interleaved, one value per channel and frame: 100 stereo frames need 200 values. The write
    // call below counts values too, not frames.
    std::vector<short> pcm(frames * channels);
    // A sawtooth between -1000 and 999. The subtraction is unsigned and wraps for small values,
    // and the cast to short brings it back: i = 0 gives -1000, i = 1 gives -963, and i = 55 gives
    // 2035 % 2000 - 1000 = -965.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>((i * 37) % 2000 - 1000);
    sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    sf_close(f);
}

// Members are initialised in the order they are declared, and several depend on an earlier one:
// calls and tm on calls_owned, wav on tmp. Keep that order when adding or moving one.
struct Job : testing::Test {
    platform::testing::TempDir tmp{"cli-job"};
    platform::testing::ShellDouble shell;
    std::shared_ptr<app_test::Calls> calls_owned = std::make_shared<app_test::Calls>();
    app_test::Calls& calls = *calls_owned;
    app_test::FakeTranscription tm{calls_owned};
    cli::JobServices svc = cli::stand_in_job_services();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // Taken while the fixture is constructed, before SetUp installs the manual clock, so this is
    // the clock to put back.
    std::shared_ptr<platform::Clock> old = platform::default_clock();
    fs::path wav = tmp.path() / "take.wav";

    // The manual clock stands still unless a test moves it, which makes the printed times exact
    // zeros. The file holds 16000 frames at 16 kHz, one second of sound in the format the job
    // accepts.
    void SetUp() override {
        platform::set_default_clock(clock);
        write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 16000);
        svc.selected_model = [] { return std::string("nb-whisper"); };
    }
    // Both are state of the whole process; left in place, the clock and the overrides would reach
    // the tests that run afterwards.
    void TearDown() override {
        platform::set_default_clock(old);
        cli::clear_job_overrides();
    }

    struct Out {
        // The tests expect 0 for a finished job, 1 when listing, loading or transcribing fails,
        // and 2 when the arguments or the input file are refused.
        int status;
        std::string out, err;
    };
    // The services and the fake are handed over afresh on each call, so a test may change them
    // between two runs and see the effect in the second.
    Out run(cli::CliArgs a) {
        std::ostringstream out, err;
        int st = cli::run_headless(shell, a, tm, svc, {out, err});
        return {st, out.str(), err.str()};
    }
};

TEST_F(Job, DeviceList) {
    cli::CliArgs a;
    a.list_devices = true;
    auto none = run(a);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No taleverk compute devices registered.\n");

    // Memory is given in bytes and printed in whole MB: 16 << 30 becomes 16384 and 3 << 20 becomes
    // 3. The second device has no index, printed as "-", and its fourth field, when not empty, is
    // shown in place of the name.
    tm.devices = {{0, "cpu", "CPU", "", 16ull << 30}, {std::nullopt, "gpu", "llvmpipe", "Software GPU", 3ull << 20}};
    auto two = run(a);
    EXPECT_EQ(two.out, "taleverk compute devices:\n  index=0 kind=cpu name=CPU vram=16384MB\n"
                       "  index=- kind=gpu name=Software GPU vram=3MB\n");
    a.list_models = true;  // without a file each listing ends the job
    // With both listings asked for, the output is the device list alone: it comes first, and the
    // models are not reached.
    EXPECT_EQ(run(a).out, two.out);

    tm.devices_fail = true;
    // list_models is still set here, so the empty output also shows that a failed device listing
    // does not fall through to the models.
    auto failed = run(a);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "error: compute devices could not be listed (see the log for why)\n");
    EXPECT_EQ(failed.out, "");
}

TEST_F(Job, ModelList) {
    cli::CliArgs a;
    a.list_models = true;
    // The fixture's default services offer no models. Text output says so in words, while JSON
    // stays a valid empty array for whoever parses it.
    EXPECT_EQ(run(a).out, "No models available.\n");
    a.json = true;
    EXPECT_EQ(run(a).out, "[]\n");

    // Leaves the source at its default, which the JSON below prints as "Local"; two of the three
    // models then set another one.
    auto row = [](std::string id, std::string name) {
        managers::model::ModelInfo m;
        m.id = std::move(id);
        m.name = std::move(name);
        return m;
    };
    managers::model::ModelInfo whisper = row("nb-whisper-large", "NB-Whisper Large");
    whisper.source = managers::model::UrlSource{"https://x/nb.gguf", std::nullopt};
    whisper.is_downloaded = true;
    whisper.is_recommended = true;
    managers::model::ModelInfo small = row("tiny", "Tiny");
    small.source = managers::model::HuggingFaceSource{"org/tiny", "main"};
    managers::model::ModelInfo local = row("mine", "Mine");
    svc.available_models = [&] { return std::vector<managers::model::ModelInfo>{whisper, small, local}; };
    a.json = false;
    // The id column is 18 wide here, the 16 characters of nb-whisper-large and two spaces, so tiny
    // is followed by 14. A model that is not installed has a space where the mark would stand,
    // which keeps the ids aligned.
    EXPECT_EQ(run(a).out, "Available models (\u2713 = installed):\n"
                          "  \u2713  nb-whisper-large  NB-Whisper Large  [recommended]\n"
                          "     tiny              Tiny\n"
                          "     mine              Mine\n");
    a.json = true;
    // Parsed as ordered JSON because the order of the keys is checked next; the plain type would
    // sort them and hide a change.
    auto j = nlohmann::ordered_json::parse(run(a).out);
    ASSERT_EQ(j.size(), 3u);
    std::vector<std::string> keys;
    for (auto& [k, _] : j[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "filename", "source", "size_mb", "is_downloaded",
                                              "is_downloading", "partial_size", "accuracy_score", "speed_score",
                                              "supports_translation", "is_recommended", "supported_languages",
                                              "supports_language_selection", "is_custom", "supports_streaming",
                                              "supports_language_detection"}));
    // A source with data is an object with its kind as the single key, and a kind without data is
    // just its name. A missing checksum is written as null, not left out.
    EXPECT_EQ(j[0]["source"].dump(), R"({"Url":{"url":"https://x/nb.gguf","sha256":null}})");
    EXPECT_EQ(j[1]["source"].dump(), R"({"HuggingFace":{"repo_id":"org/tiny","revision":"main"}})");
    EXPECT_EQ(j[2]["source"], "Local");
    // Searched in the raw text, as parsing would drop the indentation.
    EXPECT_NE(run(a).out.find("\n  {\n    \"id\""), std::string::npos);  // two-space indent
}

// What decides a job before any model is loaded.
TEST_F(Job, RefusalsBeforeTheModel) {
    // Each file breaks one requirement alone, the rate, the channel count, the sample format or
    // being sound at all, so each refusal can be traced to its cause.
    write_wav(tmp.path() / "cd.wav", 44100, 1, SF_FORMAT_PCM_16, 100);
    write_wav(tmp.path() / "stereo.wav", 16000, 2, SF_FORMAT_PCM_16, 100);
    write_wav(tmp.path() / "float.wav", 16000, 1, SF_FORMAT_FLOAT, 100);
    std::ofstream(tmp.path() / "text.wav") << "not sound at all";
    svc.is_product_model = [](std::string_view id) { return id == "nb-marks"; };
    // The two replaced runs return 7 and 5, values the job does not use itself in these tests, so
    // the status tells which of them was reached.
    svc.speed_test = [](platform::shell::Shell&, const cli::CliArgs&, const fs::path&) { return 7; };
    svc.meeting_run = [](platform::shell::Shell&, const cli::CliArgs&) { return 5; };
    struct Case {
        const char* what;
        // Changes the arguments, and in the row without a model the services too.
        std::function<void(cli::CliArgs&)> set;
        int status;
        std::string err;
    } cases[] = {
        {"44.1 kHz", [&](auto& a) { a.transcribe_file = tmp.path() / "cd.wav"; }, 2,
         "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 1 ch / 16-bit Int\n"},
        {"stereo", [&](auto& a) { a.transcribe_file = tmp.path() / "stereo.wav"; }, 2,
         "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 2 ch / 16-bit Int\n"},
        {"float", [&](auto& a) { a.transcribe_file = tmp.path() / "float.wav"; }, 2,
         "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float\n"},
        {"not a sound file", [&](auto& a) { a.transcribe_file = tmp.path() / "text.wav"; }, 2,
         "error: cannot open " + (tmp.path() / "text.wav").string() + ": "},
        {"missing file", [&](auto& a) { a.transcribe_file = tmp.path() / "none.wav"; }, 2,
         "error: cannot open " + (tmp.path() / "none.wav").string() + ": "},
        {"no model", [&](auto& a) {
             a.transcribe_file = wav;
             svc.selected_model = [] { return std::string(); };
         }, 2, "error: no model selected (pass --model or pick one in the app)\n"},
        {"marks model not ours", [&](auto& a) { a.marks_model = "tiny"; }, 2, "error: --marks-model tiny is not a Vokra model\n"},
        {"speed test without file", [&](auto& a) { a.speed_test = true; }, 2,
         "error: --speed-test needs --transcribe-file <wav>\n"},
        {"unreadable dictionary", [&](auto& a) { a.dictionary = tmp.path() / "d.json"; }, 2,
         "error: --dictionary the word lists are not part of this build\n"},
    };
    for (const auto& c : cases) {
        // Set again for each case, because the row without a model replaces it with a function
        // that returns an empty name.
        svc.selected_model = [] { return std::string("nb-whisper"); };
        cli::CliArgs a;
        c.set(a);
        auto r = run(a);
        EXPECT_EQ(r.status, c.status) << c.what;
        // Only the start is compared: for a file that cannot be opened, the reason after the last
        // colon is not part of the expected text.
        EXPECT_TRUE(r.err.starts_with(c.err)) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(tm.loads, 0) << c.what;
    }
    // The speed test comes before the meeting run, the meeting run before the file.
    cli::CliArgs both;
    // Three jobs are asked for at once, so the statuses 7 and then 5 prove the order in which they
    // are considered.
    both.transcribe_file = wav;
    both.speed_test = true;
    both.meeting_text = tmp.path() / "m.txt";
    EXPECT_EQ(run(both).status, 7);
    both.speed_test = false;
    EXPECT_EQ(run(both).status, 5);
    EXPECT_EQ(tm.loads, 0);
    cli::CliArgs marks;
    marks.marks_model = "nb-marks";
    auto ok = run(marks);
    // Naming an accepted marks model with no file to transcribe is no error: the job reports it,
    // leaves the override set and ends with 0.
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "marks partner: nb-marks\n");
    EXPECT_EQ(cli::marks_partner_override(), "nb-marks");
}

TEST_F(Job, TranscribesWithTimingAndRepeats) {
    cli::CliArgs a;
    a.transcribe_file = wav;
    auto text = run(a);
    EXPECT_EQ(text.status, 0) << text.err;
    // The length is 16000 samples / 16000 Hz = 1.00 s, and the times and the ratio are zero
    // because the clock stands still. With no device or backend known, the line says "settings"
    // and "?".
    EXPECT_EQ(text.out, "model=nb-whisper device=settings backend=? audio=1.00s load=0ms best=0ms rtf=0.00x\ntext: Hei du.\n");
    EXPECT_EQ(tm.samples, 16000u);

    a.json = true;
    a.repeat = 3;
    a.device_index = 1;
    a.model = "other";
    tm.backend = "cpu";
    auto j = nlohmann::json::parse(run(a).out);
    // Parsing into the plain JSON type and dumping again sorts the keys, so this compares names
    // and values but not the order they were written in. Three repeats give three entries in
    // transcribe_ms.
    EXPECT_EQ(j.dump(), R"({"audio_secs":1.0,"best_ms":0,"bound_backend":"cpu","load_ms":0,"model":"other","polish_skipped":null,"raw":"hei du",)"
                        R"("requested_device":"index 1","rtf":0.0,"text":"Hei du.","transcribe_ms":[0,0,0]})");
    // A repeat count of 0 still transcribes once.
    a.repeat = 0;
    // An unknown backend is null in JSON, where the text line prints a question mark.
    tm.backend.reset();
    auto once = nlohmann::json::parse(run(a).out);
    EXPECT_EQ(once["transcribe_ms"].size(), 1u);
    EXPECT_TRUE(once["bound_backend"].is_null());

    // A model unloaded between runs is loaded again; a failed reload ends the job.
    tm.unload_after_run = true;
    a.repeat = 2;
    a.json = false;
    // The fake counts loads across the whole test, so only the difference belongs to the next job.
    const int before = tm.loads;
    EXPECT_EQ(run(a).status, 0);
    EXPECT_EQ(tm.loads - before, 2);  // the load, and one reload before run 2
    tm.load_error = "Model not downloaded";
    auto reload = run(a);
    EXPECT_EQ(reload.status, 1);
    // The arguments still carry the model set earlier, so the message names 'other' and not the
    // selected model.
    EXPECT_EQ(reload.err, "error: load_model('other') failed: Model not downloaded\n");
    // Both fake settings are cleared so that the model loads and stays loaded, and the next
    // failure can only come from the transcription.
    tm.load_error.clear();
    tm.unload_after_run = false;
    tm.transcribe_error = "engine failed";
    auto failed = run(a);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "error: transcribe failed: engine failed\n");
}

TEST_F(Job, PieceRecordsAndDictionaryOverrides) {
    // Six entries of which two become prompt terms. The names are trimmed, which makes the first
    // two the same term; the text snippet, the disabled entry and the blank one are left out.
    // Vokra and Sørvi remain, in the order of the list.
    svc.load_dictionary = [](const fs::path&) -> std::expected<std::vector<cli::DictEntry>, std::string> {
        return std::vector<cli::DictEntry>{{"  Vokra ", "ord", true, {}}, {"Vokra", "ord", true, {}},
                                           {"hei", "tekstbit", true, {}}, {"av", "ord", false, {}}, {"  ", "ord", true, {}},
                                           {"Sørvi", "navn", true, {}}};
    };
    std::vector<cli::DictEntry> installed;
    svc.install_dictionary = [&](const std::vector<cli::DictEntry>& e) { installed = e; };
    cli::CliArgs a;
    // The replaced loader ignores its argument, so this file need not exist; the path only comes
    // back in the message.
    a.dictionary = "/tmp/d.json";
    auto r = run(a);
    EXPECT_EQ(r.err, "dictionary: 2 terms from /tmp/d.json\n");
    EXPECT_EQ(cli::prompt_terms_override(), (std::vector<std::string>{"Vokra", "Sørvi"}));
    // Installation gets the whole list, disabled and duplicate entries included; the filtering
    // above applies to the prompt terms alone.
    EXPECT_EQ(installed.size(), 6u);

    cli::CliArgs none;
    // Replaces the two terms left by the run before with an empty list, so this also shows that
    // the override is overwritten and not added to.
    none.no_dictionary = true;
    run(none);
    EXPECT_EQ(cli::prompt_terms_override(), std::vector<std::string>{});

    // Each run's pieces go to standard error as one line; standard output only has the result.
    cli::CliArgs p;
    p.transcribe_file = wav;
    p.debug_pieces = true;
    p.repeat = 2;
    svc.install_dictionary = [](const std::vector<cli::DictEntry>&) {};
    tm.transcribe_error.clear();
    // The dictation flow fills the collector during each run.
    struct Filling final : managers::transcription::TranscriptionManager {
        // Held by reference, so loads and results still come from the fixture's fake; the wrapper
        // adds only the piece record.
        app_test::FakeTranscription& inner;
        explicit Filling(app_test::FakeTranscription& i) : inner(i) {}
        std::expected<void, std::string> load_model(const std::string& m, std::optional<std::uint64_t> d) override {
            return inner.load_model(m, d);
        }
        app_test::FakeTranscription::Result transcribe(platform::Clock::steady_time t, std::vector<float> s,
                                                       std::optional<managers::transcription::RawTranscription> h) override {
            // One record per transcription, put in the collector before the fake returns its text,
            // so that the job finds it when the run is over. Fields not set here keep their
            // defaults.
            cli::PieceRecord rec;
            rec.piece = 1;
            rec.words = 2;
            rec.end_s = 1.0;
            cli::collect_pieces({rec});
            return inner.transcribe(t, std::move(s), std::move(h));
        }
        void spawn_hearing(platform::Clock::steady_time, std::vector<float>) override {}
        std::optional<std::string> loaded_backend() const override { return std::nullopt; }
        bool model_is_loaded() const override { return inner.model_is_loaded(); }
    } filling(tm);
    std::ostringstream out, err;
    // Called directly because the fixture's run passes its own fake and not this wrapper.
    EXPECT_EQ(cli::run_headless(shell, p, filling, svc, {out, err}), 0);
    std::istringstream lines(err.str());
    std::string l1, l2;
    std::getline(lines, l1);
    std::getline(lines, l2);
    // Runs are numbered from 1. Parsing a whole line also proves that nothing else stands on it,
    // since trailing text would make the parser throw.
    EXPECT_EQ(nlohmann::json::parse(l1)["run"], 1);
    EXPECT_EQ(nlohmann::json::parse(l2)["run"], 2);
    const auto piece = nlohmann::json::parse(l1)["pieces"][0];
    // The plain JSON type sorts its keys, so this is the alphabetically first one and not the
    // first one written.
    EXPECT_EQ(piece.begin().key(), "decode");
    // A value that was not set is written as null and keeps its key.
    EXPECT_TRUE(piece["marks_words"].is_null());
    EXPECT_EQ(piece["words"], 2);
    EXPECT_TRUE(out.str().starts_with("model="));
    EXPECT_TRUE(cli::piece_collector_enabled());
    // The records were taken out as each run's line was written, so nothing is left over for a
    // later job.
    EXPECT_TRUE(cli::take_debug_pieces().empty());
}

// The divisor is 32767, so full positive scale is exactly 1. The range is not symmetric: -32768
// comes out at about -1.00003, slightly past -1, and is not clamped. 16384 gives about 0.500015.
TEST(JobSamples, SixteenBitToFloatOver32767) {
    auto f = cli::to_float_samples({0, 32767, -32767, -32768, 16384});
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[1], 1.0f);
    EXPECT_EQ(f[2], -1.0f);
    EXPECT_FLOAT_EQ(f[3], static_cast<float>(-32768 / 32767.0));
    EXPECT_FLOAT_EQ(f[4], static_cast<float>(16384 / 32767.0));
}

}  // namespace

namespace {

// The program's word-list override: the file's entries (every kind, the
// disabled ones too) become the personal list and the company list empties.
TEST(ProgramJobServices, ADictionaryFileBecomesTheOnlyWordList) {
    platform::testing::TempDir tmp("cli-dictionary");
    platform::testing::ShellDouble shell;
    // The shared lists belong to the process, so whatever an earlier test left there is cleared
    // first.
    sorvi::dict_store::reset_shared_for_tests();
    // The company list is given one entry so that its emptying can be seen; the check after it
    // makes sure the list was not empty from the start.
    sorvi::dict_store::bedrift::refresh_shared({{"b1", sorvi::dict_store::SorviDictKind::ord, {}, "Firmanavn"}});
    ASSERT_EQ(sorvi::dict_store::company_copy().size(), 1u);

    auto svc = app::job_services(shell);
    const auto file = tmp.path() / "ordliste.json";
    // The stream is a temporary and closes at the end of the statement, so the file is complete on
    // disk before it is loaded.
    std::ofstream(file) << R"({"entries":[{"id":"a","kind":"ord","spoken":["vokra"],"written":"Vokra","enabled":true},)"
                           R"({"id":"b","kind":"tekstbit","spoken":["min adresse"],"written":"Storgata 1","enabled":true},)"
                           R"({"id":"c","kind":"ord","spoken":[],"written":"Av","enabled":false}],"version":1})";
    auto entries = svc.load_dictionary(file);
    ASSERT_TRUE(entries) << entries.error();
    // Fatal, because the entries are indexed below. The disabled entry counts here: loading
    // filters nothing.
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[1].kind, "tekstbit");
    EXPECT_FALSE((*entries)[2].enabled);
    svc.install_dictionary(*entries);
    const auto personal = sorvi::dict_store::personal_copy();
    // Read back from the shared store and not from the loaded entries, so the spoken and written
    // forms are checked through the whole way from file to store.
    ASSERT_EQ(personal.size(), 3u);
    EXPECT_EQ(personal[0].spoken, std::vector<std::string>{"vokra"});
    EXPECT_EQ(personal[1].written, "Storgata 1");
    EXPECT_TRUE(sorvi::dict_store::company_copy().empty());
    EXPECT_TRUE(sorvi::dict_store::fixed_by_command_line());

    // A file that is no word list names itself in the error.
    std::ofstream(tmp.path() / "feil.json") << "{\"entries\": 5}";
    auto bad = svc.load_dictionary(tmp.path() / "feil.json");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("feil.json"), std::string::npos) << bad.error();
    // The user's own file is read as it is, never repaired in its place.
    std::ofstream(tmp.path() / "kuttet.json") << "{\"entries\": [{\"write\": \"Oslo\"}, {\"wri";
    EXPECT_FALSE(svc.load_dictionary(tmp.path() / "kuttet.json"));
    for (const char* name : {"feil.json", "kuttet.json"}) {
        std::ifstream in(tmp.path() / name);
        // The extra parentheses around the first iterator keep this from being read as the
        // declaration of a function.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(text == "{\"entries\": 5}" || text.starts_with("{\"entries\": [{\"write\": \"Oslo\"}")) << name << ": " << text;
        EXPECT_TRUE(std::filesystem::directory_iterator(tmp.path()) != std::filesystem::directory_iterator());
    }
    // A file that was never written is reported as an error as well, not taken for an empty list.
    EXPECT_FALSE(svc.load_dictionary(tmp.path() / "mangler.json"));
    // The lists installed here would otherwise stay in place for the tests that run later in the
    // same process.
    sorvi::dict_store::reset_shared_for_tests();
}

}  // namespace
