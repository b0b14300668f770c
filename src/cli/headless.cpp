/*
 * Runs one command-line job on its own thread and turns the outcome into an exit status.
 * headless_thread fetches the transcription manager and the job services from the shell's state,
 * hands them to run_headless, then unloads the model and asks the main loop to exit. run_headless
 * goes through fixed stages: lists, overrides, the speed test or meeting run, then reading,
 * loading and timed transcription of one file; a stage that fails returns at once. The overrides
 * and the piece collector are process-wide behind one mutex, and the job sets them before it
 * transcribes.
 */
#include "cli/headless.h"

#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "cli/list_models.h"
#include "platform/base/clock.h"
#include "logging/logging.h"
#include "platform/base/log.h"
#include "setup/app_setup.h"

namespace cli {

namespace {

using json = nlohmann::json;

// Guards the optionals below. The accessors hand out copies or moved values, so no reference to
// the shared state outlives the lock.
std::mutex g_mu;
// An engaged but empty list differs from no value: --no-dictionary stores an empty list, while an
// unset optional means no override was given.
std::optional<std::vector<std::string>> g_terms;
std::optional<std::string> g_marks;
// Has a value only while collecting is on; an empty vector means on with nothing collected yet.
std::optional<std::vector<PieceRecord>> g_pieces;

std::string fixed2(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// JSON has no form for infinity or NaN, so such a value becomes an explicit null.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// A result that cannot be written is a panic of the job.
void flush_or_throw(std::ostream& out) {
    // Buffered output can fail as late as the flush, on a full disk for example, so the stream is
    // tested after it. The exception reaches the catch in headless_thread, which gives status 1.
    out.flush();
    if (!out) throw std::runtime_error("failed printing to stdout");
}

// `since` must come from the same default clock. Fractions are cut off: 1.9 ms counts as 1, and
// anything under 1 ms as 0.
long long elapsed_ms(platform::Clock::steady_time since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::default_clock()->now() - since).count();
}

std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The format of a sound file, as the message names it.
void describe_format(int format, int& bits, bool& is_float) {
    // The mask keeps the sample encoding and drops the container and byte-order bits. An encoding
    // not listed gives 0 bits, which read_dictation_wav refuses. is_float is only ever set to
    // true, so the caller must start it as false.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: bits = 8; break;
        case SF_FORMAT_PCM_16: bits = 16; break;
        case SF_FORMAT_PCM_24: bits = 24; break;
        case SF_FORMAT_PCM_32: bits = 32; break;
        case SF_FORMAT_FLOAT: bits = 32, is_float = true; break;
        case SF_FORMAT_DOUBLE: bits = 64, is_float = true; break;
        default: bits = 0; break;
    }
}

}  // namespace

nlohmann::ordered_json serialize(const std::vector<PieceRecord>& records) {
    using ordered = nlohmann::ordered_json;
    // Starts as an explicit array, so that no records serialize as [] and not as null.
    ordered a = ordered::array();
    for (const auto& r : records) {
        // Both arms of the marks_words choice are wrapped in the JSON type because a conditional
        // needs one common type. An absent count becomes null and stays distinct from 0.
        a.push_back(ordered{{"decode", r.decode},
                     {"piece", r.piece},
                     {"start_s", r.start_s},
                     {"end_s", r.end_s},
                     {"speech_s", r.speech_s},
                     {"tail_s", r.tail_s},
                     {"live", r.live},
                     {"replaces_last", r.replaces_last},
                     {"replaced", r.replaced},
                     {"decode_ms", r.decode_ms},
                     {"words", r.words},
                     {"marks_words", r.marks_words ? ordered(*r.marks_words) : ordered(nullptr)},
                     {"final_words", r.final_words},
                     {"truncation_guard", r.truncation_guard},
                     {"witness_guard", r.witness_guard},
                     {"lead_guard", r.lead_guard},
                     {"fragment_guard", r.fragment_guard},
                     {"runaway_guard", r.runaway_guard},
                     {"windows", r.windows},
                     {"seam_repeat_removed", r.seam_repeat_removed},
                     {"whole", r.whole}});
    }
    return a;
}

