/*
 * Feeds two sine tones through the recorder's own writers, 220 Hz by way of the microphone sink
 * and 660 Hz straight to the system track. It then holds both tracks unfinished until its input
 * closes, so that a kill during the wait leaves them as a crash would. Exit codes 2 to 5 tell
 * which step of the setup failed.
 */
#include "mote/recorder_child.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "sorvi/mote/lagring.h"
#include "sorvi/mote/opptak.h"

namespace mote_test {

int recorder_child(std::span<const std::string> args) {
    if (args.size() < 4) return 2;
    const std::filesystem::path dir = args[2];
    const double seconds = std::stod(args[3]);
    if (args.size() > 4) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = std::stoull(args[4]);
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    }
    using namespace sorvi::mote;
    MoteMeta m;
    m.id = dir.filename().string();
    m.tittel = "Drept";
    m.startet = 1'765'000'000'000;
    m.status = Status::tar_opp();
    m.systemlyd = true;
    if (!lagring::write_meta(dir, m)) return 4;
    auto mic = std::make_shared<opptak::WriterHolder>();
    auto sys = std::make_shared<opptak::WriterHolder>();
    auto mw = opptak::create_wav(dir / lagring::kMicTrack);
    auto sw = opptak::create_wav(dir / lagring::kSystemTrack);
    if (!mw || !sw) return 5;
    mic->writer.emplace(std::move(*mw));
    sys->writer.emplace(std::move(*sw));
    auto stats = std::make_shared<opptak::RecorderStats>();
    opptak::MicSink sink{mic, std::make_shared<std::atomic<std::uint64_t>>(0), 0, stats};
    std::vector<float> chunk(480), tone(480);
    // Cut to whole chunks: 25 s gives 833 chunks, or 399,840 samples, slightly under the length
    // asked for.
    const auto chunks = static_cast<std::size_t>(seconds * 16000 / 480);
    for (std::size_t c = 0; c < chunks; ++c) {
        for (std::size_t i = 0; i < 480; ++i) {
            // Time runs on across chunks, so the tones have no jumps at chunk borders.
            const double t = double(c * 480 + i) / 16000.0;
            chunk[i] = float(0.3 * std::sin(2 * M_PI * 220 * t));
            tone[i] = float(0.3 * std::sin(2 * M_PI * 660 * t));
        }
        opptak::on_microphone_samples(sink, chunk, false);
        std::lock_guard lk(sys->mu);
        if (!opptak::write_samples(*sys->writer, tone)) opptak::note_write_failure(*stats);
    }
    std::printf("recorded %d\n", stats->write_failed.load() ? 1 : 0);
    // Output to a pipe is held in a buffer; without the flush the parent would wait for this line
    // while the child waits for its input.
    std::fflush(stdout);
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    opptak::finish_track(*mic);
    opptak::finish_track(*sys);
    return 0;
}

}  // namespace mote_test
