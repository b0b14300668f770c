// What a Granite Speech run asks of the decoder and what its text becomes:
// run validation, the instruction and its modes, keywords within a budget,
// the chat and plain layouts, and the parsers of inline word times and
// speaker turns.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

#include "granite.h"
#include "log.h"
#include "tokenizer/prompt.h"

namespace tvk::granite {
namespace {

// Shared by validate_run and build_prompt, so a caller reads the same wording whichever of the two
// turns the prefix down.
constexpr const char* kPrefixOnlyPlain =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";
constexpr const char* kVariant41 = "granite-speech-4.1-2b";
constexpr const char* kVariantPlus = "granite-speech-4.1-2b-plus";

// Four ASCII characters compared directly, so neither the locale nor a byte of a multi-byte UTF-8
// character can count as space.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The two ends move towards each other and stop when they meet, so text made of spaces alone gives
// an empty string.
std::string trimmed(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && space(s[a])) ++a;
    while (b > a && space(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
}

// Logs and hands the status back, so a caller can refuse in one return statement. Without
// arguments the text goes through "%s", which keeps a percent sign in it from being read as a
// format.
taleverk_status refuse(taleverk_status st, const char* fmt, auto... args) {
    if constexpr (sizeof...(args) == 0) log(TALEVERK_LOG_ERROR, "%s", fmt);
    else log(TALEVERK_LOG_ERROR, fmt, args...);
    return st;
}

// Encodes into a local list first, so a failed encode leaves the ids already gathered in out
// untouched.
taleverk_status append_encoded(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out) {
    std::vector<int32_t> ids;
    if (taleverk_status st = encode(tok, text, ids)) return st;
    out.insert(out.end(), ids.begin(), ids.end());
    return TALEVERK_STATUS_OK;
}

}  // namespace

// Null parameters mean off. A request on a model without the feature also reads as off here, so
// such a run goes on as plain transcription instead of failing in validate_run or build_prompt.
bool diarize_on(const GraniteModel& m, const taleverk_run_params* p) {
    return p != nullptr && m.has_feature(6) && p->diarize == TALEVERK_CONTROL_ON;
}

// Prompt, token budget and parser all ask this one test, which keeps them in step: the model is
// told to write tags exactly when the tags are parsed. A translation run is never in word mode,
// even if word times were requested.
bool word_mode(const GraniteModel& m, const taleverk_run_params* p) {
    return p != nullptr && m.capabilities.max_timestamp_kind == TALEVERK_TIMESTAMPS_WORD &&
           p->task == TALEVERK_TASK_TRANSCRIBE && p->timestamps == TALEVERK_TIMESTAMPS_WORD;
}

// An empty string counts as no prefix, the same as null.
bool has_prefix(const taleverk_run_params* p) { return p != nullptr && p->prefix != nullptr && p->prefix[0] != '\0'; }

// Checks combinations of options only. A null session or model passes here and is rejected by run,
// while null parameters stand for the defaults.
taleverk_status validate_run(taleverk_session* s, const taleverk_run_params* p) {
    if (s == nullptr || s->model == nullptr || p == nullptr) return TALEVERK_STATUS_OK;
    const auto& m = *static_cast<const GraniteModel*>(s->model);
    const bool diarize = diarize_on(m, p);
    // Tests the raw timestamp request and not word_mode, so a prefix with word times is refused
    // even on a model that cannot produce them. A prefix with translation gets past this point and
    // is refused in build_prompt.
    if (has_prefix(p) && (p->timestamps == TALEVERK_TIMESTAMPS_WORD || diarize))
        return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "%s", kPrefixOnlyPlain);
    if (diarize) {
        if (p->task != TALEVERK_TASK_TRANSCRIBE) return TALEVERK_STATUS_INVALID_ARGUMENT;
        // The comparison leans on the order of the enum: SEGMENT and the kinds ranked above it are
        // refused, because speaker turns parsed from text carry no times.
        if (p->timestamps >= TALEVERK_TIMESTAMPS_SEGMENT) return TALEVERK_STATUS_UNSUPPORTED_TIMESTAMPS;
    }
    return TALEVERK_STATUS_OK;
}

// Matches the whole lower-cased string against the table, with no cutting at a region suffix:
// "zh-CN" becomes "zh-cn" and gives Mandarin, while "pt-BR" matches nothing and gives null. The
// returned pointer is a literal and needs no freeing.
const char* target_language_name(const char* target) {
    if (target == nullptr) return nullptr;
    std::string t = target;
    // The cast matters because tolower is undefined for negative char values, which bytes of
    // non-ASCII input can have.
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    static const struct {
        // Rows with fewer than five names end in null pointers, so the lookup must test for null
        // before comparing. A sixth alias needs a larger array.
        const char* names[5];
        const char* name;
    } kTable[] = {
        {{"de", "deu", "ger", "german"}, "German"},
        {{"fr", "fra", "fre", "french"}, "French"},
        {{"es", "spa", "spanish"}, "Spanish"},
        {{"pt", "por", "portuguese"}, "Portuguese"},
        {{"ja", "jpn", "japanese"}, "Japanese"},
        {{"it", "ita", "italian"}, "Italian"},
        {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
        {{"en", "eng", "english"}, "English"},
    };
    for (const auto& row : kTable)
        for (const char* n : row.names)
            if (n != nullptr && t == n) return row.name;
    return nullptr;
}

// Picks the mode and instruction, adds keywords, then encodes the tokens that go before and after
// the audio. Translation is tested first, then word times, then speakers, and the mode left in out
// tells the later steps what is allowed. After a failure out may be partly filled, so it must not
// be used.
taleverk_status build_prompt(const GraniteModel& m, const taleverk_run_params* p, int32_t vocab_budget, Prompt& out) {
    out = Prompt{};
    const Tokenizer& tok = m.vocab;
    const std::string& variant = m.hparams.variant;
    const bool plus = variant == kVariantPlus;
    // The plus wording differs from the default only by its leading space, which changes the
    // tokens. A variant that matches neither constant gets the last text.
    std::string instruction = variant == kVariant41 ? "transcribe the speech with proper punctuation and capitalization."
                              : plus ? " can you transcribe the speech into a written format?"
                                     : "can you transcribe the speech into a written format?";
    const bool translate = p != nullptr && p->task == TALEVERK_TASK_TRANSLATE;
    const bool diarize = diarize_on(m, p);
    if (translate) {
        if (p->target_language == nullptr || p->target_language[0] == '\0')
            return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "granite: translate task requires a target language");
        const char* name = target_language_name(p->target_language);
        if (name == nullptr)
            return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "granite: target_language '%s' is not advertised",
                          p->target_language);
        instruction = std::string("translate the speech to ") + name + ".";
        out.mode = Mode::translation;
    } else if (word_mode(m, p)) {
        // Both tests can be true at once; without this check the branch order would silently let
        // word times win.
        if (diarize)
            return refuse(TALEVERK_STATUS_INVALID_ARGUMENT,
                          "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the "
                          "other");
        instruction =
            " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
            "centiseconds, e.g. hello [T:45] world [T:82]";
        out.mode = Mode::word_timestamps;
    } else if (diarize) {
        instruction =
            " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
            "before speaker turns.";
        out.mode = Mode::speakers;
    }

