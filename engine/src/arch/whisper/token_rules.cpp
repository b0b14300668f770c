/*
 * Applies the timestamp grammar to a step's logits, picks and scores tokens, and turns a finished
 * window's tokens into text, timed segments and a compression ratio. Ids in [b, v) are timestamps,
 * where id - b counts steps of 20 ms from the window start. A forbidden token is set to minus
 * infinity, and the sums and sampling weights skip such entries, so apply_timestamp_rules must run
 * before a token is chosen. The functions keep no state between calls; the token lists, generator
 * and scratch buffer belong to the caller.
 */
#include "token_rules.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tvk::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Highest id that counts as text. Comparisons cast the id to unsigned, so a negative id becomes
// huge and is left out too.
constexpr int32_t kLastTextId = 50256;

bool is_ts(int32_t id, int32_t b, int32_t v) { return id >= b && id < v; }

// The range is half-open and clamped to the vector, so callers may pass bounds past either end; an
// empty range does nothing.
void mask_range(std::vector<float>& l, int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, static_cast<int64_t>(l.size()));
    for (int64_t i = from; i < to; ++i) l[static_cast<size_t>(i)] = kNegInf;
}

// m + ln sum exp(x - m) over the finite values of [from, to); -inf when none.
double log_sum_exp(const std::vector<float>& l, size_t from, size_t to, double scale = 1.0) {
    // Subtracting the maximum keeps every exponent at or below zero, so large logits cannot
    // overflow: two values of 1000 give 1000 + ln 2, about 1000.69.
    double m = -std::numeric_limits<double>::infinity();
    for (size_t i = from; i < to; ++i)
        if (std::isfinite(l[i])) m = std::max(m, scale * l[i]);
    if (!std::isfinite(m)) return -std::numeric_limits<double>::infinity();
    double s = 0;
    for (size_t i = from; i < to; ++i)
        if (std::isfinite(l[i])) s += std::exp(scale * l[i] - m);
    if (!(s > 0)) return -std::numeric_limits<double>::infinity();
    return m + std::log(s);
}

