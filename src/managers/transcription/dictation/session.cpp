/*
 * Runs a dictation from live audio to the final text. feed passes samples to the chunker and
 * decodes each piece as soon as it is cut; finish cuts the rest, adds the tail, and for a
 * recording short enough to be held in full first tries one decode of the whole. The pieces in
 * decoded_ then pass through seam removal and, in pair mode, the merge with the marks before they
 * are joined. records_ keeps an entry for each successful decode, including replaced ones, and
 * decoded_ refers to it by index. The first error stored in error_ stops all further decoding and
 * is what finish returns.
 */
#include "managers/transcription/dictation/session.h"

#include <cstdio>

#include "managers/transcription/dictation/seams.h"
#include "managers/transcription/join.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/base/log.h"
#include "sorvi_text/merge.h"
#include "sorvi_text/unicode.h"
#include "utils/env_flag.h"

namespace managers::transcription::dictation {

namespace {

constexpr std::string_view kChunkingTarget = "orvik_app_lib::audio_toolkit::chunking";
// 4 s at 16000 samples per second.
constexpr std::size_t kCutAfter = 64000;  // new audio before a cut is looked for
// A tail under 1.5 s is appended to the previous piece if the two together span at most 12 s, the
// limit below.
constexpr std::size_t kShortTail = 24000;
constexpr std::size_t kMergeSpan = 192000;
constexpr std::size_t kLead = 32000;

double seconds(std::size_t samples) { return static_cast<double>(samples) / 16000.0; }

// A text in the debug form of an optional string: Some("...") or None.
std::string debug_optional(const std::optional<std::string>& s) {
    if (!s) return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\")";
}

}  // namespace

// Chooses the options by mode: "app" leaves them alone, "fallback" only turns timestamps off, and
// otherwise both temperature values are set to zero. In that last case timestamps are turned off
// as well, unless the mode is "timestamps".
RunOptions piece_options(RunOptions options) {
    const std::string mode = utils::env_text("SORVI_PIECE_OPTIONS").value_or("");
    if (mode == "app") return options;
    if (mode == "fallback") {
        options.timestamps = taleverk::TimestampKind::None;
        return options;
    }
    taleverk::WhisperRunOptions w;
    // Whisper options that were passed in keep their other fields; options of another family are
    // replaced.
    if (options.family)
        if (const auto* given = std::get_if<taleverk::WhisperRunOptions>(&*options.family)) w = *given;
    w.temperature = 0.0f;
    w.temperature_inc = 0.0f;
    options.family = w;
    if (mode != "timestamps") options.timestamps = taleverk::TimestampKind::None;
    return options;
}

// The argument is moved into manager_, so the chunker is built through the member, and manager_
// has to be declared before chunker_.
DictationSession::DictationSession(std::shared_ptr<TranscriptionManager> manager, std::uint64_t generation,
                                   RunOptions options, std::string model_id, settings::VadBackend vad_backend)
    : manager_(std::move(manager)), chunker_(manager_->host().detectors(vad_backend)) {
    // A plain pointer, valid because manager_ holds the manager for the session's lifetime.
    engines_.manager = manager_.get();
    engines_.generation = generation;
    // The partner is looked up once, here, so a session is in pair mode from its start or not at
    // all.
    if (manager_->punctuation_partner_loaded()) engines_.partner_generation = manager_->marks_engine().generation();
    engines_.options = piece_options(std::move(options));
    engines_.model_id = std::move(model_id);
    // Collects the recording from its start for the whole decode in finish; without it only the
    // pieces are used.
    if (!env_is("SORVI_HEL", "0")) head_audio_.emplace();
}

double DictationSession::elapsed_ms(platform::Clock::steady_time since) const {
    return std::chrono::duration<double, std::milli>(manager_->clock().now() - since).count();
}

void DictationSession::cut_pieces(std::size_t covered, bool at_end, std::vector<DictationPiece>& into) {
    // One call can give several pieces, since the chunker is asked until it finds no further cut.
    while (auto cut = chunker_.merge_speech_runs(covered, at_end))
        into.push_back(chunker_.split_pieces(cut->first, covered, cut->second));
}

void DictationSession::feed(std::span<const float> samples) {
    if (error_) return;
    if (head_audio_) {
        // A recording of exactly kHeadSamples is still held. One sample more drops the copy for
        // good, and finish then relies on the pieces.
        if (head_audio_->size() + samples.size() >= kHeadSamples + 1)
            head_audio_.reset();
        else
            head_audio_->insert(head_audio_->end(), samples.begin(), samples.end());
    }
    chunker_.push(samples);
    std::vector<DictationPiece> fresh;
    // While this condition fails, nothing is cut and the audio from piece_start on waits for a
    // later feed or for finish.
    if (!chunker_.failed && chunker_.total - chunker_.piece_start >= kCutAfter) {
        auto covered = chunker_.frame_samples(false);
        if (!covered)
            chunker_.log_vad_failure(covered.error());
        else
            cut_pieces(*covered, false, fresh);
    }
    for (auto& p : fresh) decode_piece(std::move(p));
    // Frozen once finishing_ is set, so pieces decoded after the recording are not counted as
    // live.
    if (!finishing_) pieces_while_recording_ = decoded_.size();
}

void DictationSession::feed_after_recording(std::span<const float> samples) {
    // Set before feeding, so that the records of these pieces are not marked live.
    finishing_ = true;
    feed(samples);
}

void DictationSession::decode_piece(DictationPiece piece) {
    if (error_) return;
    // A piece that replaces the last one takes over its index: with three pieces decoded it gets
    // 2, where a new piece would get 3.
    const std::size_t index = decoded_.size() - (piece.replaces_last && !decoded_.empty() ? 1 : 0);
    LatencyLog* latency = manager_->host().latency.get();
    if (latency) latency->note_chunk(index, true);
    const auto t0 = manager_->clock().now();
    auto pair = decode_piece_pair(engines_, piece, counters_);
    if (!pair) {
        platform::log::info(kTarget, "Dictation piece decoding stopped: {}", error_text(pair.error()));
        // The piece it was meant to replace is still in decoded_, because that one is removed only
        // after a successful decode.
        error_ = std::move(pair.error());
        return;
    }
    const std::size_t len = piece.samples.size();
    const std::size_t tail = len > piece.speech_end ? len - piece.speech_end : 0;
    if (utils::env_text("SORVI_T20_TEXT")) {
        const std::string line = fmt::format("\rT20PIECE idx={} len={:.2f} speech={:.2f} tail={:.2f} words={} marks={}\n",
                                             index, seconds(len), seconds(piece.speech_samples), seconds(tail),
                                             pair->words, debug_optional(pair->marks));
        std::fputs(line.c_str(), stderr);
    }
    bool fragment = false;
    if (!env_is("SORVI_T20", "0") && is_lone_letter(piece.speech_samples, pair->words, pair->marks)) {
        platform::log::info(kTarget, "Dictation piece {} dropped: a lone letter", index + 1);
        pair->words.clear();
        // The marks go too, or the merge in finish would still receive the letter. The emptied
        // piece stays in the list with its record and pause.
        pair->marks.reset();
        fragment = true;
    }
    if (latency) latency->note_chunk(index, false);
    const double decode_ms = elapsed_ms(t0);
    platform::log::debug(kTarget, "Decoded dictation piece {} ({:.1f}s of audio) in {:.2f}s", index + 1, seconds(len),
                         decode_ms / 1000.0);
    if (piece.replaces_last && !decoded_.empty()) {
        // The old record is kept and flagged, so the list still shows the decode that was
        // superseded.
        records_[decoded_.back().record].replaced = true;
        decoded_.pop_back();
    }
    PieceRecord r;
    r.decode = records_.size();
    r.piece = index;
    r.start_s = seconds(piece.start);
    r.end_s = seconds(piece.start + len);
    r.speech_s = seconds(piece.speech_samples);
    r.tail_s = seconds(tail);
    r.live = !finishing_;
    r.replaces_last = piece.replaces_last;
    r.decode_ms = decode_ms;
    r.words = word_count(pair->words);
    if (pair->marks) r.marks_words = word_count(*pair->marks);
    r.truncation_guard = pair->truncation_fired;
    r.witness_guard = pair->witness_fired;
    r.lead_guard = pair->lead_fired;
    r.fragment_guard = fragment;
    r.runaway_guard = pair->runaway_fired;
    r.windows = pair->windows;
    records_.push_back(r);
    // The record must already have been added, since the index stored here points at the last one.
    decoded_.push_back({std::move(pair->words), std::move(pair->marks), std::move(pair->language),
                        piece.speech_samples, records_.size() - 1, piece.pause_before_ms});
}

// Returns the audio left after the last cut: nothing when it is empty or silent, the previous
// piece with the tail appended when the tail is short, and a piece of its own otherwise.
std::optional<DictationPiece> DictationSession::tail_piece() {
    auto& c = chunker_;
    const std::size_t tail = c.total - c.piece_start;
    if (tail == 0) return std::nullopt;
    const bool data = !c.failed && c.vad.detector && !c.vad.probs.empty();
    // Without voice data the whole tail counts as speech, so it is decoded rather than dropped.
    const std::size_t tail_speech = data ? c.speech_in_range(c.piece_start, c.total, c.total) : tail;
    // Silence is dropped only after at least one piece, so a recording that was never cut is still
    // decoded.
    if (data && tail_speech == 0 && c.pieces > 0) {
        platform::log::debug(kChunkingTarget, "Dictation tail of {:.1f}s has no speech; dropped", seconds(tail));
        return std::nullopt;
    }
    // If the previous piece starts at 100000, was cut at 230000 and the audio ends at 250000, the
    // tail is 20000 samples and the joined span 150000, so they are merged.
    if (tail < kShortTail && c.previous_samples && c.total - c.previous_start <= kMergeSpan) {
        // The previous piece again, with the tail appended: the splitter cuts
        // it from the previous piece's start, with that piece's own lead.
        const std::uint64_t previous_speech = c.previous_speech_samples;
        std::vector<float> merged = std::move(*c.previous_samples);
        merged.insert(merged.end(), c.buffer.begin(), c.buffer.end());
        c.buffer = std::move(merged);
        c.piece_start = c.previous_start;
        c.pause_before_ms = c.previous_pause_before_ms;
        // previous_samples was moved from above and needs a new value: the audio that preceded the
        // previous piece, or none if there was none.
        if (c.previous_context.empty())
            c.previous_samples.reset();
        else
            c.previous_samples = c.previous_context;
        DictationPiece p = c.split_pieces(c.total, c.total, 0);
        // The merged piece stands in for one that was already counted.
        --c.pieces;
        p.speech_samples = previous_speech + tail_speech;
        // Without voice data there are no speech positions to go by, so speech is taken to reach
        // the end and no inner pause is offered as a split.
        if (!data) {
            p.speech_end = p.samples.size();
            p.has_inner_pause = false;
        }
        // Tells decode_piece to drop the earlier version, whose audio this piece contains.
        p.replaces_last = true;
        platform::log::debug(kChunkingTarget, "Dictation tail of {:.1f}s merged into the piece before it ({:.1f}s)",
                             seconds(tail), seconds(p.samples.size()));
        return p;
    }
    DictationPiece p = c.split_pieces(c.total, c.total, 0);
    if (!data) {
        p.speech_samples = tail;
        p.speech_end = tail;
        p.has_inner_pause = false;
        p.has_split_hint = false;
    }
    return p;
}

// Decodes the complete recording in one run and adopts it in place of the pieces if no guard
// objects. The caller decodes the pieces in fresh only when adopted stays false.
void DictationSession::decode_whole(std::vector<float> head, const std::vector<DictationPiece>& fresh, bool& adopted) {
    std::int64_t speech_total = 0;
    for (const auto& d : decoded_) speech_total += static_cast<std::int64_t>(d.speech);
    // A merged tail already includes the speech of the last decoded piece, so that share is taken
    // out first. Decoded pieces of 80000 and 48000 with a merged tail of 60000 give 140000.
    if (!fresh.empty() && fresh.back().replaces_last && !decoded_.empty())
        speech_total = std::max<std::int64_t>(0, speech_total - static_cast<std::int64_t>(decoded_.back().speech));
    for (const auto& p : fresh) speech_total += static_cast<std::int64_t>(p.speech_samples);

    DictationPiece whole;
    whole.samples = std::move(head);
    whole.speech_samples = static_cast<std::size_t>(speech_total);
    whole.speech_end = whole.samples.size();
    LatencyLog* latency = manager_->host().latency.get();
    // Counted apart, so that a rejected whole decode leaves the session's counters as they were.
    GuardCounters local;
    if (latency) latency->note_chunk(decoded_.size(), true);
    const auto t0 = manager_->clock().now();
    auto pair = decode_piece_pair(engines_, whole, local);
    if (latency) latency->note_chunk(decoded_.size(), false);
    const double decode_ms = elapsed_ms(t0);
    if (!pair) {
        // Only a cancellation ends the session here; after any other error the pieces are still
        // used.
        if (pair.error().is_cancelled()) {
            error_ = std::move(pair.error());
            adopted = true;  // nothing further is decoded
            return;
        }
        platform::log::warn(kTarget, "The whole dictation decode failed ({}); using the pieces",
                            error_text(pair.error()));
        return;
    }
    const double speech_s = seconds(whole.speech_samples);
    const std::size_t words = word_count(pair->words);
    // Applies the rate rule of decode_guarded to the text after its repairs: 10 s of speech with
    // 11 words is below the 12 expected and is refused.
    const bool rate = speech_s >= 4.0 && speech_s * 1.2 > static_cast<double>(words);
    const bool witness = pair->marks && word_count(*pair->marks) >= words + 4;
    const bool runaway = pair->runaway_fired;
    const bool guarded = rate || witness || runaway;
    PieceRecord r;
    r.decode = records_.size();
    r.piece = guarded ? decoded_.size() : 0;
    r.start_s = 0;
    r.end_s = seconds(whole.samples.size());
    r.speech_s = speech_s;
    // A refused decode is recorded as replaced from the start, because its text is never used.
    r.replaced = guarded;
    r.decode_ms = decode_ms;
    r.words = words;
    if (pair->marks) r.marks_words = word_count(*pair->marks);
    r.truncation_guard = rate;
    r.witness_guard = witness;
    r.runaway_guard = runaway;
    r.windows = pair->windows;
    r.whole = true;
    records_.push_back(r);
    if (guarded) {
        platform::log::info(kTarget, "Whole dictation decode guarded (rate {}, witness {}, runaway {}); using the pieces",
                            rate, witness, runaway);
        return;
    }
    platform::log::debug(kTarget, "Decoded the whole dictation ({:.1f}s of audio) in {:.2f}s",
                         seconds(whole.samples.size()), decode_ms / 1000.0);
    // The piece records stay but are flagged, and the whole recording becomes the only entry in
    // decoded_.
    for (const auto& d : decoded_) records_[d.record].replaced = true;
    decoded_.clear();
    decoded_.push_back({std::move(pair->words), std::move(pair->marks), std::move(pair->language),
                        whole.speech_samples, records_.size() - 1, 0});
    // Repairs made on the discarded pieces no longer count, only those of the adopted decode.
    counters_ = local;
    adopted = true;
}

// Callable only on an rvalue, because it moves the session's audio and texts out; the session is
// not to be used afterwards.
std::expected<DictationResult, EngineError> DictationSession::finish() && {
    finishing_ = true;
    if (error_) return std::unexpected(*error_);
    auto& c = chunker_;
    std::vector<DictationPiece> fresh;
    // With no detector yet and less than 4 s pending, framing is skipped and the audio goes
    // straight to the tail.
    if (!c.failed && (c.vad.detector || c.total - c.piece_start >= kCutAfter)) {
        auto covered = c.frame_samples(true);
        if (!covered)
            c.log_vad_failure(covered.error());
        else
            cut_pieces(*covered, true, fresh);
    }
    // Comes after the cuts, which decide where the tail begins.
    if (auto tail = tail_piece()) fresh.push_back(std::move(*tail));

    bool adopted = false;
    if (head_audio_) {
        std::vector<float> head = std::move(*head_audio_);
        head_audio_.reset();
        if (!head.empty()) decode_whole(std::move(head), fresh, adopted);
    }
    if (!adopted)
        for (const auto& p : fresh) decode_piece(p);

    if (LatencyLog* latency = manager_->host().latency.get())
        latency->update_open_record([&](PieceLatency& rec) {
            rec.tail_kind = fresh.empty()                 ? TailKind::NoTail
                            : fresh.back().replaces_last ? TailKind::Merged
                                                         : TailKind::Own;
            rec.tail_s = fresh.empty() ? std::optional<double>() : seconds(fresh.back().samples.size());
        });
    if (error_) return std::unexpected(*error_);

    DictationResult result;
    result.paired = paired();
    bool all = !decoded_.empty();
    // One piece without a language, or with a different one, leaves the result without a language.
    for (const auto& d : decoded_) all = all && d.language && d.language == decoded_.front().language;
    if (all) result.language = decoded_.front().language;

    // Runs before the merge, while each piece still has its words and marks apart; the check needs
    // both. Speech is converted to milliseconds, so 24000 samples become 1500.
    if (!env_is("SORVI_SEAM_CHECK", "0")) {
        std::vector<SeamPiece> seams;
        for (const auto& d : decoded_)
            seams.push_back({d.text, d.marks, static_cast<std::uint32_t>(d.speech * 1000 / 16000), 0});
        if (const std::uint64_t n = remove_seam_repeats(seams); n > 0) {
            platform::log::info(kTarget, "Removed {} words a piece repeated from the piece before it", n);
            for (std::size_t i = 0; i < decoded_.size(); ++i) {
                decoded_[i].text = std::move(seams[i].text);
                records_[decoded_[i].record].seam_repeat_removed = seams[i].removed;
            }
        }
    }
    if (result.paired) {
        std::vector<sorvi_text::merge::Piece> pieces;
        for (const auto& d : decoded_)
            pieces.push_back({d.text, d.marks ? std::optional<std::string_view>(*d.marks) : std::nullopt,
                              d.pause_before_ms});
        std::vector<std::string> merged = sorvi_text::merge::merge_pieces(pieces);
        // The views in pieces point into decoded_, so its texts are overwritten only after the
        // merge has returned.
        for (std::size_t i = 0; i < decoded_.size() && i < merged.size(); ++i) {
            decoded_[i].text = std::move(merged[i]);
            decoded_[i].marks.reset();
        }
    }
    // Taken after seam removal and merging, so that the count matches the text that is delivered.
    for (const auto& d : decoded_) records_[d.record].final_words = word_count(d.text);
    cli::collect_pieces(records_);

    for (const auto& d : decoded_) {
        const std::string_view piece = sorvi_text::trim(d.text);
        if (piece.empty()) continue;
        const bool first = result.text.empty();
        append_joined(result.text, piece);
        // The boundary is the character offset where this piece starts, measured back from the end
        // so that it holds whatever separator was added. After "Hello there", appending "yes" with
        // a space gives 15 - 3 = 12. Blank pieces leave no boundary.
        if (!first)
            result.boundaries.emplace_back(sorvi_text::char_count(result.text) - sorvi_text::char_count(piece),
                                           d.pause_before_ms);
    }
    result.repair_fires = counters_.repair_fires;
    result.runaway_fires = counters_.runaway_fires;
    result.pieces = decoded_.size();
    result.pieces_while_recording = pieces_while_recording_;
    if (LatencyLog* latency = manager_->host().latency.get())
        latency->update_open_record([&](PieceLatency& rec) {
            rec.chunks_total = result.pieces;
            rec.chunks_before_key_up = result.pieces_while_recording;
            rec.runaway_guard_fired = result.runaway_fires > 0;
            rec.truncation_guard_fired = result.repair_fires > 0;
        });
    if (result.pieces > 1)
        platform::log::info(kTarget, "Dictation decoded in {} pieces ({} while recording){}", result.pieces,
                            result.pieces_while_recording, result.paired ? ", words + marks" : "");
    return result;
}

}  // namespace managers::transcription::dictation