    const std::vector<std::string> terms = collect_vocabulary_terms(p);
    if (!terms.empty()) {
        // Keywords reach the prompt in plain transcription on each variant, and in translation on
        // kVariant41 alone. In the other cases they are dropped with a warning and the run goes
        // on.
        if (out.mode == Mode::translation && variant != kVariant41) {
            log(TALEVERK_LOG_WARN, "granite: vocabulary is not supported with translation on this variant; ignoring %zu "
                                   "term(s)",
                terms.size());
        } else if (out.mode == Mode::word_timestamps || out.mode == Mode::speakers) {
            log(TALEVERK_LOG_WARN,
                "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                "attribution); ignoring %zu term(s)",
                terms.size());
        } else {
            // The join pieces turn the terms alpha and beta into " Keywords: alpha, beta", which
            // is appended to the instruction. vocab_budget limits how many tokens this may take.
            PromptTokens section;
            if (taleverk_status st =
                    build_prompt_tokens(tok, terms, TermJoin{" Keywords: ", ", ", ""}, "", vocab_budget, "vocabulary",
                                        section))
                return st;
            // When no term was kept, the instruction must stay as it was, without a bare keyword
            // heading. With terms, the plus variant also switches to its capitalised wording.
            if (section.n_terms_kept > 0) {
                if (plus && !translate) instruction = " Can you transcribe the speech into a written format?";
                instruction += section.terms_text;
                out.vocab_tokens = int32_t(section.vocab_tokens.size());
            }
        }
    }

    const SpecialIds& sp = m.special;
    // The chat layout needs the marker in the template and both role tokens in the vocabulary. If
    // one is absent the plain USER/ASSISTANT layout is used, since a negative id could not be fed
    // to the decoder.
    const bool chat = m.chat_template.find("<|start_of_role|>") != std::string::npos && sp.start_of_role >= 0 &&
                      sp.end_of_role >= 0;
    std::vector<int32_t> prefix_text;
    if (has_prefix(p)) {
        // This is where a prefix combined with translation is caught, since validate_run looks
        // only at word times and speakers.
        if (out.mode != Mode::plain) return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "%s", kPrefixOnlyPlain);
        if (taleverk_status st = encode_prompt_text(tok, p->prefix, prefix_text, "prefix")) return st;
    }
    if (chat) {
        const char* system = plus ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                                    "Granite, developed by IBM. You are a helpful AI assistant"
                                  : "You are a helpful assistant. Please ensure responses are professional, accurate, "
                                    "and safe.";
        // Writes one role header. The markers are pushed by id and only the name goes through the
        // tokenizer, so they cannot be split into ordinary text tokens.
        auto role = [&](std::vector<int32_t>& ids, const char* name) -> taleverk_status {
            ids.push_back(sp.start_of_role);
            if (taleverk_status st = append_encoded(tok, name, ids)) return st;
            ids.push_back(sp.end_of_role);
            return TALEVERK_STATUS_OK;
        };
        // The ids before the audio hold the system turn and the opening of the user turn. The
        // audio follows directly, and the suffix then continues the same user turn with the
        // instruction, closes it and opens the assistant's.
        std::vector<int32_t>& pre = out.prefix;
        if (taleverk_status st = role(pre, "system")) return st;
        if (taleverk_status st = append_encoded(tok, system, pre)) return st;
        pre.push_back(sp.end_of_text);
        if (taleverk_status st = append_encoded(tok, "\n", pre)) return st;
        if (taleverk_status st = role(pre, "user")) return st;
        std::vector<int32_t>& suf = out.suffix;
        if (taleverk_status st = append_encoded(tok, instruction, suf)) return st;
        suf.push_back(sp.end_of_text);
        if (taleverk_status st = append_encoded(tok, "\n", suf)) return st;
        if (taleverk_status st = role(suf, "assistant")) return st;
    } else {
        if (taleverk_status st = append_encoded(tok, "USER: ", out.prefix))
            return refuse(st, "granite: tokenize(prefix) failed");
        // The instruction, line break and opener are encoded as one string, so the tokenizer can
        // merge across their borders; encoding them apart could give other ids.
        if (taleverk_status st = append_encoded(tok, instruction + "\n ASSISTANT:", out.suffix))
            return refuse(st, "granite: tokenize(suffix) failed");
    }
    // The decoder continues the caller's text right after the assistant's opener, in either layout.
    out.suffix.insert(out.suffix.end(), prefix_text.begin(), prefix_text.end());
    return TALEVERK_STATUS_OK;
}

