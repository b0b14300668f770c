/*
 * Plays a supervisor's worker process, either through the engine's own worker loop or by following
 * a script. The scripted worker loads its rules once, then for each request reads a JSON and a PCM
 * section, journals it, looks up the first fitting rule and runs its actions. Responses go to
 * descriptor 1 and log text to descriptor 2. Requests are counted by reading the journal back, and
 * the workers of a test may share that file, so a request has to be noted before its rule is
 * looked up.
 */
#include "test_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "engine_supervisor/protocol.h"
#include "engine_supervisor/worker.h"
#include "fake_backends.h"
#include "platform/base/private_file.h"
#include "platform/system/process.h"
#include "stream_arch.h"
#include "test_arch.h"

namespace test_worker {
namespace {

using namespace engine_supervisor::protocol;

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

int real_worker(std::span<const std::string> args) {
    // Static, so both objects live until the process exits, and created before run, which needs
    // the architectures.
    static tvk::fixtures::ScopedTestArch test_arch;
    static tvk::fixtures::ScopedStreamArch stream_arch;
    // Any other value leaves the backends as they are. The fakes have to be installed before run
    // starts.
    if (env("VOKRA_TEST_WORKER_DEVICES") == "gpu") {
        tvk::fixtures::FakeDeviceDesc gpu;
        gpu.name = "Fake GPU";
        gpu.registry = "Vulkan";
        gpu.type = GGML_BACKEND_DEVICE_TYPE_GPU;
        gpu.description = "fake graphics";
        // The ull suffix matters: 8 << 30 is 8589934592, too large for a 32-bit int.
        gpu.memory_total = 8ull << 30;
        tvk::fixtures::FakeDeviceDesc npu;
        npu.name = "Fake NPU";
        npu.registry = "BLAS";
        npu.type = GGML_BACKEND_DEVICE_TYPE_ACCEL;
        npu.description = "fake accelerator";
        tvk::fixtures::FakeBackends f;
        f.builtin = {{"vulkan", {gpu}}, {"blas", {npu}}, {"cpu", {tvk::fixtures::fake_cpu()}}};
        tvk::fixtures::install_fake_backends(f);
    }
    return engine_supervisor::worker::run(args);
}

// ---- the scripted worker ----------------------------------------------------------

struct Rule {
    // What the rule is for, with the @ and # parts already cut off.
    std::string when;
    std::optional<bool> cpu;  // @cpu / @gpu
    int nth = 0;              // #n, 0 for every one
    // Action words and their arguments in one flat list: "sleep 50 crash" is kept as three
    // entries, and act takes the 50 as the argument of sleep.
    std::vector<std::string> actions;
    std::string rest;  // the text after error / partial
};

// Turns each line into a rule, in file order because match takes the first that fits. For
// "hello@cpu#2 error no model" nth becomes 2, cpu true, when "hello", actions holds just "error"
// and rest is "no model". A file that can't be opened gives no rules, so every request then gets
// the usual answer.
std::vector<Rule> read_script(const std::string& path) {
    std::vector<Rule> rules;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string when;
        // Blank lines make no rule.
        if (!(words >> when)) continue;
        Rule r;
        // The # part is cut off first, together with all that follows it, so it has to be written
        // after the @ part.
        if (auto hash = when.find('#'); hash != std::string::npos) {
            r.nth = std::stoi(when.substr(hash + 1));
            when.erase(hash);
        }
        if (auto at = when.find('@'); at != std::string::npos) {
            r.cpu = when.substr(at + 1) == "cpu";
            when.erase(at);
        }
        r.when = when;
        std::string w;
        while (words >> w) {
            r.actions.push_back(w);
            // These two take the remaining line as their text, spaces included, so no further
            // action can follow them. Only the one separating space is dropped.
            if (w == "error" || w == "partial") {
                std::getline(words, r.rest);
                if (!r.rest.empty() && r.rest.front() == ' ') r.rest.erase(0, 1);
                break;
            }
        }
        rules.push_back(std::move(r));
    }
    return rules;
}

class FakeWorker {
public:
    explicit FakeWorker(bool cpu_only)
        : cpu_only_(cpu_only), rules_(read_script(env("VOKRA_FAKE_WORKER_SCRIPT"))),
          journal_(env("VOKRA_FAKE_WORKER_JOURNAL")), requests_(env("VOKRA_FAKE_WORKER_REQUESTS")) {}

