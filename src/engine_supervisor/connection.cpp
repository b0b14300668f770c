/*
 * Starts a worker as a child process with three pipes and exchanges frames with it under time
 * limits. A request goes through a channel to the writer thread and into the child's input; a
 * reply comes from the child's output through the reader thread and a second channel to
 * recv_timeout. A third thread gathers the error stream into a shared tail, which exit_error and
 * the timeout path quote. The threads are detached and end when their pipe or channel closes, so a
 * closed reply channel is how a dead worker is noticed. spawn must succeed before a model is
 * loaded, and shutdown reaps the child.
 */
#include "engine_supervisor/connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "utils/text.h"

namespace engine_supervisor {
namespace {

namespace log = platform::log;
using namespace std::chrono;
constexpr std::string_view kTarget = "orvik_app_lib::engine_supervisor::supervisor";
// Lines relayed from the worker's error stream are logged under this target, the supervisor's own
// messages under kTarget.
constexpr std::string_view kWorkerTarget = "transcribe_worker";

std::mutex g_limits_mu;
TimeLimits g_limits;

std::mutex g_identity_mu;
// Set by the first attempt even if it fails, so an empty g_identity can mean both "not tried yet"
// and "tried without success".
bool g_identity_recorded = false;
std::optional<ExecutableIdentity> g_identity;

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

std::string os_text(const std::error_code& e) { return e.message() + " (os error " + std::to_string(e.value()) + ")"; }

}  // namespace

// Returns a copy taken under the lock, so a caller that needs several limits should call once and
// keep the result, as exit_error does.
TimeLimits time_limits() {
    std::lock_guard lk(g_limits_mu);
    return g_limits;
}

void set_time_limits_for_testing(const TimeLimits& limits) {
    std::lock_guard lk(g_limits_mu);
    g_limits = limits;
}

std::string short_duration(nanoseconds d) {
    // A negative duration is shown as "0ns"; the clamp must come before the cast, which would turn
    // it into a huge number.
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    struct Unit {
        std::uint64_t per;
        const char* name;
        int decimals;
    };
    const Unit unit = ns >= 1'000'000'000 ? Unit{1'000'000'000, "s", 9}
                      : ns >= 1'000'000   ? Unit{1'000'000, "ms", 6}
                      : ns >= 1'000       ? Unit{1'000, "\xC2\xB5s", 3}
                                          : Unit{1, "ns", 0};
    std::string out = std::to_string(ns / unit.per);
    std::string frac = std::to_string(ns % unit.per);
    if (unit.decimals > 0) {
        // The remainder lost its leading zeros in to_string and needs them back before the
        // trailing ones go. 1,050,000,000 ns gives "1" and "50000000", padded to "050000000",
        // trimmed to "05", hence "1.05s". The remainder is smaller than unit.per, so it never has
        // more digits than unit.decimals and the subtraction cannot wrap.
        frac.insert(0, static_cast<std::size_t>(unit.decimals) - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        // For a whole number of units the trimming empties frac and no point is written: 60
        // seconds gives "60s".
        if (!frac.empty()) out += "." + frac;
    }
    return out + unit.name;
}

std::string WorkerError::to_string() const {
    switch (kind) {
        case Kind::Spawn: return "failed to start transcription worker: " + text;
        case Kind::Worker: return text;
        case Kind::Crashed: return "transcription worker crashed (" + text + ")";
        case Kind::Timeout: return "transcription worker did not respond within " + short_duration(limit);
        case Kind::Cancelled: return "cancelled";
    }
    return text;
}

// Only a Worker error carries text the worker itself sent. The part after the first matching head
// is handed to kind_of_display, so the heads must stay exactly as the worker writes them.
taleverk::ErrorKind WorkerError::engine_kind() const {
    if (kind != Kind::Worker) return taleverk::ErrorKind::Other;
    for (std::string_view head : {protocol::kModelLoadFailed, protocol::kSessionFailed, protocol::kBackendsFailed})
        if (text.starts_with(head)) return taleverk::kind_of_display(std::string_view(text).substr(head.size()));
    return taleverk::ErrorKind::Other;
}

