/*
 * Decides whether a dictated text goes to the language model, runs the whole-text or the
 * piece-by-piece chain against the model server, and returns the new text or the one that came in.
 * Control enters at polish, which checks the settings, then the text, then picks the chain. Both
 * chains need a server spec and a ready server, work towards a deadline, and turn an exception
 * into a skip with the incoming text. The replaceable whole-text chain sits behind a mutex, and
 * the unattended bound is an atomic that overrides both chains' usual deadlines.
 */
#include "sorvi/polish/polish.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/log.h"
#include "sorvi/polish/chars.h"
#include "sorvi/polish/host.h"
#include "sorvi/polish/model/model.h"
#include "sorvi/polish/sidecar/http.h"
#include "sorvi/polish/stykkevis.h"
#include "sorvi/polish/tilstand/tilstand.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"

namespace polish {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
constexpr std::string_view kTarget = "sorvi_dizudiv";

// The x flag makes the pattern ignore its own line breaks, so the alternatives can stand on
// separate lines. Command names are matched without regard to case and need white space after
// them: "Git status" matches, while "git" alone does not.
std::string code_pattern() {
    return "(?x)\n"
           "[`{}]|::|=>|&&|\\|\\||\\$\\(|(?:^|\\s)--?[a-z]|(?:^|\\s)(?:~|\\.\\.?)/\n"
           "|\\b[\\w-]+\\.(?:rs|ts|tsx|js|jsx|py|sh|json|toml|ya?ml|md|html|css|sql)\\b\n"
           "|^\\s*(?i:git|cd|ls|npm|npx|bun|cargo|brew|sudo|pip|python3?|curl|gh|vercel|kv|mkdir|rm|mv|cp|cat|echo|touch|"
           "chmod|ssh|scp|docker|kubectl|make|node|yarn|pnpm|uv|export|grep|find)\\s";
}
const sorvi_text::LazyPattern kCode(&code_pattern);

std::mutex g_chain_mu;
WholeTextChain& chain_slot() {
    static WholeTextChain chain = helhet::run;
    return chain;
}
// Returns a copy, so the lock is not held during the run and set_whole_text_chain need not wait
// for it.
WholeTextChain whole_text_chain() {
    std::lock_guard lk(g_chain_mu);
    return chain_slot();
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ms_or_dash(const std::optional<double>& v) {
    return v ? fmt::format("{:.0f}", *v) : std::string("-");
}

void mark_stage_10() {
    const auto h = host();
    if (h->mark_latency_stage) h->mark_latency_stage(10);
}

std::size_t words_of(std::string_view text) { return sorvi_text::split_whitespace(text).size(); }

// In seconds; 0 means no bound is set, and the chains use their usual deadlines.
std::atomic<std::int64_t> g_unattended_s{0};

std::optional<std::chrono::seconds> unattended_bound() {
    const auto s = g_unattended_s.load();
    return s > 0 ? std::optional(std::chrono::seconds(s)) : std::nullopt;
}

// The whole-text chain's reason codes as the skip the user is told of.
Skip skip_of_reason(std::string_view reason) {
    // A reason not listed in these two tests ends as Failed, so a new code for lateness or
    // readiness has to be added here.
    if (reason == "sen" || reason == "hoering_sen" || reason == "modell_sen") return Skip::TooSlow;
    if (reason == "ingen_hoering" || reason == "ingen_modell" || reason == "server_ikke_klar") return Skip::NotReady;
    return Skip::Failed;
}

Polished polish_whole_text(std::string text, const CleanOptions& options, sidecar::Sidecar& srv,
                           std::optional<Instant> key_up) {
    auto& clock = srv.clock();
    const auto h = host();
    const std::string dictated = text;
    const Instant t0 = clock.now();
    auto hearing = take_pending_hearing();
    // The time allowed counts from the key release, else from the end of the recording, else from
    // now, so time already spent before this call is part of it.
    const Instant base = key_up ? *key_up : hearing ? hearing->stop_instant : t0;
    const auto timeout = std::chrono::duration<double>(helhet_timeout_s(hearing ? std::optional(hearing->audio_s) : std::nullopt));
    const auto unattended = unattended_bound();
    // The unattended bound counts from the start of this call instead, and the audio length plays
    // no part in it.
    const Instant deadline = unattended ? t0 + *unattended
                                        : base + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    const std::size_t words = words_of(dictated);

    std::string_view outcome;
    const auto spec = model::server_spec(false);
    if (!spec) {
        outcome = "ingen_modell";
    } else {
        // Starting does not promise a ready server, so the phase is read afterwards; a server
        // still warming up gives the incoming text back.
        srv.ensure_started(*spec);
        if (srv.phase() != sidecar::Phase::Ready) outcome = "server_ikke_klar";
    }
    if (!outcome.empty()) {
        log_helhet_summary(outcome, words, helhet::HelhetOutcome{}, base, clock.now());
        return {std::move(text), Skip::NotReady};
    }
    const auto vocabulary = h->polish_vocabulary ? h->polish_vocabulary() : std::vector<VocabularyEntry>{};
    std::optional<HearingReceiver> receiver;
    // The stop time and audio length were read above; from here on only the receiver is used, and
    // the chain takes ownership of it.
    if (hearing) receiver = std::move(hearing->receiver);
    helhet::HelhetOutcome run;
    try {
        // The chain works on the copy in dictated, so text is still intact for the return after an
        // exception.
        run = whole_text_chain()(dictated, vocabulary, options.spoken_bokmal_forms != 0, std::move(receiver), srv, deadline);
    } catch (...) {
        platform::log::warn(kTarget, "dizudiv: panicked; rules text");
        return {std::move(text), Skip::Failed};
    }
    mark_stage_10();
    log_helhet_summary(run.reason ? std::string_view(*run.reason) : std::string_view("ok"), words, run, base, clock.now());
    Polished out{std::move(run.text), std::nullopt};
    // A reason does not discard the run's text: the chain's own text is returned, and the skip
    // only tells why it fell short.
    if (run.reason) out.skipped = skip_of_reason(*run.reason);
    return out;
}

Polished polish_pieces(std::string text, std::uint32_t budget_ms, sidecar::Sidecar& srv,
                       std::optional<Instant> key_up) {
    auto& clock = srv.clock();
    const Instant t0 = clock.now();
    const auto spec = model::server_spec(true);
    if (!spec) {
        platform::log::info(kTarget, "dizudiv: no model or server, rules text");
        return {std::move(text), Skip::NotReady};
    }
    srv.ensure_started(*spec);
    if (srv.phase() != sidecar::Phase::Ready) {
        platform::log::info(kTarget, "dizudiv: server not warm yet, rules text");
        return {std::move(text), Skip::NotReady};
    }
    const auto unattended = unattended_bound();
    const Instant deadline = unattended ? t0 + *unattended : stykkevis_deadline(t0, budget_ms, key_up);
    PieceParams params;
    // This bounds a single request, while the deadline below bounds the whole run.
    params.request_timeout = unattended ? std::chrono::nanoseconds(*unattended) : std::chrono::nanoseconds(60s);
    params.deadline = deadline;
    params.piece_words = 30;
    params.salvage_punct = params.restore_nbsp = params.drop_added_stop = true;
    const auto h = host();
    const auto vocabulary = h->vocabulary ? h->vocabulary() : std::vector<std::string>{};
    std::optional<PieceRun> run;
    try {
        // Passes text without moving it, since the failure path below returns it.
        run = run_stykkevis(srv, text, vocabulary, params);
    } catch (...) {
    }
    // Comes before the check of the run, so the stage is marked after an exception too.
    mark_stage_10();
    if (!run) {
        platform::log::warn(kTarget, "dizudiv: panicked; rules text");
        return {std::move(text), Skip::Failed};
    }
    // The outcomes index this array, so their numbers have to follow the order of the log line:
    // accepted, punct, rules, error, late. A number of 5 or more is not counted.
    std::size_t counts[5] = {};
    for (auto o : run->outcomes)
        if (o < 5) ++counts[o];
    platform::log::info(kTarget, "dizudiv: {} pieces, accepted {}, punct {}, rules {}, error {}, late {}, {:.0f} ms",
                        run->pieces, counts[0], counts[1], counts[2], counts[3], counts[4], ms(clock.now() - t0));
    Polished out{std::move(run->text), std::nullopt};
    const auto missed = counts[static_cast<int>(PieceOutcome::Error)] + counts[static_cast<int>(PieceOutcome::Late)];
    if (missed > 0) {
        // A request cut short by the deadline is as late as a piece never sent.
        const bool late = counts[static_cast<int>(PieceOutcome::Late)] > 0 || clock.now() >= deadline;
        out.skipped = late ? Skip::TooSlow : Skip::Failed;
        // With 2 of 5 pieces missed the text is partly polished; with 5 of 5 it is not, and the
        // skip stands for the whole text.
        out.partly = missed < run->pieces;
    }
    return out;
}

}  // namespace

bool looks_like_code(std::string_view text) { return kCode->is_match(text); }

// Returns the reason for leaving the text alone, or none when it may be polished. The level is
// named before nynorsk when both apply, and the code test runs only for the one app kind, so a
// backtick elsewhere does not stop polish.
std::optional<std::string> not_for_this_text(std::string_view text, const CleanOptions& options, AppKind app) {
    const bool below_ryddet = options.level < 2;
    if (options.nynorsk != 0 || below_ryddet) return std::string(below_ryddet ? "level below Ryddet" : "nynorsk");
    if (app == AppKind::ki_og_terminal && looks_like_code(text)) return std::string("looks like code");
    if (sorvi_text::trim(text).empty()) return std::string("empty");
    return std::nullopt;
}

double helhet_timeout_s(std::optional<double> audio_s) {
    // An infinite or NaN length is treated as unknown, because clamp would let NaN through into
    // the deadline.
    if (!audio_s || !std::isfinite(*audio_s)) return 3.97;
    const double d = *audio_s;
    const auto clamp = [](double x) { return std::clamp(x, 0.0, 1.0); };
    // Two ramps add to the base: up to 2 s between 20 and 60 s of audio, then up to 6.03 s between
    // 60 and 150 s. So 20 s of audio gives 3.97, 40 s gives 4.97, 60 s gives 5.97, 105 s gives
    // 8.985, and 150 s or more gives 12.
    return 3.97 + 6.03 * clamp((d - 60) / 90) + 2.0 * clamp((d - 20) / 40);
}

Instant stykkevis_deadline(Instant t0, std::uint32_t budget_ms, std::optional<Instant> key_up) {
    const Instant deadline = t0 + std::chrono::milliseconds(budget_ms);
    // The earlier limit wins. With a budget of 2000 ms and a start 300 ms after key-up, the budget
    // would end at 2300 ms after key-up, so the cap of 1470 applies and 1170 ms remain. A start
    // later than the cap gives a deadline already past.
    return key_up ? std::min(deadline, *key_up + 1470ms) : deadline;
}

void log_helhet_summary(std::string_view outcome, std::size_t words, const helhet::HelhetOutcome& run, Instant base,
                        Instant now) {
    if (!platform::log::enabled(platform::log::Level::info)) return;
    platform::log::info(kTarget,
                        "dizudiv helhet: {}, words {}, hearing {} ms (waited {:.0f}), model {} ms ({}), guard {} ms, "
                        "sentences {}/{} salvaged {} heard {} etter {}, key-up to text {:.0f} ms",
                        outcome, words, ms_or_dash(run.hearing_ms), run.waited_ms, ms_or_dash(run.model_ms),
                        sidecar::last_timings(), ms_or_dash(run.guard_ms), run.sentences_total, run.sentences_kept,
                        run.salvaged, run.heard, run.etter, ms(now - base));
}

void set_whole_text_chain(WholeTextChain chain) {
    std::lock_guard lk(g_chain_mu);
    // An empty chain puts the built-in one back, so the slot never holds an empty function.
    chain_slot() = chain ? std::move(chain) : WholeTextChain(helhet::run);
}

// Gives for example "too_slow_partly" when some pieces were late and others were not; none means
// there was no skip to report.
std::optional<std::string> skip_code(const Polished& p) {
    if (!p.skipped) return std::nullopt;
    std::string code = *p.skipped == Skip::TooSlow ? "too_slow" : *p.skipped == Skip::NotReady ? "not_ready" : "failed";
    if (p.partly) code += "_partly";
    return code;
}

void wait_without_user(std::optional<std::chrono::seconds> bound) {
    // A bound of zero or less is stored as 1 s, because 0 already stands for no bound.
    g_unattended_s.store(bound ? std::max<std::int64_t>(bound->count(), 1) : 0);
}

std::string polish_text(std::string text, const CleanOptions& options, AppKind app) {
    return polish(std::move(text), options, app).text;
}

Polished polish(std::string text, const CleanOptions& options, AppKind app) {
    const auto settings = model::current_settings();
    tilstand::status(settings);
    auto& srv = server();
    // With polish off the pending hearing is taken and dropped, and a server left from earlier use
    // is stopped.
    if (!model::polish_on(settings, model::memory_gib())) {
        (void)take_pending_hearing();
        if (srv.phase() != sidecar::Phase::Stopped) srv.stop();
        return {std::move(text), std::nullopt};
    }
    // Leaving such a text alone is not a skip: the reason goes to the log only, and skip_code
    // reports nothing. The server keeps running for the next text.
    if (const auto why = not_for_this_text(text, options, app)) {
        (void)take_pending_hearing();
        platform::log::info(kTarget, "dizudiv: not for this text ({})", *why);
        return {std::move(text), std::nullopt};
    }
    const auto h = host();
    const std::optional<Instant> key_up = h->key_up_instant ? h->key_up_instant() : std::nullopt;
    if (!model::is_stykkevis(settings)) return polish_whole_text(std::move(text), options, srv, key_up);
    return polish_pieces(std::move(text), settings.budget_ms, srv, key_up);
}

}  // namespace polish