void set_prompt_terms_override(std::vector<std::string> terms) {
    std::lock_guard lk(g_mu);
    g_terms = std::move(terms);
}
std::optional<std::vector<std::string>> prompt_terms_override() {
    std::lock_guard lk(g_mu);
    return g_terms;
}
void set_marks_partner_override(std::string id) {
    std::lock_guard lk(g_mu);
    g_marks = std::move(id);
}
std::optional<std::string> marks_partner_override() {
    std::lock_guard lk(g_mu);
    return g_marks;
}
void clear_job_overrides() {
    std::lock_guard lk(g_mu);
    g_terms.reset();
    g_marks.reset();
    g_pieces.reset();
}
void enable_piece_collector() {
    std::lock_guard lk(g_mu);
    // A second call keeps the records already collected, since only an absent collector is
    // created.
    if (!g_pieces) g_pieces.emplace();
}
bool piece_collector_enabled() {
    std::lock_guard lk(g_mu);
    return g_pieces.has_value();
}
void collect_pieces(std::vector<PieceRecord> records) {
    std::lock_guard lk(g_mu);
    // Records that arrive while the collector is off are dropped.
    if (g_pieces) *g_pieces = std::move(records);
}
std::vector<PieceRecord> take_debug_pieces() {
    std::lock_guard lk(g_mu);
    if (!g_pieces) return {};
    // Leaves an empty vector in place, so records are handed out once and the collector stays on
    // for the next run.
    return std::exchange(*g_pieces, {});
}

std::vector<float> to_float_samples(const std::vector<std::int16_t>& pcm) {
    std::vector<float> out;
    out.reserve(pcm.size());
    // 32767 maps to exactly 1.0, while the lowest sample, -32768, lands just below -1.0, at about
    // -1.00003. The division is done in double and narrowed afterwards.
    for (auto s : pcm) out.push_back(static_cast<float>(s / 32767.0));
    return out;
}

std::expected<std::vector<std::int16_t>, WavReadError> read_dictation_wav(const std::filesystem::path& file) {
    using K = WavReadError::Kind;
    const std::string path = file.string();
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // There is no handle to ask after a failed open; a null handle makes libsndfile describe its
    // last open error.
    if (!f) return std::unexpected(WavReadError{K::Open, sf_strerror(nullptr)});
    // Closes the file on each return below, the refusals included.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> handle(f, &sf_close);
    // libsndfile opens many containers, so a successful open does not prove a WAV file. The plain
    // and the extensible form are both accepted; other containers count as a failure to open.
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX)
        return std::unexpected(WavReadError{K::Open, "not a WAV file"});
    int bits = 0;
    bool is_float = false;
    describe_format(info.format, bits, is_float);
    // Nothing is resampled or mixed down, so each property must match exactly. A 44.1 kHz stereo
    // 24-bit file is refused with "got 44100 Hz / 2 ch / 24-bit Int".
    if (info.samplerate != 16000 || info.channels != 1 || bits != 16 || is_float) {
        std::ostringstream t;
        t << "expected 16 kHz mono 16-bit PCM WAV, got " << info.samplerate << " Hz / " << info.channels << " ch / "
          << bits << "-bit " << (is_float ? "Float" : "Int");
        return std::unexpected(WavReadError{K::Format, t.str()});
    }
    // The file is known to have one channel here, so frames and samples are the same count and
    // info.frames can size both the buffer and the read.
    std::vector<std::int16_t> pcm(static_cast<size_t>(info.frames));
    const sf_count_t got = sf_read_short(handle.get(), pcm.data(), info.frames);
    // A short count fails even when the library reports no error; otherwise the unread end of the
    // buffer would pass as silence.
    if (got != info.frames || sf_error(handle.get()) != SF_ERR_NO_ERROR)
        return std::unexpected(WavReadError{K::Read, sf_strerror(handle.get())});
    return pcm;
}

JobServices stand_in_job_services() {
    // warm_polish stays empty here, and run_headless tests for that before calling it. The empty
    // selected model makes a transcription without --model end with status 2.
    JobServices s;
    s.available_models = [] { return std::vector<managers::model::ModelInfo>{}; };
    s.is_product_model = [](std::string_view) { return false; };
    s.load_dictionary = [](const std::filesystem::path&) -> std::expected<std::vector<DictEntry>, std::string> {
        return std::unexpected(std::string("the word lists are not part of this build"));
    };
    s.install_dictionary = [](const std::vector<DictEntry>&) {};
    s.speed_test = [](platform::shell::Shell&, const CliArgs&, const std::filesystem::path&) {
        std::fputs("error: the speed test is not part of this build\n", stderr);
        return 1;
    };
    s.meeting_run = [](platform::shell::Shell&, const CliArgs&) {
        std::fputs("error: the meeting run is not part of this build\n", stderr);
        return 1;
    };
    s.selected_model = [] { return std::string(); };
    s.end_process = [](int status) {
        // The sleep gives the main loop its time to end the process first. _exit runs no exit
        // handlers and flushes no stdio buffers, hence the explicit flush.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::fflush(stderr);
        ::_exit(status);
    };
    return s;
}