// ---- the executable's identity -------------------------------------------------

void record_executable_identity() {
    std::lock_guard lk(g_identity_mu);
    if (g_identity_recorded) return;
    // Set before the lookup, so a failure is final. A later retry could record a file that has
    // already replaced the one now running.
    g_identity_recorded = true;
    auto path = platform::system::current_executable();
    if (!path) {
        if (log::enabled(log::Level::warn))
            log::warn(kTarget, "Could not identify Orvik's executable: {}", os_text(path.error()));
        return;
    }
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) {
        if (log::enabled(log::Level::warn))
            log::warn(kTarget, "Could not identify Orvik's executable: {}", os_text({errno, std::system_category()}));
        return;
    }
    // Reached only when both lookups succeed. Otherwise g_identity stays empty and spawn leaves
    // out its comparison.
    g_identity = ExecutableIdentity{*path, st.st_dev, st.st_ino};
}

std::optional<ExecutableIdentity> executable_identity() {
    std::lock_guard lk(g_identity_mu);
    return g_identity;
}

// Marks the identity as recorded, so a later record_executable_identity() does not overwrite the
// test's value. Passing nullopt turns the comparison in spawn off.
void set_executable_identity_for_testing(std::optional<ExecutableIdentity> identity) {
    std::lock_guard lk(g_identity_mu);
    g_identity_recorded = true;
    g_identity = std::move(identity);
}

// ---- shared state ----------------------------------------------------------------

void SupervisorState::mark_gpu_unavailable(const std::string& reason) {
    // exchange returns the previous value, so of several threads setting the mark at once exactly
    // one sees false and logs.
    if (!gpu_unavailable.exchange(true) && log::enabled(log::Level::warn))
        log::warn(kTarget, "Transcription GPU marked unavailable: {}", reason);
}

void SupervisorState::clear_gpu_unavailable(const std::string& reason) {
    if (gpu_unavailable.exchange(false) && log::enabled(log::Level::info))
        log::info(kTarget, "Transcription GPU no longer marked unavailable: {}", reason);
}

void SupervisorState::store_devices(std::vector<DeviceInfo> list) {
    std::lock_guard lk(devices_mu);
    // The first list is stored without a log line, since there is nothing to compare it with.
    if (devices) {
        // A difference in length ends the comparison before the loop starts, which keeps the loop
        // from indexing past the end of a shorter old list. Entries are compared by position, so
        // the same devices in another order count as changed, while a changed name alone does not.
        bool differ = devices->size() != list.size();
        for (std::size_t i = 0; !differ && i < list.size(); ++i)
            differ = (*devices)[i].key != list[i].key || (*devices)[i].index != list[i].index;
        if (differ && log::enabled(log::Level::info)) {
            std::vector<std::string> shown;
            for (const auto& d : list) shown.push_back(d.name + " (" + d.kind + ")");
            log::info(kTarget, "taleverk compute devices changed: [{}]", join(shown, ", "));
        }
    }
    devices = std::move(list);
}

// ---- the handle and the error-stream tail -------------------------------------------------

WorkerHandle::WorkerHandle(std::unique_ptr<platform::system::Child> child, platform::Sender<std::string> frames)
    : pid_(child->pid()), frames_(std::move(frames)), child_(std::move(child)) {}

bool WorkerHandle::send_frame(std::string frame) {
    std::lock_guard lk(frames_mu_);
    return frames_ && frames_->send(std::move(frame));
}

void WorkerHandle::close_frames() {
    // Declared before the lock so that it is destroyed after it: the sender is dropped once
    // frames_mu_ is free again. A second call finds the slot empty and does nothing.
    std::optional<platform::Sender<std::string>> gone;
    std::lock_guard lk(frames_mu_);
    gone.swap(frames_);
}

void WorkerHandle::kill() { child_->kill(SIGKILL); }

