#pragma once
// The cloud stream of one dictation take: while the user speaks, the take's
// audio goes to the API server in bits of exactly 5 s (80,000 samples) into
// a server-side session; at key-up only the unconfirmed rest is sent with
// the finishing request, whose answer is the transcript of the whole take.
// Whenever something does not add up the stream stops and the take is sent
// whole. Every server session gets exactly one ending: the finishing
// request, the drop with the reason "reserve", or the plain drop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/channel.h"
#include "sorvi/sky/app.h"
#include "sorvi/sky/klient.h"

namespace sorvi::sky::strom {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::sky::strom";
inline constexpr std::uint64_t kBit = 80'000;
inline constexpr std::uint64_t kSessionLimit = 9'600'000;
inline constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

// FNV-1a 64 folded over bytes.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes);

using Block = std::vector<float>;

// The recording session's stream sink: while a sending end is installed the
// recorder sends it every captured block of the take, in order, from the
// start of the take, without waiting.
struct StreamSink {
    std::uint64_t number = 0;
    std::optional<platform::Sender<Block>> sender;
    bool active = false;
};
struct RecordingSession {
    std::mutex mu;
    StreamSink sink;
    // The blocks of the take that came before a sending end was installed
    // (the stream starts just after the microphone runs); the first one
    // installed gets them first. At most `kEarlyLimit` samples are kept: a
    // take that lost some can no longer match its stream.
    std::vector<Block> early;
    std::uint64_t early_samples = 0;
    bool early_lost = false;
    static constexpr std::uint64_t kEarlyLimit = 2 * 16'000;

    // The recorder's side: a new take begins (the earlier take's sending end
    // and blocks are dropped).
    void begin_take();
    // Hands one block to the installed sending end.
    void feed(Block block);
};
// Drops the sending end when the sink carries that number (the stream's
// channel closes) and clears the sink.
void release_session_hold(RecordingSession& session, std::uint64_t number);

// Whether takes stream: true unless the server said it does not stream in
// the last 1800 s.
bool should_stream();
void remember_server_streams(bool streams);
void reset_for_tests();

// The recording start's call once the microphone runs.
void start(const SkyApp& app, const std::shared_ptr<RecordingSession>& session);
// The current operation is cancelled: the stream ends with the plain drop.
void cancel();
// For diagnostics and tests: the samples the server has confirmed of the
// current take's stream.
std::optional<std::uint64_t> current_sent();

enum class Grunn { Ingen, Reserve };
// Sends the drop request on a task of its own; the outcome is not read.
void drop_session(const SkyApp& app, const std::string& okt, const SkyKlient& klient, Grunn grunn);

// One take's session as a value. Released unfinished, it sends the plain
// drop request.
class StromOkt {
public:
    StromOkt(const SkyApp& app, std::string okt, SkyKlient klient);
    StromOkt(StromOkt&& o) noexcept;
    StromOkt& operator=(StromOkt&&) = delete;
    StromOkt(const StromOkt&) = delete;
    ~StromOkt();

    std::string okt;
    SkyKlient klient;
    std::optional<std::string> ordliste, niva;
    std::uint64_t sendt = 0;
    std::uint64_t fnv = kFnvBasis;
    bool brutt = false;
    bool ferdig = false;

    // Ends the session with the reason "reserve" unless it has ended.
    void reserve();

private:
    SkyApp app_;
};

// Key-up: stops the stream and hands over its session, if one was opened.
std::optional<StromOkt> take_session();

struct Mismatch {};
struct WholeTake {
    SkyFeil feil;
};
struct Failed {
    SkyFeil feil;
};
using FinishOutcome = std::variant<Mismatch, TakeAnswer, Failed, WholeTake>;
FinishOutcome finish(StromOkt& session, const std::vector<float>& take, const std::optional<std::string>& ordliste,
                     const std::optional<std::string>& niva, Duration timeout);

}  // namespace sorvi::sky::strom
