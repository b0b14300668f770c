/*
 * Runs the worker process that holds the speech engine and answers a supervisor's requests over
 * standard input and output. A detached thread decodes frames from standard input into a queue,
 * and the main thread takes them out one at a time, calls the engine and writes the reply, so a
 * long transcription never stops the process from noticing that its input has closed. While a live
 * stream is open, a nested loop reads the same queue until the stream ends. Standard output is
 * claimed for replies before the engine starts, and log lines go to standard error.
 */
#include "engine_supervisor/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine_supervisor/protocol.h"
#include "platform/base/channel.h"
#include "platform/base/thread.h"
#include "platform/system/environment.h"
#include "platform/system/process.h"
#include "taleverk.h"
#include "taleverk/binding.h"
#include "taleverk/logging.h"
#include "utils/text.h"

namespace engine_supervisor::worker {
namespace {

using namespace protocol;
namespace log = platform::log;

constexpr std::string_view kTarget = "orvik_app_lib::engine_supervisor::worker";

// One decoded frame. The samples travel beside the request, and only Run and Feed read them; the
// other handlers ignore the buffer.
struct IncomingRequest {
    Request request;
    std::vector<float> samples;
};

// ---- the log sink ------------------------------------------------------------------

std::mutex g_stderr_mu;

// Formats outside the lock and writes the whole text under it, so that lines logged by the reader
// thread and the main thread do not mix.
void worker_sink(log::Level level, std::string_view target, std::string_view text) {
    if (!log::enabled(level)) return;
    const std::string lines = log_lines(level, target, text);
    std::lock_guard lk(g_stderr_mu);
    // A failed write is ignored: the log must not end the worker.
    (void)platform::system::write_all(2, lines.data(), lines.size());
}

// Ends the process without destructors or exit handlers. The reader thread calls this while the
// main thread may be deep in an engine call, so tearing down shared objects here would pull them
// from under it.
[[noreturn]] void worker_exit(int status) {
    std::fflush(stderr);
    ::_exit(status);
}

// ---- the reader thread -------------------------------------------------------------

void read_requests(platform::Sender<IncomingRequest> queue) {
    FrameReader reader(0);
    auto fail = [](const std::string& error) {
        log::error(kTarget, "Protocol read failed: {}", error);
        worker_exit(1);
    };
    for (;;) {
        auto json = reader.read_json_section();
        if (!json) fail(json.error());
        // End of input between two frames is the normal way to stop. The process ends at once with
        // status 0, even in the middle of a run, and requests still queued are dropped.
        if (!*json) worker_exit(0);
        auto request = decode_request(**json);
        if (!request) fail(request.error());
        // The audio section is read after each request, whatever its kind. Skipping it for
        // requests without audio would leave the reader out of step with the frames.
        auto pcm = reader.read_pcm_section();
        if (!pcm) fail(pcm.error());
        if (!queue.send(IncomingRequest{std::move(*request), std::move(*pcm)})) worker_exit(1);
    }
}

// ---- request handling --------------------------------------------------------------

struct LoadedModel {
    taleverk::Session session;
    LoadedInfo info;
};

// Tells the main loop whether to go on. A request the engine refused is still Continue, because
// the error was delivered as a reply; the other two values end the process.
enum class Outcome { Continue, WriteFailed, ReaderGone };

// Serves requests on the main thread and holds at most one loaded model. It needs no lock, since
// the reader thread touches nothing but the queue.
class Server {
public:
    Server(int protocol_fd, platform::Receiver<IncomingRequest>& queue, std::optional<std::string> backend_error)
        : fd_(protocol_fd), queue_(queue), backend_error_(std::move(backend_error)) {}

    Outcome handle(IncomingRequest& in) {
        return std::visit([&](auto& r) { return serve(r, in.samples); }, in.request);
    }