// Puts one id 0 in each audio position; run replaces these with audio embeddings. With 12 prefix
// ids, 50 audio tokens and 20 suffix ids the result has 82 ids, and positions 12 to 61 are the
// zeros. A negative audio count is taken as none.
std::vector<int32_t> prompt_ids(const Prompt& p, int32_t n_audio) {
    std::vector<int32_t> ids = p.prefix;
    ids.resize(ids.size() + size_t(std::max(n_audio, 0)), 0);
    ids.insert(ids.end(), p.suffix.begin(), p.suffix.end());
    return ids;
}

// Text gathers in pending until a tag closes it, and each word starts where the previous tag
// ended. "hello [T:45] world [T:82]" gives hello from 0 to 450 ms and world from 450 to 820 ms.
// Several words before one tag become a single entry.
std::string parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<WordEntry>& words,
                                  std::vector<SegmentEntry>& segments) {
    std::string pending;
    int64_t prev_end = 0, prev_value = -1, wraps = 0;
    // A lone "_" or an empty stretch makes no entry, but the caller still moves prev_end on. In "a
    // [T:10] _ [T:50] b [T:70]" the word b therefore starts at 500 ms, not at 100.
    auto emit = [&](int64_t end) {
        const std::string w = trimmed(pending);
        if (!w.empty() && w != "_") {
            WordEntry e;
            e.text = w;
            e.t0_ms = prev_end;
            e.t1_ms = end;
            words.push_back(std::move(e));
        }
        pending.clear();
    };
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        // compare shortens its range at the end of the string, so a tail of fewer than three
        // characters simply does not match.
        if (text.compare(i, 3, "[T:") == 0) {
            size_t j = i + 3;
            while (j < n && space(text[j])) ++j;
            const size_t digits = j;
            int64_t v = 0;
            bool overflow = false;
            while (j < n && std::isdigit(static_cast<unsigned char>(text[j]))) {
                // Tested before the multiplication, because signed overflow is undefined. The
                // remaining digits are still consumed, and the tag is then rejected as a whole.
                overflow |= v > (INT64_MAX - 9) / 10;
                if (!overflow) v = v * 10 + (text[j] - '0');
                ++j;
            }
            const bool any = j > digits;
            while (j < n && space(text[j])) ++j;
            if (any && !overflow && j < n && text[j] == ']') {
                // Tag values count centiseconds and start again after ten seconds, so a drop means
                // one more turn of 10000 ms: 980 followed by 15 gives 9800 ms, then 150 + 10000 =
                // 10150 ms. Equal values are not a wrap. A pause of ten seconds or more between
                // two tags cannot be seen from the values.
                if (prev_value >= 0 && v < prev_value) ++wraps;
                const int64_t end = v * 10 + wraps * 10000;
                emit(end);
                prev_end = end;
                prev_value = v;
                i = j + 1;
                continue;
            }
        }
        // A malformed tag lands here too. Only its "[" is taken and the scan moves on by one
        // character, so the tag's text stays part of the word.
        pending.push_back(text[i]);
        ++i;
    }
    // Text after the last tag ends with the audio, or at the last tag if that lies beyond the
    // audio, which keeps its end from falling before its start.
    emit(std::max(prev_end, duration_ms));
    std::string full;
    for (const WordEntry& w : words) {
        if (!full.empty()) full += ' ';
        full += w.text;
    }
    // One segment spans the whole list. Both the joined text and first_word = 0 assume that words
    // was empty on entry, as it is when assemble_result calls.
    if (!words.empty()) {
        SegmentEntry seg;
        seg.text = full;
        seg.t0_ms = words.front().t0_ms;
        seg.t1_ms = words.back().t1_ms;
        seg.first_word = 0;
        seg.n_words = int32_t(words.size());
        segments.push_back(std::move(seg));
    }
    return full;
}