    int serve() {
        // Noted before the start rule runs, so a worker scripted to crash at once still shows up
        // in the journal.
        note("start " + std::to_string(::getpid()) + (cpu_only_ ? " cpu " : " gpu ") +
             env("ORVIK_TRANSCRIBE_WORKER_LOG"));
        // Start and eof are looked up with the number 0, so only rules without #n fit them. The
        // nullopt means that no usual answer follows the actions.
        if (const Rule* r = match("start", 0)) act(*r, std::nullopt);
        FrameReader reader(0);
        for (;;) {
            auto json = reader.read_json_section();
            // An empty optional is the end of input and gives exit status 0; a read error gives 1.
            // The eof rule runs in both cases.
            if (!json || !*json) {
                if (const Rule* r = match("eof", 0)) act(*r, std::nullopt);
                return json ? 0 : 1;
            }
            auto request = decode_request(**json);
            if (!request) return 1;
            // Read for every request, also those without audio, since the next JSON section begins
            // only after it.
            auto pcm = reader.read_pcm_section();
            if (!pcm) return 1;
            // Indexed by the variant's index, so the names must stay in the order of Request's
            // alternatives.
            static constexpr const char* names[] = {"hello", "load", "run", "stream_begin", "feed", "finalize",
                                                    "stream_reset"};
            const std::string kind = names[request->index()];
            note(kind + " " + std::to_string(::getpid()) + (cpu_only_ ? " cpu " : " gpu ") +
                 std::to_string(pcm->size()));
            append(requests_, **json);
            // The request is already in the journal here, so the first load is counted as 1 and
            // fits load#1.
            const Rule* r = match(kind, count(kind));
            // Without a fitting rule an empty one is run, which goes straight to the usual answer.
            act(r != nullptr ? *r : Rule{}, std::make_pair(*request, pcm->size()));
        }
    }

private:
    void note(const std::string& line) { append(journal_, line); }
    // O_APPEND puts each write at the end of the file, so worker processes sharing a journal don't
    // overwrite each other's lines. Opening and writing anew each time leaves nothing buffered for
    // a later _exit to lose. An empty name turns the file off.
    static void append(const std::string& file, const std::string& line) {
        if (file.empty()) return;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string l = line + "\n";
        (void)platform::system::write_all(fd, l.data(), l.size());
        ::close(fd);
    }
    // Counts over all workers that wrote to this journal: if one worker got a load and died, the
    // first load of its successor counts as 2. Without a journal the count is 0, and rules with #n
    // never fit.
    int count(const std::string& kind) {
        std::ifstream in(journal_);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.starts_with(kind + " ");
        return n;
    }
    // A plain "load" line placed above "load#2" hides it, so the narrower rule has to come first.
    // The pointer stays valid because rules_ isn't changed after construction.
    const Rule* match(const std::string& when, int nth) const {
        for (const Rule& r : rules_)
            if (r.when == when && (!r.cpu || *r.cpu == cpu_only_) && (r.nth == 0 || r.nth == nth)) return &r;
        return nullptr;
    }
    static void err(const std::string& s) { (void)platform::system::write_all(2, s.data(), s.size()); }
    // pause returns after a handled signal, hence the loop.
    [[noreturn]] static void hang() {
        for (;;) ::pause();
    }

