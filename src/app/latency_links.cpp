#include "app/latency_links.h"

#include <cmath>

#include "input/app.h"
#include "sorvi/latency/latency.h"

namespace app {

namespace {

using sorvi::latency::Mark;
namespace mt = managers::transcription;

class TranscriptionLatency final : public mt::LatencyLog {
public:
    explicit TranscriptionLatency(sorvi::latency::Latency& l) : l_(l) {}
    void mark_stage(int stage) override { mark_latency_stage(l_, stage); }
    void note_chunk(std::size_t index, bool starting) override { l_.note_chunk(index, starting); }
    void update_open_record(const std::function<void(mt::PieceLatency&)>& change) override {
        mt::PieceLatency rec;
        change(rec);
        if (rec.tail_kind) {
            using K = sorvi::latency::TailKind;
            const K kind = *rec.tail_kind == mt::TailKind::Own      ? K::Own
                           : *rec.tail_kind == mt::TailKind::Merged ? K::Merged
                                                                    : K::NoTail;
            const double s = rec.tail_s.value_or(0.0);
            l_.set_tail(kind, s > 0 && std::isfinite(s) ? static_cast<std::uint64_t>(std::llround(s * 16000.0)) : 0);
        }
        if (rec.chunks_total) {
            const auto clamp = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
            l_.set_piece_stats(clamp(*rec.chunks_total), clamp(rec.chunks_before_key_up.value_or(0)),
                               rec.runaway_guard_fired.value_or(false) ? 1 : 0,
                               rec.truncation_guard_fired.value_or(false) ? 1 : 0);
        }
        if (rec.idle_s_before) l_.set_idle(std::max(0.0, *rec.idle_s_before) * 1000.0);
    }

private:
    sorvi::latency::Latency& l_;
};

}  // namespace

void mark_latency_stage(sorvi::latency::Latency& latency, int stage) {
    switch (stage) {
        case 7: latency.mark(Mark::SkySent); break;
        case 8: latency.mark(Mark::AsrDone); break;
        case 9: latency.mark(Mark::TextDone); break;
        case 10: latency.mark(Mark::PolishDone); break;
        default: break;
    }
}

std::shared_ptr<mt::LatencyLog> transcription_latency(sorvi::latency::Latency& latency) {
    return std::make_shared<TranscriptionLatency>(latency);
}

void link_paste_latency(input::App& app, sorvi::latency::Latency& latency) {
    auto* l = &latency;
    app.latency_mark_chord = [l](std::chrono::steady_clock::time_point at) { l->note_chord(at); };
    auto clock = app.clock;
    app.latency_note_read = [l, clock] { l->note_receipt(clock ? clock->now() : std::chrono::steady_clock::now()); };
    app.latency_close_after_settle = [l](std::optional<std::chrono::steady_clock::time_point> chord) {
        l->paste_settled(chord);
    };
}

}  // namespace app