void StderrTail::push(std::string line) {
    std::lock_guard lk(mu_);
    // Structured records take up places too, so after 64 of them in a row native() returns nothing
    // even if plain lines came earlier.
    if (lines_.size() == kLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::native() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // The byte 0x01 at the start marks a structured record, the same mark collect_line looks for.
    // Records are already in the log at their own level, so only the other lines are quoted in
    // crash and timeout reports.
    for (const auto& l : lines_)
        if (!l.starts_with('\x01')) out.push_back(l);
    return out;
}

// ---- the pipe threads -------------------------------------------------------------

namespace {

void writer_thread(platform::system::Fd input, platform::Receiver<std::string> frames) {
    // Ends when recv() yields no frame, which is how close_frames() stops this thread, or when a
    // write fails, as it does once the worker is gone.
    while (auto frame = frames.recv()) {
        if (!platform::system::write_all(input.get(), frame->data(), frame->size())) break;
    }
    // Later frames are refused; the worker sees the end of its input.
    frames.close();
}

// Turns the worker's output into replies until it ends or breaks the protocol. Returning destroys
// the sender, which closes the reply channel; recv_timeout then gets no reply without having timed
// out and goes to exit_error().
void reader_thread(platform::system::Fd output, platform::Sender<protocol::Response> replies) {
    protocol::FrameReader reader(output.get());
    for (;;) {
        auto json = reader.read_json_section();
        std::string error;
        if (!json) {
            error = json.error();
        } else if (!*json) {
            return;  // the output ended between frames
        } else if (auto response = protocol::decode_response(**json); !response) {
            // The PCM section is read although its content is not used here, because the next
            // frame starts behind it. Leaving it out would make the following read_json_section()
            // start in the middle of this frame.
            error = response.error();
        } else if (auto pcm = reader.read_pcm_section(); !pcm) {
            error = pcm.error();
        } else {
            replies.send(std::move(*response));
            continue;
        }
        log::error(kTarget, "Transcription worker protocol error: {}", error);
        // There is no attempt to find the next frame: after a malformed one the position in the
        // stream is unknown.
        return;
    }
}

// Compares without regard to ASCII case, so "WARN" and "warn" are the same. An unknown name is
// logged as info rather than dropped.
log::Level level_of(std::string_view name) {
    std::string n(name);
    for (char& c : n) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (n == "error") return log::Level::error;
    if (n == "warn") return log::Level::warn;
    if (n == "debug") return log::Level::debug;
    if (n == "trace") return log::Level::trace;
    return log::Level::info;
}

void collect_line(std::string raw, StderrTail& tail) {
    std::string line = utils::to_valid_utf8(raw);
    if (line.ends_with('\r')) line.pop_back();
    if (line.starts_with('\x01')) {
        // A record is the mark, a level, a tab, a target, a tab and the message.
        // "\x01WARN\tgpu\tlow memory" is logged at warn as "[gpu] low memory". Only the first two
        // tabs separate, so the message may contain tabs of its own.
        const std::string_view rest = std::string_view(line).substr(1);
        const auto t1 = rest.find('\t');
        const auto t2 = t1 == std::string_view::npos ? t1 : rest.find('\t', t1 + 1);
        if (t2 != std::string_view::npos) {
            const log::Level level = level_of(rest.substr(0, t1));
            if (log::enabled(level))
                log::at(level, kWorkerTarget, "[{}] {}", rest.substr(t1 + 1, t2 - t1 - 1), rest.substr(t2 + 1));
            // The move comes after logging because rest is a view into line.
            tail.push(std::move(line));
            return;
        }
    }
    // Plain output and marked lines with fewer than two tabs end up here. The latter still start
    // with the mark, so native() leaves them out.
    if (log::enabled(log::Level::info)) log::info(kWorkerTarget, "{}", line);
    tail.push(std::move(line));
}

void stderr_thread(platform::system::Fd errors, std::shared_ptr<StderrTail> tail, platform::Sender<char> done) {
    char buf[8192];
    std::string line;
    bool cut = false;  // the line passed the limit: the rest up to its line feed is dropped
    auto finish = [&] {
        if (cut) line += " [line cut]";
        collect_line(std::move(line), *tail);
        // The string was moved from, and clear() gives it a known empty state before the next line
        // is gathered.
        line.clear();
        cut = false;
    };
    for (;;) {
        const ssize_t n = ::read(errors.get(), buf, sizeof buf);
        // A read interrupted by a signal is no end of the stream; ending here would lose the rest
        // of the worker's output.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            if (!cut) {
                // line never grows past kStderrLineLimit, so this cannot wrap. With 65,530 bytes
                // held and a piece of 10, room is 6: six bytes are appended, cut is set, and later
                // pieces are ignored until the line feed.
                const std::size_t room = kStderrLineLimit - line.size();
                cut = piece.size() > room;
                line.append(piece.substr(0, room));
            }
            // Without a line feed the piece stays in line and the next read continues it, so a
            // line may span any number of reads.
            if (nl == std::string_view::npos) break;
            finish();
            chunk.remove_prefix(nl + 1);
        }
    }
    // A last line that ends without a line feed, as a dying process may leave it, is still
    // collected.
    if (!line.empty() || cut) finish();
    // Dropping `done` tells exit_error that the tail is complete.
    (void)done;
}

}  // namespace