int run_headless(platform::shell::Shell& shell, const CliArgs& args, managers::transcription::TranscriptionManager& tm,
                 const JobServices& svc, JobIo io) {
    auto& out = io.out;
    auto& err = io.err;
    // 1. Devices.
    if (args.list_devices) {
        auto devices = tm.list_compute_devices();
        if (!devices) {
            err << "error: compute devices could not be listed (see the log for why)\n";
            return 1;
        }
        if (devices->empty()) {
            out << "No taleverk compute devices registered.\n";
        } else {
            out << "taleverk compute devices:\n";
            // Memory is shown in whole units of 1048576 bytes: 8589934592 bytes print as 8192MB. A
            // device without an index shows "-".
            for (const auto& d : *devices)
                out << "  index=" << (d.index ? std::to_string(*d.index) : "-") << " kind=" << d.kind
                    << " name=" << (d.description.empty() ? d.name : d.description)
                    << " vram=" << d.memory_total / 1048576 << "MB\n";
        }
        flush_or_throw(out);
        // A listing on its own ends the job; with --transcribe-file it is printed first and the
        // job goes on.
        if (!args.transcribe_file) return 0;
    }
    // 2. Models.
    if (args.list_models) {
        std::string listing;
        // The listing is built in full before any of it is written, so a failure leaves no partial
        // list on standard output.
        try {
            listing = model_listing(svc.available_models(), args.json);
        } catch (const std::exception& e) {
            err << "error: failed to serialize models: " << e.what() << "\n";
            return 1;
        }
        out << listing;
        flush_or_throw(out);
        if (!args.transcribe_file) return 0;
    }
    // 3. Dictionary.
    if (args.dictionary) {
        auto entries = svc.load_dictionary(*args.dictionary);
        if (!entries) {
            err << "error: --dictionary " << entries.error() << "\n";
            return 2;
        }
        std::vector<std::string> terms;
        for (const auto& e : *entries) {
            // The prompt terms are a subset: disabled, "tekstbit", blank and repeated entries are
            // left out, in file order. Repeats are found after trimming and by exact case, so
            // "Foo", " Foo " and "foo" give "Foo" and "foo". install_dictionary still gets the
            // whole list.
            if (!e.enabled || e.kind == "tekstbit") continue;
            std::string t = trimmed(e.written);
            if (t.empty() || std::find(terms.begin(), terms.end(), t) != terms.end()) continue;
            terms.push_back(t);
        }
        err << "dictionary: " << terms.size() << " terms from " << args.dictionary->string() << "\n";
        set_prompt_terms_override(terms);
        svc.install_dictionary(*entries);
    } else if (args.no_dictionary) {
        // Reached only without --dictionary, which wins when both options are given.
        set_prompt_terms_override({});
        svc.install_dictionary({});
    }
    // 4. Punctuation partner.
    if (args.marks_model) {
        // Checked before the override is stored, so a refused id leaves none behind.
        if (!svc.is_product_model(*args.marks_model)) {
            err << "error: --marks-model " << *args.marks_model << " is not a Vokra model\n";
            return 2;
        }
        set_marks_partner_override(*args.marks_model);
        err << "marks partner: " << *args.marks_model << "\n";
    }
    // 5. Piece records.
    if (args.debug_pieces) enable_piece_collector();
    // 6, 7. Speed test and meeting run.
    if (args.speed_test) {
        if (!args.transcribe_file) {
            err << "error: --speed-test needs --transcribe-file <wav>\n";
            return 2;
        }
        return svc.speed_test(shell, args, *args.transcribe_file);
    }
    // Either input is enough. This comes before the check for a file to transcribe, so a meeting
    // run needs none.
    if (args.meeting_notes || args.meeting_text) return svc.meeting_run(shell, args);
    // 8, 9. The file.
    if (!args.transcribe_file) return 0;
    const std::string path = args.transcribe_file->string();
    // Read before the model is loaded, so a bad file ends with status 2 without the cost of a
    // load.
    auto read = read_dictation_wav(*args.transcribe_file);
    if (!read) {
        using K = WavReadError::Kind;
        const auto& e = read.error();
        if (e.kind == K::Open) err << "error: cannot open " << path << ": " << e.text << "\n";
        if (e.kind == K::Format) err << "error: " << e.text << "\n";
        if (e.kind == K::Read) err << "error: failed to read " << path << ": " << e.text << "\n";
        return 2;
    }
    const std::vector<std::int16_t>& pcm = *read;
    const std::vector<float> samples = to_float_samples(pcm);
    // The reader accepts 16000 Hz only, so the rate can be fixed here: 160000 samples are 10 s.
    const double audio_secs = static_cast<double>(samples.size()) / 16000.0;

    const std::string model = args.model ? *args.model : svc.selected_model();
    if (model.empty()) {
        err << "error: no model selected (pass --model or pick one in the app)\n";
        return 2;
    }
    const std::string device = args.device_index ? "index " + std::to_string(*args.device_index) : "settings";
    const auto load_start = platform::default_clock()->now();
    if (auto r = tm.load_model(model, args.device_index); !r) {
        err << "error: load_model('" << model << "') failed: " << r.error() << "\n";
        return 1;
    }
    const long long load_ms = elapsed_ms(load_start);
    const std::optional<std::string> backend = tm.loaded_backend();
    // The text takes the polish road only with its server up: wait for it
    // once, before the runs.
    if (svc.warm_polish)
        if (const auto warm = svc.warm_polish()) err << "dizudiv server warm: " << (*warm ? "true" : "false") << "\n";

    // An absent or zero repeat still gives one run, so `times` has at least one entry for
    // min_element below.
    const std::uint64_t runs = std::max<std::uint64_t>(args.repeat.value_or(1), 1);
    std::vector<long long> times;
    std::string raw, text;
    std::optional<std::string> polish_skipped;
    for (std::uint64_t run = 1; run <= runs; ++run) {
        // The model may have been unloaded since the last run. Reloading before `start` keeps that
        // cost out of the run's time.
        if (!tm.model_is_loaded()) {
            if (auto r = tm.load_model(model, args.device_index); !r) {
                err << "error: reload before run " << run << " failed: " << r.error() << "\n";
                return 1;
            }
        }
        const auto start = platform::default_clock()->now();
        (void)take_debug_pieces();
        // Both calls below get the same reference and samples, and each run takes a new reference.
        const auto reference = platform::default_clock()->now();
        tm.spawn_hearing(reference, samples);
        auto result = tm.transcribe(reference, samples);
        if (!result) {
            err << "error: transcribe failed: " << managers::transcription::error_text(result.error()) << "\n";
            return 1;
        }
        // Overwritten by each run: the report shows the last run's text beside the best time of
        // all runs.
        raw = result->raw_text;
        text = result->text;
        polish_skipped = result->polish_skipped;
        if (polish_skipped) err << "polish skipped: " << *polish_skipped << "\n";
        if (args.debug_pieces) {
            nlohmann::ordered_json line;
            line["pieces"] = serialize(take_debug_pieces());
            line["run"] = run;
            err << line.dump() << "\n";
        }
        times.push_back(elapsed_ms(start));
    }
    const long long best = *std::min_element(times.begin(), times.end());
    // Speed as a multiple of real time: 10 s of audio in 500 ms gives 20. A best time of 0 ms
    // gives 0.0 instead of a division by zero.
    const double rtf = best == 0 ? 0.0 : audio_secs / (static_cast<double>(best) / 1000.0);
    if (args.json) {
        json j = {{"audio_secs", number_or_null(audio_secs)},
                  {"best_ms", best},
                  {"bound_backend", backend ? json(*backend) : json(nullptr)},
                  {"load_ms", load_ms},
                  {"model", model},
                  {"polish_skipped", polish_skipped ? json(*polish_skipped) : json(nullptr)},
                  {"raw", raw},
                  {"requested_device", device},
                  {"rtf", number_or_null(rtf)},
                  {"text", text},
                  {"transcribe_ms", times}};
        // Indent -1 puts the object on one line. The replace handler substitutes U+FFFD for
        // invalid UTF-8, where the default would throw and lose a finished result.
        out << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
        out << "model=" << model << " device=" << device << " backend=" << backend.value_or("?") << " audio="
            << fixed2(audio_secs) << "s load=" << load_ms << "ms best=" << best << "ms rtf=" << fixed2(rtf) << "x\n"
            << "text: " << text << "\n";
    }
    flush_or_throw(out);
    return 0;
}