    void free_model() { loaded_.reset(); }

private:
    // Returns false when the reply could not be written, after which the worker has no use and
    // must stop. The flag changes only the log text.
    bool answer(const Response& r, bool in_stream = false) {
        auto st = write_response(fd_, r);
        if (st) return true;
        if (in_stream) log::error(kTarget, "Protocol write failed during stream: {}", st.error());
        else log::error(kTarget, "Protocol write failed: {}", st.error());
        return false;
    }
    Outcome reply(const Response& r) { return answer(r) ? Outcome::Continue : Outcome::WriteFailed; }
    Outcome error(std::string text) { return reply(response::Error{std::move(text)}); }

    Outcome serve(const request::Hello& h, std::vector<float>&) {
        // A failed backend start is kept and reported here, so the supervisor gets the reason as a
        // reply instead of just seeing the process die.
        if (backend_error_) return error(*backend_error_);
        if (!h.list_devices) return reply(response::Hello{});
        std::vector<DeviceInfo> devices;
        for (const auto& d : taleverk::devices()) devices.push_back(DeviceInfo::from_device(d));
        return reply(response::Hello{std::move(devices)});
    }

    Outcome serve(const request::Load& load, std::vector<float>&) {
        // The old model goes first, so that two are not held in memory together. A load that fails
        // therefore leaves no model, and a following Run answers "no model loaded".
        loaded_.reset();
        std::optional<taleverk::Device> device;
        if (load.device.kind == DeviceChoice::Kind::Key) {
            for (auto& d : taleverk::devices()) {
                // Keys match GPUs only. A key that matches nothing leaves the device empty and the
                // load goes on with automatic selection, while an unknown index below is an error.
                const bool gpu = d.device_type == DeviceType::Gpu || d.device_type == DeviceType::Igpu;
                if (gpu && DeviceInfo::from_device(d).key == load.device.key) {
                    device = std::move(d);
                    break;
                }
            }
            if (!device)
                log::warn(kTarget,
                          "Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
                          load.device.key);
        } else if (load.device.kind == DeviceChoice::Kind::Index) {
            for (auto& d : taleverk::devices()) {
                if (d.index == load.device.index) {
                    device = std::move(d);
                    break;
                }
            }
            if (!device)
                return error("No compute device with index " + std::to_string(load.device.index) +
                             " (see --list-devices)");
            if (device->device_type == DeviceType::Accel || device->device_type == DeviceType::Unknown)
                return error("Device index " + std::to_string(load.device.index) + " (" + device->backend +
                             ") cannot host a model");
        }
        auto model = taleverk::Model::load(load.path, {device, load.backend});
        if (!model) return error(std::string(kModelLoadFailed) + model.error().to_string());
        taleverk::SessionOptions options;
        options.n_threads = engine_threads_from_env(platform::system::process_environment().get("SORVI_ENGINE_THREADS"));
        auto session = taleverk::Session::create(*model, options);
        if (!session) return error(std::string(kSessionFailed) + session.error().to_string());

        LoadedInfo info;
        info.arch = model->arch();
        info.variant = model->variant();
        info.backend = model->backend();
        std::optional<DeviceInfo> dev;
        if (auto d = model->device()) dev = DeviceInfo::from_device(*d);
        if (dev) {
            info.device = dev->description.empty() ? dev->name : dev->description;
            info.on_gpu = dev->device_type == DeviceType::Gpu || dev->device_type == DeviceType::Igpu;
        } else {
            info.device = "unknown";
            // Without a device the backend's name decides: "CPU" is lowered to "cpu" and counts as
            // not on the GPU, an empty name likewise, and any other name counts as GPU.
            std::string lower = info.backend;
            for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            info.on_gpu = !lower.empty() && lower != "cpu";
        }
        auto caps = model->capabilities();
        if (!caps) return error("Failed to read model capabilities: " + caps.error().to_string());
        info.capabilities = std::move(*caps);
        info.supports_initial_prompt = model->supports(0);
        info.supports_long_form = model->supports(2);
        info.supports_vocabulary = model->supports(7);
        // Stored only once everything above has succeeded, so a failure on the way leaves no
        // half-loaded model. The info is copied here because the reply on the next line moves it
        // away.
        loaded_.emplace(LoadedModel{std::move(*session), info});
        return reply(response::Loaded{std::move(info)});
    }