// ---- the worker process -----------------------------------------------------------

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& o) noexcept {
    // Assigning to itself must do nothing, since shutdown() would stop the very worker that is to
    // be kept.
    if (this != &o) {
        // The worker held so far is stopped and reaped before its handle is overwritten.
        // Afterwards o has no handle, so its destructor returns from shutdown() at once.
        shutdown();
        replies_ = std::move(o.replies_);
        stderr_done_ = std::move(o.stderr_done_);
        loaded_ = std::move(o.loaded_);
        handle_ = std::move(o.handle_);
        tail_ = std::move(o.tail_);
    }
    return *this;
}

WorkerProcess::~WorkerProcess() { shutdown(); }

// Gives 0 after shutdown() or once the object was moved from.
pid_t WorkerProcess::pid() const { return handle_ ? handle_->pid() : 0; }

std::expected<WorkerProcess, WorkerError> WorkerProcess::spawn(const std::shared_ptr<SupervisorState>& state,
                                                               bool cpu_only, bool list_devices) {
    // A new file put in place of the old one has another inode even at the same path, so path,
    // device and inode are checked together. A failing stat counts as moved. Without a recorded
    // identity the start goes ahead unchecked.
    if (auto id = executable_identity()) {
        struct stat st{};
        if (::stat(id->path.c_str(), &st) != 0 || st.st_dev != id->device || st.st_ino != id->inode)
            return std::unexpected(
                WorkerError::spawn("Vokra was updated or moved while it was running; restart Vokra"));
    }
    auto exe = platform::system::current_executable();
    if (!exe) return std::unexpected(WorkerError::spawn(os_text(exe.error())));

    platform::system::SpawnRequest r;
    r.program = exe->string();
    r.args = {"--transcribe-worker"};
    if (cpu_only) r.args.push_back("--cpu-only");
    r.env_changes = {{"ORVIK_TRANSCRIBE_WORKER_LOG", std::string(log::level_name(log::max_level()))}};
    r.stdin_mode = r.stdout_mode = r.stderr_mode = platform::system::Stdio::Pipe;
    auto child = state->spawner.spawn(r);
    if (!child) return std::unexpected(WorkerError::spawn(os_text(child.error())));

    platform::system::Fd in = (*child)->take_stdin(), out = (*child)->take_stdout(), err = (*child)->take_stderr();
    auto [frames_tx, frames_rx] = platform::make_channel<std::string>();
    auto [replies_tx, replies_rx] = platform::make_channel<protocol::Response>();
    auto [done_tx, done_rx] = platform::make_channel<char>();
    // From here on each early return destroys w, whose destructor closes the input, waits for the
    // child and kills it if need be. No error path below has to clean up the process itself.
    WorkerProcess w;
    w.handle_ = std::make_shared<WorkerHandle>(std::move(*child), std::move(frames_tx));
    w.replies_ = std::move(replies_rx);
    w.stderr_done_ = std::move(done_rx);
    w.tail_ = std::make_shared<StderrTail>();
    try {
        // The threads own their ends; std::function wants copyable bodies.
        auto own = [](platform::system::Fd fd) { return std::make_shared<platform::system::Fd>(std::move(fd)); };
        // Detaching works because no thread refers to w, which is moved out on return: each holds
        // its own pipe end and channel end, and the tail is shared through a shared_ptr.
        platform::spawn_named("transcribe-worker-in", [in = own(std::move(in)), rx = frames_rx] {
            writer_thread(std::move(*in), rx);
        }).detach();
        platform::spawn_named("transcribe-worker-out", [out = own(std::move(out)), tx = replies_tx]() mutable {
            reader_thread(std::move(*out), std::move(tx));
        }).detach();
        // The reader's copy has to be the last sender. With this one still alive, a worker that
        // dies during Hello would not close the channel, and the wait below would last the whole
        // limit.
        replies_tx.reset();
        platform::spawn_named("transcribe-worker-err",
                              [err = own(std::move(err)), tail = w.tail_, tx = done_tx]() mutable {
                                  stderr_thread(std::move(*err), std::move(tail), std::move(tx));
                              })
            .detach();
        // Dropped for the same reason, so that the end of the collector closes the channel
        // exit_error() waits on.
        done_tx.reset();
    } catch (const std::system_error& e) {
        return std::unexpected(WorkerError::spawn(e.what()));
    }
    if (log::enabled(log::Level::debug))
        log::debug(kTarget, "Started {}transcription worker (pid {})", cpu_only ? "CPU-only " : "", w.pid());

    const protocol::Request hello = protocol::request::Hello{list_devices};
    auto frame = protocol::encode_request(hello);
    if (!frame) return std::unexpected(WorkerError::worker(frame.error()));
    if (!w.send_frame(std::move(*frame))) return std::unexpected(w.exit_error());
    auto reply = w.recv_timeout(hello, time_limits().hello);
    if (!reply) return std::unexpected(reply.error());
    auto* h = std::get_if<protocol::response::Hello>(&*reply);
    if (h == nullptr)
        return std::unexpected(
            WorkerError::worker("unexpected transcription worker response: " + protocol::debug_text(*reply)));
    // A reply without a list leaves the stored devices as they are.
    if (h->devices) state->store_devices(std::move(*h->devices));
    return w;
}