// Splits the text at speaker tags: "[Speaker 1]: hi [Speaker 2]: yes" gives the turns (1, hi) and
// (2, yes) and the full text "hi yes". Returns false with the outputs untouched when no valid tag
// is found, so the caller can fall back to plain text.
bool parse_speaker_turns(const std::string& text, std::vector<SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speakers, std::string& full) {
    // Turn 0 collects what comes before the first tag. It also guarantees that turns.back() exists
    // from the first character on.
    std::vector<std::pair<int32_t, std::string>> turns{{0, {}}};
    bool tagged = false;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (text.compare(i, 9, "[Speaker ") == 0 && i + 9 < n && std::isdigit(static_cast<unsigned char>(text[i + 9]))) {
            size_t j = i + 9;
            // The 64-bit value lets the digit loop run just past INT_MAX and stop there without
            // overflow. Such a number, like speaker 0, fails the check below and its tag stays in
            // the text.
            int64_t v = 0;
            while (j < n && std::isdigit(static_cast<unsigned char>(text[j])) && v <= INT_MAX) v = v * 10 + (text[j++] - '0');
            const bool digits_done = j >= n || !std::isdigit(static_cast<unsigned char>(text[j]));
            if (digits_done && v <= INT_MAX && v >= 1 && j < n && text[j] == ']') {
                ++j;
                // The colon and a single space are optional, so "[Speaker 2]yes" opens a turn as
                // well.
                if (j < n && text[j] == ':') ++j;
                if (j < n && text[j] == ' ') ++j;
                // Each tag opens a new turn, even if it repeats the current speaker; neighbouring
                // turns are not merged.
                turns.emplace_back(int32_t(v), std::string{});
                tagged = true;
                i = j;
                continue;
            }
        }
        turns.back().second.push_back(text[i]);
        ++i;
    }
    if (!tagged) return false;
    segments.clear();
    speakers.clear();
    full.clear();
    for (const auto& [speaker, raw] : turns) {
        const std::string t = trimmed(raw);
        // Only an empty preamble is dropped. A tagged turn without words still yields a segment
        // and a speaker entry.
        if (speaker == 0 && t.empty()) continue;
        SegmentEntry seg;
        seg.text = t;
        seg.speaker_id = speaker;
        segments.push_back(std::move(seg));
        if (!t.empty()) {
            if (!full.empty()) full += ' ';
            full += t;
        }
        if (speaker >= 1) {
            SpeakerSegmentEntry sp;
            sp.speaker_id = speaker;
            // The text gives no confidence, and NaN marks that. NaN compares unequal to itself, so
            // a reader has to test it with isnan.
            sp.confidence = NAN;
            speakers.push_back(sp);
        }
    }
    return true;
}