    Outcome serve(const request::Run& run, std::vector<float>& samples) {
        if (!loaded_) return error("no model loaded");
        auto t = loaded_->session.run(samples, run.options);
        if (t) return reply(response::Transcript{std::move(*t)});
        // A run that stopped early keeps what was said.
        if (t.error().partial) return reply(response::Partial{t.error().to_string(), std::move(*t.error().partial)});
        return error(t.error().to_string());
    }

    Outcome serve(const request::StreamBegin& begin, std::vector<float>&) {
        if (!loaded_) return error("no model loaded");
        auto guard = loaded_->session.stream_begin(begin.run, begin.stream);
        if (!guard) return error(guard.error().to_string());
        if (!write_response(fd_, response::Ok{})) return Outcome::WriteFailed;
        return stream(*guard);
    }

    // Takes over the queue until the stream ends. As Load is refused in here, the session the
    // guard works on cannot be replaced while the guard lives.
    Outcome stream(taleverk::StreamGuard& guard) {
        constexpr std::string_view kActive = "a stream is active; finalize or reset it first";
        for (;;) {
            auto in = queue_.recv();
            if (!in) {
                guard.release();
                return Outcome::ReaderGone;
            }
            std::optional<Response> r;
            bool ends = false;
            if (std::holds_alternative<request::Feed>(in->request)) {
                auto u = guard.feed(in->samples);
                if (!u) {
                    // A failed feed is answered but does not end the stream; it stays open until a
                    // Finalize or StreamReset arrives.
                    r = response::Error{u.error().to_string()};
                } else {
                    std::optional<StreamText> text;
                    // The text is fetched only when the update changed it. A reply without text
                    // means that the last one sent still holds.
                    if (u->committed_changed || u->tentative_changed) text = loaded_->session.stream_text();
                    r = response::Fed{*u, std::move(text)};
                }
            } else if (const auto* f = std::get_if<request::Finalize>(&in->request)) {
                auto done = guard.finalize(f->want_language);
                if (done) r = response::Finalized{done->update, std::move(done->text), std::move(done->language)};
                else r = response::Error{done.error().to_string()};
                // The stream is over even if finalizing failed, and the main loop takes the next
                // request.
                ends = true;
            } else if (std::holds_alternative<request::StreamReset>(in->request)) {
                guard.release();
                r = response::Ok{};
                ends = true;
            } else {
                r = response::Error{std::string(kActive)};
            }
            if (!answer(*r, true)) {
                guard.release();
                return Outcome::WriteFailed;
            }
            if (ends) return Outcome::Continue;
        }
    }

    // Reached only outside a stream, as the stream loop consumes these three itself. They still
    // get an answer, which keeps replies paired with requests.
    Outcome serve(const request::Feed&, std::vector<float>&) { return error("no active stream"); }
    Outcome serve(const request::Finalize&, std::vector<float>&) { return error("no active stream"); }
    Outcome serve(const request::StreamReset&, std::vector<float>&) { return error("no active stream"); }