std::expected<WorkerProcess, WorkerError> WorkerProcess::spawn_with_model(const std::shared_ptr<SupervisorState>& state,
                                                                          const std::string& path,
                                                                          taleverk::BackendRequest backend,
                                                                          const protocol::DeviceChoice& device) {
    // A worker limited to the CPU is not asked for its devices, so the list kept in state is not
    // replaced by one without GPUs.
    const bool cpu_only = backend == taleverk::BackendRequest::Cpu || !state->gpu_allowed;
    auto w = spawn(state, cpu_only, !cpu_only);
    if (!w) return std::unexpected(w.error());
    const protocol::Request load = protocol::request::Load{path, backend, device};
    auto frame = protocol::encode_request(load);
    if (!frame) return std::unexpected(WorkerError::worker(frame.error()));
    if (!w->send_frame(std::move(*frame))) return std::unexpected(w->exit_error());
    auto reply = w->recv_timeout(load, time_limits().load);
    if (!reply) return std::unexpected(reply.error());
    auto* loaded = std::get_if<protocol::response::Loaded>(&*reply);
    if (loaded == nullptr)
        return std::unexpected(
            WorkerError::worker("unexpected transcription worker response: " + protocol::debug_text(*reply)));
    // Set only after a matching answer, so loaded() is empty for a worker that has merely said
    // Hello.
    w->loaded_ = loaded->info;
    // The explicit move is required because WorkerProcess cannot be copied and *w is an lvalue.
    // The emptied w then has no handle, and its destructor leaves the worker running.
    return std::move(*w);
}

bool WorkerProcess::send_frame(std::string frame) { return handle_ && handle_->send_frame(std::move(frame)); }