    // Runs the actions until one replies, exits or hangs; words after that are not reached. The
    // word "ok" has no branch of its own: it is passed over, and the usual answer follows at the
    // end. For start and eof req is empty, so the function may return without sending anything.
    void act(const Rule& r, std::optional<std::pair<Request, std::size_t>> req) {
        for (std::size_t i = 0; i < r.actions.size(); ++i) {
            const std::string& a = r.actions[i];
            // Moves i past the argument so that it isn't run as an action. At the end of the line
            // it gives an empty string, on which std::stoi throws, so the numeric actions need
            // their number.
            auto arg = [&] { return i + 1 < r.actions.size() ? r.actions[++i] : std::string(); };
            if (a == "native") err(arg() + "\n");
            else if (a == "crlf") err(arg() + "\r\n");
            else if (a == "halflog") err("\x01WARN\t" + arg() + "\n");
            else if (a == "log") {
                // Taken in a statement of its own because the order of two arg() calls within one
                // + expression isn't fixed.
                const std::string level = arg();
                err("\x01" + level + "\tfake::worker\t" + arg() + "\n");
            } else if (a == "lines") {
                const int n = std::stoi(arg());
                for (int k = 1; k <= n; ++k) err("line " + std::to_string(k) + "\n");
            } else if (a == "blob") {
                err(std::string(std::stoul(arg()), 'x'));
            } else if (a == "sleep") {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg())));
            } else if (a == "crash") {
                err("fake worker: crashed\n");
                ::_exit(2);
            } else if (a == "exit") {
                ::_exit(std::stoi(arg()));
            } else if (a == "hang") {
                hang();
            } else if (a == "garbage") {
                // The explicit length 4 keeps the zero bytes, at which a plain literal would end.
                const std::string bad = std::string("\x03\x00\x00\x00", 4) + "xyz" + std::string("\x06\x00\x00\x00", 4) + "abcdef";
                (void)platform::system::write_all(1, bad.data(), bad.size());
                // Staying alive keeps the pipe open, so the reader has to deal with the bad bytes
                // themselves and not with an end of input.
                hang();
            } else if (a == "badpcm") {
                const std::string bad = std::string("\x04\x00\x00\x00", 4) + "\"Ok\"" +
                                        std::string("\x06\x00\x00\x00", 4) + "abcdef";
                (void)platform::system::write_all(1, bad.data(), bad.size());
                hang();
            } else if (a == "error") {
                return send(response::Error{r.rest});
            } else if (a == "partial") {
                taleverk::Transcript t;
                t.text = "what was said";
                return send(response::Partial{r.rest, t});
            } else if (a == "reply") {
                // Any word but Ok and Hello gives an empty transcript.
                const std::string v = arg();
                if (v == "Ok") return send(response::Ok{});
                if (v == "Hello") return send(response::Hello{});
                return send(response::Transcript{});
            } else if (a == "devices_renamed" || a == "devices_more") {
                // Built from the usual list, so the answer differs from an ordinary hello only in
                // the names or in the one added device.
                auto devices = default_devices();
                if (a == "devices_renamed")
                    for (auto& d : devices) d.name += " (renamed)";
                else
                    devices.push_back(device("Fake NPU", "accel", DeviceType::Accel, 2));
                return send(response::Hello{devices});
            }
        }
        if (req) send(usual_answer(req->first, req->second));
    }

    static DeviceInfo device(const std::string& name, const std::string& kind, DeviceType type, std::uint64_t index) {
        taleverk::Device d;
        d.name = name;
        d.description = name + " description";
        d.backend = kind;
        d.device_type = type;
        d.memory_total = 1ull << 30;
        d.index = index;
        return DeviceInfo::from_device(d);
    }
    // A worker started with --cpu-only lists no GPU, in line with the backend it reports on load.
    std::vector<DeviceInfo> default_devices() const {
        std::vector<DeviceInfo> out{device("Fake CPU", "cpu", DeviceType::Cpu, 0)};
        if (!cpu_only_) out.push_back(device("Fake GPU", "vulkan", DeviceType::Gpu, 1));
        return out;
    }

    // Besides building the answer this keeps the stream clock: feed advances received_ms_, while
    // finalize, stream_begin and stream_reset put it back to 0.
    Response usual_answer(const Request& request, std::size_t samples) {
        if (const auto* h = std::get_if<request::Hello>(&request))
            return response::Hello{h->list_devices ? std::optional(default_devices()) : std::nullopt};
        if (std::holds_alternative<request::Load>(request)) {
            LoadedInfo info;
            info.arch = "whisper";
            info.variant = "fake";
            info.backend = cpu_only_ ? "CPU" : "Vulkan";
            info.device = cpu_only_ ? "Fake CPU" : "Fake GPU";
            info.on_gpu = !cpu_only_;
            info.capabilities.native_sample_rate = 16000;
            info.capabilities.languages = {"no", "en"};
            info.capabilities.supports_streaming = true;
            return response::Loaded{info};
        }
        if (std::holds_alternative<request::Run>(request)) {
            taleverk::Transcript t;
            t.text = "fake transcript of " + std::to_string(samples) + " samples";
            t.language = "no";
            return response::Transcript{t};
        }
        if (std::holds_alternative<request::Feed>(request)) {
            // At 16000 samples a second, 16 make a millisecond: 1600 samples add 100. The division
            // drops a remainder in each feed.
            received_ms_ += static_cast<std::int64_t>(samples / 16);
            StreamUpdate u;
            u.result_changed = true;
            u.input_received_ms = received_ms_;
            // Half counts as committed, so after 100 ms received 50 are committed, and the two
            // differ until finalize makes them equal.
            u.audio_committed_ms = received_ms_ / 2;
            u.committed_changed = true;
            return response::Fed{u, StreamText{"fed " + std::to_string(received_ms_), "", ""}};
        }
        if (const auto* f = std::get_if<request::Finalize>(&request)) {
            StreamUpdate u;
            u.is_final = true;
            u.input_received_ms = u.audio_committed_ms = received_ms_;
            const std::string text = "final " + std::to_string(received_ms_);
            // Cleared only after the update and the text have used it, so the next stream starts
            // from 0.
            received_ms_ = 0;
            return response::Finalized{u, StreamText{text, text, ""},
                                       f->want_language ? std::optional<std::string>("no") : std::nullopt};
        }
        // Reached by stream_begin and stream_reset.
        received_ms_ = 0;
        return response::Ok{};
    }

    void send(const Response& r) {
        // Without a way to answer there is nothing left to do, so the process ends.
        if (!write_response(1, r)) ::_exit(1);
    }

    bool cpu_only_;
    std::vector<Rule> rules_;
    std::string journal_;
    std::string requests_;  // every request's JSON section, a line each
    std::int64_t received_ms_ = 0;
};

}  // namespace

int serve(std::span<const std::string> args) {
    // Only the exact word "fake" picks the scripted worker; any other value runs the real one.
    if (env("VOKRA_TEST_WORKER") == "fake") {
        bool cpu_only = false;
        // The flag may stand anywhere among the arguments.
        for (const auto& a : args) cpu_only = cpu_only || a == "--cpu-only";
        return FakeWorker(cpu_only).serve();
    }
    return real_worker(args);
}

}  // namespace test_worker