    int fd_;
    platform::Receiver<IncomingRequest>& queue_;
    std::optional<std::string> backend_error_;
    std::optional<LoadedModel> loaded_;
};

}  // namespace

// An empty result means logging is off, not that parsing failed. Case is ignored, so "WARN" gives
// warn; an unset, unknown or non-UTF-8 value gives info.
std::optional<log::Level> level_from_env(const std::optional<std::string>& value) {
    if (value && utils::is_valid_utf8(*value)) {
        std::string v = *value;
        for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (v == "off") return std::nullopt;
        if (v == "error") return log::Level::error;
        if (v == "warn") return log::Level::warn;
        if (v == "debug") return log::Level::debug;
        if (v == "trace") return log::Level::trace;
    }
    return log::Level::info;
}

// Puts the head before every line, so that each can be read on its own. "a\r\nb" becomes two
// lines, "a" and "b"; a final newline adds no empty line, and empty text gives nothing. A carriage
// return is dropped only when a newline follows it.
std::string log_lines(log::Level level, std::string_view target, std::string_view text) {
    std::string out;
    const std::string head = "\x01" + std::string(log::level_name(level)) + "\t" + std::string(target) + "\t";
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out += head;
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Returns 0 for anything that is not a whole number from 1 to INT32_MAX. "+4" gives 4, while "-3",
// "0", "4x" and " 4" give 0. "3000000000" parses but is above the limit, and a number too long for
// 64 bits fails in from_chars; both give 0.
unsigned engine_threads_from_env(const std::optional<std::string>& value) {
    if (!value || value->empty()) return 0;
    std::string_view v = *value;
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a plus. A lone sign or a
    // second one is caught by the digit check below.
    if (v.front() == '+' || v.front() == '-') {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::int64_t n = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc() || n > INT32_MAX || negative || n < 1) return 0;
    return static_cast<unsigned>(n);
}

int run(std::span<const std::string> args) {
    // Either signal would end the process by default.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    // A supervisor that went away must not kill us silently mid-write.
    platform::system::ignore_sigpipe();

    // Standard output is the protocol's alone: anything else printing to it
    // lands on standard error.
    const int protocol_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    // The copy gets a number of 3 or higher, clear of the standard streams, and is closed on exec
    // so that a child process cannot hold the reply pipe open.
    if (protocol_fd < 0 || ::dup2(2, 1) < 0) {
        const std::string msg = std::string("transcribe worker: failed to claim stdout: ") + std::strerror(errno) + "\n";
        (void)platform::system::write_all(2, msg.data(), msg.size());
        return 2;
    }

    const auto level = level_from_env(platform::system::process_environment().get("ORVIK_TRANSCRIBE_WORKER_LOG"));
    log::set_max_level(level);
    log::set_sink(worker_sink);

    auto [tx, rx] = platform::make_channel<IncomingRequest>();
    try {
        // Started before the backends, so that a closed input ends the process even while they are
        // still starting. It is detached because it blocks on standard input and joining it could
        // wait forever.
        platform::spawn_named("transcribe-worker-in", [tx = std::move(tx)]() mutable { read_requests(std::move(tx)); })
            .detach();
    } catch (const std::system_error& e) {
        log::error(kTarget, "Failed to start the request reader: {}", e.what());
        ::close(protocol_fd);
        return 2;
    }

    // Set before the backends start, so that their start-up messages reach the log too.
    taleverk_log_set(&taleverk::logging::log_callback, nullptr);
    bool cpu_only = false;
    for (const auto& a : args) cpu_only = cpu_only || a == "--cpu-only";
    taleverk_status st;
    if (cpu_only) {
        taleverk_backend_init_params params;
        taleverk_backend_init_params_init(&params);
        params.backend_dir = nullptr;
        params.allowed_backends = TALEVERK_ALLOW_CPU;
        st = taleverk_init_backends_ex(&params);
    } else {
        st = taleverk_init_backends_default();
    }
    std::optional<std::string> backend_error;
    if (st != 0)
        backend_error = std::string(kBackendsFailed) +
                        taleverk::Error::from_status(st, cpu_only ? "init_backends_with" : "init_backends_default")
                            .to_string();
    if (level && (*level == log::Level::debug || *level == log::Level::trace))
        log::debug(kTarget, "taleverk allowed backends: {:#x}", taleverk_allowed_backends());

    Server server(protocol_fd, rx, std::move(backend_error));
    while (auto in = rx.recv()) {
        const Outcome o = server.handle(*in);
        if (o == Outcome::WriteFailed) {
            // The model is released while the protocol descriptor is still open, so its teardown
            // is finished before the pipe closes.
            server.free_model();
            ::close(protocol_fd);
            return 1;
        }
        if (o == Outcome::ReaderGone) break;
    }
    server.free_model();
    ::close(protocol_fd);
    return 0;
}

}  // namespace engine_supervisor::worker
