// The MOSS prompt (the file's prefix, the audio placeholders with time
// markers spelled in digit tokens, the file's suffix or the instruction
// re-rendered with the run's terms) and the speaker turns read back from
// the generated text.
#include <cmath>
#include <cstring>
#include <limits>

#include "log.h"
#include "moss.h"
#include "tokenizer/prompt.h"

namespace tvk::moss {
namespace {

// Builds the decoder's prompt and turns its generated text back into segments. On the way in,
// vocabulary_suffix picks the closing tokens and build_prompt sets them after the prefix and the
// audio placeholders. On the way out, assemble_transcript stores the raw text, has
// parse_speaker_turns split it at bracketed times and speaker tags, and strips what the run did
// not ask for. The two bracket readers write their results only on success, so the parser can try
// one form after another from the same index.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[" digits ["." digits] "]" at i: its value in ms and the index after it.
bool time_marker(const std::string& t, size_t i, int64_t& ms, size_t& end) {
    if (i >= t.size() || t[i] != '[') return false;
    size_t j = i + 1;
    int64_t sec = 0;
    const size_t digits_from = j;
    for (; j < t.size() && is_digit(t[j]); ++j) {
        // Stops before the value can overflow: the bound leaves room for one more digit, the
        // factor 1000 and the rounded fraction.
        if (sec > (std::numeric_limits<int64_t>::max() / 1000 - 9) / 10) return false;
        sec = sec * 10 + (t[j] - '0');
    }
    if (j == digits_from) return false;
    int64_t frac = 0;
    if (j < t.size() && t[j] == '.') {
        const size_t from = ++j;
        for (; j < t.size() && is_digit(t[j]); ++j) {
            const size_t k = j - from;
            // The first three decimals become milliseconds by place, so ".5" gives 500 and ".05"
            // gives 50. A fourth digit of 5 or more rounds up and later ones are ignored.
            // "[1.9996]" gives 999 + 1 = 1000, which carries into the second and yields 2000 ms.
            if (k < 3) frac += (t[j] - '0') * (k == 0 ? 100 : k == 1 ? 10 : 1);
            if (k == 3 && t[j] >= '5') frac += 1;
        }
        if (j == from) return false;
    }
    if (j >= t.size() || t[j] != ']') return false;
    ms = sec * 1000 + frac;
    end = j + 1;
    return true;
}

// "[S" digits "]" at i with a value of 1 to 2147483647.
bool speaker_tag(const std::string& t, size_t i, int32_t& speaker, size_t& end) {
    if (i + 1 >= t.size() || t[i] != '[' || t[i + 1] != 'S') return false;
    size_t j = i + 2;
    int64_t v = 0;
    for (; j < t.size() && is_digit(t[j]); ++j) {
        v = v * 10 + (t[j] - '0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the number
        // is.
        if (v > std::numeric_limits<int32_t>::max()) return false;
    }
    // Refuses a tag without digits and speaker 0. Leading zeros are accepted: "[S01]" is speaker
    // 1.
    if (j == i + 2 || j >= t.size() || t[j] != ']' || v < 1) return false;
    speaker = int32_t(v);
    end = j + 1;
    return true;
}

std::string trimmed(const std::string& s) {
    const char* ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    // Text of nothing but whitespace returns here, since substr would throw when given npos as its
    // start.
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// A time of -1 means the text gave none. Parsed times are never negative, so the two cannot be
// confused.
struct Turn {
    int64_t start = -1, end = -1;
    int32_t speaker = 0;
    std::string text;
};

// Bytes E4 to E9 lead the three-byte UTF-8 sequences for U+4000 to U+9FFF. The loop bound requires
// two more bytes after the lead.
bool holds_cjk_lead(const std::string& s) {
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0xE4 && b <= 0xE9) return true;
    }
    return false;
}

}  // namespace

// A positive n_ctx can lower the model's limit but not raise it; 0 or less selects the model's
// own.
int32_t context_limit(int32_t n_ctx, const MossHParams& h) {
    return n_ctx > 0 && n_ctx < h.max_position_embeddings ? n_ctx : h.max_position_embeddings;
}

int32_t generation_budget(int32_t t_enc, int32_t room) {
    // For t_enc 100 this asks for 328 tokens, for t_enc 50 the floor of 256. A room of 200 cuts
    // either to 200, and a negative room gives 0.
    return std::max(0, std::min(std::max(256, 2 * t_enc + 128), room));
}

Prompt build_prompt(const MossHParams& h, int32_t t_enc, const std::vector<int32_t>& suffix) {
    Prompt p;
    p.ids = h.prompt_prefix_tokens;
    int32_t written = 0;
    // Takes a running total, not an amount to add, so a call with a count already reached writes
    // nothing. The position is recorded before the push, which makes it the placeholder's own
    // index.
    auto audio_until = [&](int64_t count) {
        for (; written < count; ++written) {
            p.audio_positions.push_back(int32_t(p.ids.size()));
            p.ids.push_back(h.audio_token_id);
        }
    };
    const int32_t E = h.time_marker_every_seconds;
    if (h.enable_time_marker && E >= 1) {
        // Both values are cut to whole numbers. With 12.5 tokens per second, a marker every 5
        // seconds and t_enc 150, M is 62 and N is 12: 62 placeholders, "5", 62 more, "10" as two
        // digit tokens, then the last 26.
        const int64_t M = int64_t(h.audio_tokens_per_second * float(E));
        const int64_t N = int64_t(float(t_enc) / h.audio_tokens_per_second);
        for (int64_t k = 1; M >= 1 && k * E <= N; ++k) {
            // The cap keeps float rounding in M and N from writing more placeholders than there
            // are audio embeddings.
            audio_until(std::min<int64_t>(k * M, t_enc));
            for (char c : std::to_string(k * E)) p.ids.push_back(h.digit_tokens[size_t(c - '0')]);
        }
    }
    // Writes the remainder after the last marker, or the whole audio when markers are off, so the
    // placeholders always number t_enc.
    audio_until(t_enc);
    p.ids.insert(p.ids.end(), suffix.begin(), suffix.end());
    return p;
}

taleverk_status vocabulary_suffix(const MossModel& m, const taleverk_run_params* p, int32_t budget,
                                  std::vector<int32_t>& out, int32_t& n_vocab_tokens) {
    const MossHParams& h = m.hparams;
    // The stored suffix goes in first, so the early returns below leave a usable prompt.
    out = h.prompt_suffix_tokens;
    n_vocab_tokens = 0;
    const std::vector<std::string> terms = collect_vocabulary_terms(p);
    if (terms.empty()) return TALEVERK_STATUS_OK;
    // The label follows the script of the instruction, so the terms read on in the same language.
    const char* label = holds_cjk_lead(h.prompt_instruction) ? "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A"
                                                             : " Hotwords: ";
    PromptTokens r;
    if (taleverk_status st =
            build_prompt_tokens(m.vocab, terms, TermJoin{label, ", ", ""}, "", std::max(budget, 0), "moss run", r))
        return st;
    n_vocab_tokens = int32_t(r.vocab_tokens.size());
    if (r.n_terms_kept == 0) return TALEVERK_STATUS_OK;
    std::vector<int32_t> instruction;
    if (taleverk_status st = encode(m.vocab, h.prompt_instruction, instruction)) return st;
    // The terms go between the instruction and the tail. Without them this is the sequence
    // vocabulary_test compares with the stored suffix.
    out = h.instruction_head_tokens;
    out.insert(out.end(), instruction.begin(), instruction.end());
    out.insert(out.end(), r.vocab_tokens.begin(), r.vocab_tokens.end());
    out.insert(out.end(), h.instruction_tail_tokens.begin(), h.instruction_tail_tokens.end());
    return TALEVERK_STATUS_OK;
}

// Scans once from left to right, then fills in missing times. Given
// "[1.5][S1]Hi[2][2.5][S2]Yo[3]", it yields speaker 1 from 1500 to 2000 ms and speaker 2 from 2500
// to 3000 ms.
bool parse_speaker_turns(const std::string& t, int64_t duration_ms, Transcript& out) {
    std::vector<Turn> turns;
    std::string outside;
    bool open = false;
    auto current = [&]() -> std::string& { return open ? turns.back().text : outside; };
    auto close = [&](int64_t end) {
        if (open) turns.back().end = end;
        open = false;
    };
    auto start = [&](int64_t at, int32_t speaker) {
        turns.push_back(Turn{at, -1, speaker, {}});
        open = true;
    };
    for (size_t i = 0; i < t.size();) {
        if (t[i] != '[') {
            current().push_back(t[i++]);
            continue;
        }
        int64_t ms = 0, ms2 = 0;
        int32_t speaker = 0;
        size_t j = 0, j2 = 0, j3 = 0;
        if (time_marker(t, i, ms, j)) {
            if (speaker_tag(t, j, speaker, j2)) {
                close(ms);
                start(ms, speaker);
                i = j2;
            } else if (time_marker(t, j, ms2, j2) && speaker_tag(t, j2, speaker, j3)) {
                // Two times before a tag are the end of the running turn and the start of the
                // next. With no turn open there is nothing to end: the first time is kept as plain
                // text and the next pass reads the second one with its tag.
                if (open) {
                    close(ms);
                    start(ms2, speaker);
                    i = j3;
                } else {
                    outside.append(t, i, j - i);
                    i = j;
                }
            } else if (j == t.size() && open) {
                close(ms);
                i = j;
            } else {
                // A time that borders no turn is something the speaker's text contains, so it is
                // kept as written.
                current().append(t, i, j - i);
                i = j;
            }
        } else if (speaker_tag(t, i, speaker, j)) {
            // A tag without a time leaves both the old turn's end and the new turn's start to be
            // filled in below.
            close(-1);
            start(-1, speaker);
            i = j;
        } else {
            current().push_back(t[i++]);
        }
    }
    close(-1);
    if (turns.empty()) return false;
    if (turns[0].start < 0) turns[0].start = 0;
    // Runs forward so that the previous start is already filled, and before the ends are filled,
    // because -1 still has to show which ends were missing. For "[1][S1]a[S2]b[5]", speaker 2
    // starts at 1000, the start of speaker 1.
    for (size_t k = 1; k < turns.size(); ++k) {
        if (turns[k].start == -1) turns[k].start = turns[k - 1].end != -1 ? turns[k - 1].end : turns[k - 1].start;
        if (turns[k].start < 0) turns[k].start = 0;
    }
    for (size_t k = turns.size(); k-- > 0;) {
        if (turns[k].end == -1) turns[k].end = k + 1 == turns.size() ? duration_ms : turns[k + 1].start;
        // Times in the text may run backwards; an end before its start is pulled up to it, giving
        // a turn of zero length.
        if (turns[k].end < turns[k].start) turns[k].end = turns[k].start;
    }
    out = Transcript{};
    const std::string head = trimmed(outside);
    if (!head.empty()) {
        out.segments.push_back(SegmentEntry{head, 0, turns[0].start});
        out.full_text = head;
    }
    for (const Turn& turn : turns) {
        SegmentEntry seg;
        seg.text = trimmed(turn.text);
        seg.t0_ms = turn.start;
        seg.t1_ms = turn.end;
        seg.speaker_id = turn.speaker;
        // A turn without text adds neither words nor a space to the full text, yet still gets its
        // segment and speaker entry.
        if (!seg.text.empty()) out.full_text += (out.full_text.empty() ? "" : " ") + seg.text;
        out.segments.push_back(seg);
        out.speakers.push_back(SpeakerSegmentEntry{turn.start, turn.end, turn.speaker,
                                                   std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

void assemble_transcript(taleverk_session& s, const taleverk_run_params* p, const std::string& text,
                         int64_t duration_ms) {
    s.raw_text = text;
    s.tokens.clear();
    s.words.clear();
    s.detected_language.clear();
    Transcript t;
    if (parse_speaker_turns(text, duration_ms, t)) {
        // A null p counts as neither speakers nor times requested.
        const bool speakers = p != nullptr && p->diarize == TALEVERK_CONTROL_ON;
        const bool times = p != nullptr && p->timestamps != TALEVERK_TIMESTAMPS_NONE;
        if (!speakers) {
            t.speakers.clear();
            // 0 cannot be mistaken for a speaker, as speaker_tag accepts 1 and up.
            for (SegmentEntry& seg : t.segments) seg.speaker_id = 0;
        }
        if (!times) {
            for (SegmentEntry& seg : t.segments) seg.t0_ms = seg.t1_ms = 0;
            for (SpeakerSegmentEntry& seg : t.speakers) seg.t0_ms = seg.t1_ms = 0;
        }
        s.full_text = t.full_text;
        s.segments = std::move(t.segments);
        s.speaker_segments = std::move(t.speakers);
        s.returned_timestamp_kind = times ? TALEVERK_TIMESTAMPS_SEGMENT : TALEVERK_TIMESTAMPS_NONE;
    } else {
        // Without a speaker tag the text is kept untrimmed as one segment over the whole duration,
        // and no timestamp kind is reported even if the run asked for one.
        s.full_text = text;
        s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
        s.segments.assign(1, SegmentEntry{text, 0, duration_ms});
        s.speaker_segments.clear();
    }
    s.has_result = 1;
}

}  // namespace tvk::moss