// Must not be called after shutdown() or on an object that was moved from, as replies_ and handle_
// are used without a check. Replies carry no match against awaited, which only names the request
// in the log; the caller checks the type.
std::expected<protocol::Response, WorkerError> WorkerProcess::recv_timeout(const protocol::Request& awaited,
                                                                           nanoseconds limit) {
    bool timed_out = false;
    // A limit too large to add to now means no limit.
    const bool bounded = limit < hours(24 * 365 * 100);
    auto reply = bounded ? replies_->recv_for(limit, &timed_out) : replies_->recv();
    if (reply) {
        if (auto* e = std::get_if<protocol::response::Error>(&*reply))
            return std::unexpected(WorkerError::worker(std::move(e->message)));
        if (auto* p = std::get_if<protocol::response::Partial>(&*reply)) {
            // The error text and the transcript so far travel together, so a caller can still use
            // what was recognised before the run stopped.
            WorkerError err = WorkerError::worker(std::move(p->error));
            err.partial = std::move(p->transcript);
            return std::unexpected(std::move(err));
        }
        return std::move(*reply);
    }
    // Without a reply, timed_out tells the two causes apart: false means the channel closed, which
    // is also the only way an unlimited wait ends empty.
    if (!timed_out) return std::unexpected(exit_error());
    // This does not wait for the exit; shutdown(), called by the destructor at the latest, reaps
    // the process.
    handle_->kill();
    const std::vector<std::string> native = stderr_tail();
    log::error(kTarget, "Transcription worker (pid {}) did not answer {} within {}; killed it{}", pid(),
               protocol::label(awaited), short_duration(limit),
               native.empty() ? std::string() : ". Native output before the hang:\n" + join(native, "\n"));
    return std::unexpected(WorkerError::timeout(limit));
}

// Meant for a worker whose pipes have closed. It waits for the collector first and for the exit
// second, up to one second each by default, so the tail is as complete as it can be when it is
// quoted.
WorkerError WorkerProcess::exit_error() {
    const TimeLimits limits = time_limits();
    // The collector closes its channel when it is done.
    stderr_done_->recv_for(limits.collector_wait);
    std::string exit_text;
    if (auto st = handle_->child().wait_for(limits.exit_wait)) {
        exit_text = st->to_string();
    } else {
        // Closing its output does not prove that the process ended, so one still running after the
        // wait is killed here and reaped later by shutdown().
        handle_->kill();
        exit_text = "unresponsive after closing its output; killed";
    }
    const std::vector<std::string> native = stderr_tail();
    if (!native.empty()) {
        log::error(kTarget, "Transcription worker (pid {}) died: {}. Native output before exit:\n{}", pid(), exit_text,
                   join(native, "\n"));
        // The log gets all the kept native lines, the error only the last one, to keep the message
        // short.
        return WorkerError::crashed(exit_text + ": " + native.back());
    }
    log::error(kTarget, "Transcription worker (pid {}) died: {}", pid(), exit_text);
    return WorkerError::crashed(exit_text);
}

std::vector<std::string> WorkerProcess::stderr_tail() const { return tail_ ? tail_->native() : std::vector<std::string>{}; }

void WorkerProcess::shutdown() {
    // Makes repeated calls harmless and covers objects that were moved from.
    if (!handle_) return;
    // Closing the input comes first because it is the worker's signal to leave by itself; waiting
    // before it would use up the whole limit for nothing.
    handle_->close_frames();
    const nanoseconds limit = time_limits().shutdown_wait;
    if (!handle_->child().wait_for(limit)) {
        log::warn(kTarget, "Transcription worker (pid {}) did not exit within {}; killing it", pid(),
                  short_duration(limit));
        handle_->kill();
        // Reaps the killed child, which would otherwise remain as a zombie. No limit is needed
        // after SIGKILL.
        handle_->child().wait();
    }
    // The members are cleared last, since the steps above still use handle_ for the wait, the kill
    // and the pid in the log.
    replies_.reset();
    stderr_done_.reset();
    loaded_.reset();
    handle_.reset();
    tail_.reset();
}

}  // namespace engine_supervisor
