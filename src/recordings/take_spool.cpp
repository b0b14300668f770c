#include "recordings/take_spool.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "recordings/take_name.h"
#include "sorvi/mote/opptak.h"

namespace recordings {
namespace {
constexpr std::string_view kTarget = "orvik_app_lib::recordings";
namespace opptak = sorvi::mote::opptak;
}  // namespace

struct TakeSpool::Open {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<float>> queue;
    bool closed = false;
    std::string file_name;
    std::filesystem::path path;
    InUse hold;
    std::thread writer;
    // The writer thread's own until it has ended.
    std::optional<opptak::WavWriter> wav;
    std::uint64_t samples = 0;
    bool failed = false;

    void run() {
        for (;;) {
            std::vector<float> block;
            {
                std::unique_lock lk(mu);
                cv.wait(lk, [this] { return closed || !queue.empty(); });
                if (queue.empty()) break;
                block = std::move(queue.front());
                queue.pop_front();
            }
            if (!failed && !opptak::write_samples(*wav, block)) {
                failed = true;
                platform::log::error(kTarget, "The take {} could not be written while recording", file_name);
            }
        }
        samples = wav->samples();
        failed = failed || wav->failed();
        opptak::finish_wav(*wav);
        wav.reset();
    }
    // Closes the queue and waits for the writer to write out what it holds.
    void close() {
        {
            std::lock_guard lk(mu);
            closed = true;
        }
        cv.notify_all();
        if (writer.joinable()) writer.join();
    }
};

TakeSpool::TakeSpool(std::function<std::optional<std::filesystem::path>()> dir, std::shared_ptr<platform::Clock> clock)
    : dir_(std::move(dir)), clock_(clock ? std::move(clock) : platform::default_clock()) {}

TakeSpool::~TakeSpool() {
    if (auto o = take_open()) o->close();
}

std::shared_ptr<TakeSpool::Open> TakeSpool::take_open() {
    std::lock_guard lk(mu_);
    return std::exchange(open_, nullptr);
}

std::function<void(std::span<const float>)> TakeSpool::begin() {
    discard();
    auto none = [](std::span<const float>) {};
    const auto dir = dir_ ? dir_() : std::nullopt;
    if (!dir) return none;
    const auto second =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();
    auto take = create_take(*dir, second);
    if (!take) {
        platform::log::error(kTarget, "The take's file could not be made: {}", take.error());
        return none;
    }
    auto wav = opptak::create_wav(take->path);
    if (!wav) {
        platform::log::error(kTarget, "The take's file could not be made: {}", wav.error().message);
        std::error_code ec;
        std::filesystem::remove(take->path, ec);
        return none;
    }
    auto o = std::make_shared<Open>();
    o->file_name = take->file_name;
    o->path = take->path;
    o->hold = std::move(take->hold);
    o->wav.emplace(std::move(*wav));
    try {
        o->writer = platform::spawn_named("take-writer", [o] { o->run(); });
    } catch (const std::exception& e) {
        platform::log::error(kTarget, "The take's writer did not start: {}", e.what());
        o->wav.reset();
        std::error_code ec;
        std::filesystem::remove(o->path, ec);
        return none;
    }
    {
        std::lock_guard lk(mu_);
        open_ = o;
    }
    std::weak_ptr<Open> weak = o;
    return [weak](std::span<const float> s) {
        auto o = weak.lock();
        if (!o) return;
        {
            std::lock_guard lk(o->mu);
            if (o->closed) return;
            o->queue.emplace_back(s.begin(), s.end());
        }
        o->cv.notify_one();
    };
}

std::optional<SpooledTake> TakeSpool::finish() {
    auto o = take_open();
    if (!o) return std::nullopt;
    o->close();
    return SpooledTake{o->file_name, o->path, std::move(o->hold), o->samples, !o->failed};
}

void TakeSpool::discard() {
    auto o = take_open();
    if (!o) return;
    o->close();
    std::error_code ec;
    if (!std::filesystem::remove(o->path, ec) && ec)
        platform::log::error(kTarget, "The take {} could not be removed: {}", o->file_name, ec.message());
}

}  // namespace recordings