void headless_thread(platform::shell::Shell& shell, CliArgs args) {
    int status = 1;
    auto tm = shell.state().try_get<managers::transcription::TranscriptionManager>();
    auto registered = shell.state().try_get<JobServices>();
    const JobServices svc = registered ? *registered : stand_in_job_services();
    // The job's own lines share stderr with the log's records from other
    // threads: each reaches it whole.
    logging::ConsoleLines err(stderr);
    // An exception leaving a thread's function would end the process through std::terminate, so
    // all are caught here. The missing manager is thrown inside the block to be reported the same
    // way.
    try {
        if (!tm) throw std::logic_error("the transcription manager is missing");
        status = run_headless(shell, args, *tm, svc, {std::cout, err});
    } catch (...) {
        err << "error: headless transcription panicked: " << setup::panic_message(std::current_exception()) << "\n";
        status = 1;
    }
    err.flush();
    if (tm) (void)tm->unload_with_partner();
    // The C++ stream goes first because it may pass its bytes on to the C buffer, which is flushed
    // next.
    std::cout.flush();
    std::fflush(stdout);
    // The main loop ends the run (saving the stores on the way out); if it
    // does not within the bound, the job ends the process itself.
    shell.exit(status);
    if (svc.end_process) svc.end_process(status);
}

}  // namespace cli