std::string trim4(const std::string& s) {
    const char* ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

// Edits l in place and needs at least v entries in it. tokens must hold only what this window has
// produced, because an empty list is taken as the window's start.
void apply_timestamp_rules(std::vector<float>& l, const std::vector<int32_t>& tokens, bool timestamps,
                           int32_t no_ts, int32_t b, int32_t v, int32_t eot, int32_t initial_ts_index) {
    if (!timestamps) return;
    if (no_ts >= 0 && no_ts < v) l[static_cast<size_t>(no_ts)] = kNegInf;
    const size_t n = tokens.size();
    const bool last_ts = n > 0 && is_ts(tokens.back(), b, v);
    bool pen_ts = true;
    if (n >= 2) {
        const int32_t p = tokens[n - 2];
        pen_ts = is_ts(p, b, v);
        // Two timestamps in a row close one segment and open the next, so text or an end must
        // follow. A timestamp right after text must be paired or end the window, so ids below eot
        // are masked.
        if (last_ts) {
            if (pen_ts) mask_range(l, b, v);
            else mask_range(l, 0, std::min(eot, v));
        }
    } else if (last_ts) {
        mask_range(l, b, v);
    }
    // Time may not run backwards. With b = 100, tokens 100, 7, 110 leave 110 allowed, since the
    // next segment may open where this one closed. After 100, 7, 110, 8 the limit is 111, so a
    // segment cannot close at its own start.
    for (size_t i = n; i-- > 0;)
        if (is_ts(tokens[i], b, v)) {
            const int64_t t = tokens[i];
            const int64_t limit = std::min<int64_t>(last_ts && !pen_ts ? t : t + 1, v);
            mask_range(l, b, limit);
            break;
        }
    // The first token must be a timestamp. An initial index of 50 keeps b to b + 50 and masks from
    // b + 51.
    if (n == 0) {
        mask_range(l, 0, b);
        if (initial_ts_index >= 0 && int64_t{b} + initial_ts_index + 1 < v) mask_range(l, int64_t{b} + initial_ts_index + 1, v);
    }
    // Forces a timestamp when all of them together outweigh the best single other token, even if
    // none wins alone: three at 1.0 sum to 1 + ln 3, about 2.10, and beat a text logit of 2.0.
    // This must come last, so that masked timestamps add nothing to the sum.
    if (b < v && b > 0) {
        const double g = log_sum_exp(l, static_cast<size_t>(b), static_cast<size_t>(v));
        double h = -std::numeric_limits<double>::infinity();
        for (int32_t i = 0; i < b; ++i) h = std::max(h, static_cast<double>(l[static_cast<size_t>(i)]));
        if (g > h) mask_range(l, 0, b);
    }
}

// The score is the log-softmax at temperature 1. Ties go to the lowest id; an empty or fully
// masked vector gives id 0 with minus infinity.
int32_t choose_greedy(const std::vector<float>& l, float& logprob) {
    if (l.empty()) {
        logprob = kNegInf;
        return 0;
    }
    const auto best = static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    const double lse = log_sum_exp(l, 0, l.size());
    logprob = std::isfinite(lse) ? static_cast<float>(l[static_cast<size_t>(best)] - lse) : kNegInf;
    return best;
}

// Draws an id with probability proportional to exp(l / temperature). w is scratch space that keeps
// its allocation between calls. A fully masked vector returns 0 without using the generator.
int32_t sample_token(const std::vector<float>& l, std::mt19937& rng, std::vector<double>& w, float temperature) {
    double m = -std::numeric_limits<double>::infinity();
    for (float x : l)
        if (std::isfinite(x)) m = std::max(m, static_cast<double>(x));
    if (!std::isfinite(m)) return 0;
    w.assign(l.size(), 0.0);
    double s = 0;
    for (size_t i = 0; i < l.size(); ++i)
        if (std::isfinite(l[i])) s += (w[i] = std::exp((l[i] - m) / temperature));
    // At temperature 0 the top weight is exp(0 / 0), which is NaN, so this test fails over to the
    // largest logit.
    if (!(s > 0)) return static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    // Two 32-bit draws form one 64-bit fraction of s. With weights 0, 1, 0.5 and u = 1.2 the
    // running sums are 0, 1, 1.5, so index 2 is taken. The strict comparison stops a zero weight
    // at the front from being chosen when u is 0.
    const uint64_t a = rng(), b = rng();
    const double u = s * static_cast<double>(a + (b << 32)) * 0x1p-64;
    double acc = 0;
    for (size_t i = 0; i < w.size(); ++i)
        if ((acc += w[i]) > u) return static_cast<int32_t>(i);
    return static_cast<int32_t>(l.size()) - 1;
}

// For logits 2 and 0 at temperature 0.5 the scaled values are 4 and 0, so index 0 scores about
// -0.018. A temperature of zero or less is scored as 1, matching choose_greedy.
float token_logprob(const std::vector<float>& l, int32_t index, float temperature) {
    if (index < 0 || static_cast<size_t>(index) >= l.size()) return kNegInf;
    // The distribution sampled at temperature T is softmax(l / T).
    const double s = temperature > 0 ? 1.0 / temperature : 1.0;
    const double lse = log_sum_exp(l, 0, l.size(), s);
    if (!std::isfinite(lse) || !std::isfinite(l[static_cast<size_t>(index)])) return kNegInf;
    return static_cast<float>(s * l[static_cast<size_t>(index)] - lse);
}

void append_pass_token(std::vector<int32_t>& tokens, std::vector<int32_t>& text_tokens, int32_t b, int32_t v,
                       int32_t id) {
    tokens.push_back(id);
    if (static_cast<uint32_t>(id) <= kLastTextId && !is_ts(id, b, v)) text_tokens.push_back(id);
}

// Packs each id low byte first and divides the raw size by the zlib size, so repetitive output
// scores higher. A vocabulary of 51865 takes 2 bytes per id. Empty input or a zlib error gives 0.
float compression_ratio(const std::vector<int32_t>& tokens, int32_t v) {
    if (tokens.empty()) return 0.0f;
    const size_t per = v < 2 ? 1 : static_cast<size_t>(std::floor(std::log2(static_cast<double>(v)) * 0.125)) + 1;
    std::string raw;
    raw.reserve(tokens.size() * per);
    for (int32_t t : tokens)
        for (size_t k = 0; k < per && k < 4; ++k) raw.push_back(static_cast<char>((static_cast<uint32_t>(t) >> (8 * k)) & 0xff));
    // out_len goes in as the buffer's capacity and comes back as the compressed size;
    // compressBound covers the worst case.
    uLongf out_len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<Bytef> out(out_len);
    if (compress2(out.data(), &out_len, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK ||
        out_len == 0)
        return 0.0f;
    return static_cast<float>(raw.size()) / static_cast<float>(out_len);
}

std::string segment_text(const std::vector<int32_t>& tokens, size_t begin, size_t end, const Tokenizer& vocab,
                         int32_t b) {
    std::vector<int32_t> text;
    for (size_t i = begin; i < end && i < tokens.size(); ++i)
        if (static_cast<uint32_t>(tokens[i]) <= kLastTextId && tokens[i] < b) text.push_back(tokens[i]);
    if (text.empty()) return "";
    return trim4(vocab.decode(text));
}

// f counts 10 ms frames, two per timestamp step, and advance is how many of them to move on.
// token_lists is filled even with timestamps off or when a slice has no text, so it can be longer
// than segments.
WindowSegments build_segments(const std::vector<int32_t>& tok, const Tokenizer& vocab, int64_t t0, int32_t f,
                              bool timestamps, int32_t b, int32_t v, int64_t end_ms) {
    WindowSegments w;
    w.advance = f;
    const size_t n = tok.size();
    auto ts = [&](size_t i) { return is_ts(tok[i], b, v); };
    auto keep = [&](int64_t start, int64_t end, size_t s, size_t e) {
        if (!timestamps) return;
        std::string text = segment_text(tok, s, e, vocab, b);
        if (text.empty()) return;
        SegmentEntry seg;
        seg.text = std::move(text);
        seg.t0_ms = std::min(start, end_ms);
        seg.t1_ms = std::min(end, end_ms);
        w.segments.push_back(std::move(seg));
    };
    std::vector<size_t> pair_ends;
    bool single_ending = false;
    if (n >= 2) {
        for (size_t i = 0; i + 1 < n; ++i)
            if (ts(i) && ts(i + 1)) pair_ends.push_back(i + 1);
        single_ending = !ts(n - 2) && ts(n - 1);
    }
    // Without a timestamp pair the window is one segment and advance stays f. It ends at the last
    // timestamp other than b, or at the window's end: f = 3000 gives 1500 steps, or 30000 ms.
    if (pair_ends.empty()) {
        if (n == 0) return w;
        int64_t d = f / 2;
        for (size_t i = n; i-- > 0;)
            if (ts(i) && tok[i] != b) {
                d = tok[i] - b;
                break;
            }
        keep(t0, t0 + d * 20, 0, n);
        w.token_lists.push_back(tok);
        return w;
    }
    // Each cut falls between the two timestamps of a pair, except that the last slice also takes
    // in its pair's second one. With b = 100, tokens 100, 5, 120, 120, 6 give one slice of four
    // ending at 120, and the trailing 6 is left out.
    std::vector<size_t> ends = pair_ends;
    if (single_ending) ends.push_back(n);
    else ends.back() += 1;
    size_t s = 0;
    for (size_t j = 0; j < ends.size(); ++j) {
        const size_t e = ends[j];
        const bool last_open = j + 1 == ends.size() && !single_ending;
        const int64_t k = static_cast<int64_t>(e) - (last_open ? 2 : 1);
        if (e > s && ts(s) && k >= static_cast<int64_t>(s) && k < static_cast<int64_t>(n) && ts(static_cast<size_t>(k))) {
            const int64_t start = t0 + int64_t{tok[s] - b} * 20;
            // A closing timestamp earlier than the opening one gives a zero-length segment instead
            // of a negative one.
            const int64_t end = tok[static_cast<size_t>(k)] < tok[s] ? start : t0 + int64_t{tok[static_cast<size_t>(k)] - b} * 20;
            keep(start, end, s, e);
            w.token_lists.emplace_back(tok.begin() + static_cast<std::ptrdiff_t>(s), tok.begin() + static_cast<std::ptrdiff_t>(e));
        }
        s = e;
    }
    // Resumes at the last closed timestamp, so unfinished text after it is decoded again: 120 with
    // b = 100 advances 40 frames. After a single closing timestamp the whole window counts as
    // consumed.
    if (!single_ending) {
        const size_t e = ends.back();
        if (e >= 2 && ts(e - 2)) w.advance = (tok[e - 2] - b) * 2;
    }
    return w;
}

// Neighbouring ids below b are decoded in one call, and any id from b up prints as a time: b + 125
// becomes <|2.50|>.
std::string raw_text_with_timestamps(const Tokenizer& vocab, const std::vector<int32_t>& tokens, int32_t b) {
    std::string out;
    std::vector<int32_t> pending;
    for (int32_t id : tokens) {
        if (id < b) {
            pending.push_back(id);
            continue;
        }
        if (!pending.empty()) out += vocab.decode(pending);
        pending.clear();
        char ts[32];
        std::snprintf(ts, sizeof ts, "<|%.2f|>", (id - b) * 0.02);
        out += ts;
    }
    if (!pending.empty()) out += vocab.decode(pending);
    return out;
}

}  // namespace tvk::whisper