// Tries the parser for the requested mode and falls back to one segment holding the untouched
// text. In the fallback, kind keeps its default, so a word run whose output gave no words does not
// claim word times.
Transcript assemble_result(const GraniteModel& m, const taleverk_run_params* p, const std::string& text,
                           int64_t duration_ms) {
    Transcript r;
    r.raw = text;
    if (word_mode(m, p)) {
        r.full = parse_word_timestamps(text, duration_ms, r.words, r.segments);
        if (!r.words.empty()) {
            r.kind = TALEVERK_TIMESTAMPS_WORD;
            return r;
        }
        r.segments.clear();
    } else if (diarize_on(m, p) && parse_speaker_turns(text, r.segments, r.speakers, r.full)) {
        return r;
    }
    r.full = text;
    SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = duration_ms;
    r.segments.push_back(std::move(seg));
    return r;
}

// Takes the transcript by value, so its strings and lists can be moved into the session. The token
// list is cleared because the transcript brings none, and a previous run's tokens would not match
// the new text.
void store_transcript(taleverk_session& s, Transcript t) {
    s.raw_text = std::move(t.raw);
    s.full_text = std::move(t.full);
    s.words = std::move(t.words);
    s.segments = std::move(t.segments);
    s.speaker_segments = std::move(t.speakers);
    s.tokens.clear();
    s.returned_timestamp_kind = t.kind;
    s.has_result = 1;
}

}  // namespace tvk::granite
