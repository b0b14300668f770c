// Live streams over a session: the checks before anything starts, the state
// machine, the sticky failure state, and the split of the text into a
// committed part that only grows and a tentative part.
#include <algorithm>
#include <cstring>
#include <new>

#include "guard.h"
#include "log.h"
#include "model.h"
#include "records.h"
#include "session.h"

namespace tvk {
namespace {

// Feed and finalize run only in kStreaming, and begin is refused only there, so a finalized or
// failed stream can be begun again without a reset.
enum StreamStateValue : int32_t { kIdle = 0, kStreaming = 1, kFinalized = 2, kFailed = 3 };
enum Policy : int32_t { kAuto = 0, kOnFinalize = 1, kStablePrefix = 2 };

// Cut back to the start of a UTF-8 character of f.
size_t char_start(const std::string& f, size_t d) {
    // Continuation bytes are 10xxxxxx, so an offset inside a character walks back to its lead
    // byte: in "é" (C3 A9) offset 1 becomes 0. An offset at or past the end gives the full size.
    d = std::min(d, f.size());
    while (d > 0 && d < f.size() && (static_cast<uint8_t>(f[d]) & 0xC0) == 0x80) --d;
    return d;
}

// Counts equal bytes, not characters, so the result can fall inside a UTF-8 sequence; the callers
// pass it through char_start before cutting.
size_t common_prefix(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Architectures listed here set the commit target by the committed counts in the stream state; for
// the others the target comes from agreement between successive texts.
bool native_commit_points(const taleverk_model& m) {
    const std::string_view name = m.arch_name();
    return name == "parakeet" || name == "moonshine_streaming";
}

// The commit target in bytes of the full text under the architecture's own
// committed counts.
size_t native_target(const taleverk_session& s) {
    const std::string& f = s.full_text;
    const StreamState& st = s.stream;
    // Token counts win over word and segment counts. The count is capped at the tokens present, so
    // one larger than the list takes them all.
    if (st.committed_tokens >= 1) {
        std::string committed;
        const size_t n = std::min<size_t>(static_cast<size_t>(st.committed_tokens), s.tokens.size());
        for (size_t i = 0; i < n; ++i) committed += s.tokens[i].text;
        std::string_view sv(committed);
        // Token texts may start with a space that the full text lacks. With tokens " Hello" and "
        // world", one committed and the full text "Hello world", the space is dropped and the
        // target is 5.
        if (!sv.empty() && sv[0] == ' ' && (f.empty() || f[0] != ' ')) sv.remove_prefix(1);
        if (f.compare(0, sv.size(), sv) == 0) return sv.size();
        // When the joined tokens differ from the full text, only the part both share can be
        // committed.
        return char_start(f, common_prefix(f, sv));
    }
    // Without committed tokens there is no partial target: the whole text counts once the words or
    // the segments are all committed, otherwise nothing does. A count of 0 never qualifies, even
    // with an empty list.
    const bool all_words = st.committed_words >= 1 && static_cast<size_t>(st.committed_words) >= s.words.size();
    const bool all_segments =
        st.committed_segments >= 1 && static_cast<size_t>(st.committed_segments) >= s.segments.size();
    return all_words || all_segments ? f.size() : 0;
}

// The agreement rule: the prefix the last n full texts share.
size_t agreement_target(taleverk_session& s) {
    StreamState& st = s.stream;
    // 0 means the default of 3 texts; 1 means each text agrees with itself, so all of it is
    // committed at once and no history is kept.
    const int32_t n = st.agreement_n == 0 ? 3 : st.agreement_n;
    const std::string& f = s.full_text;
    if (n == 1) return f.size();
    st.history.push_back(f);
    while (st.history.size() > static_cast<size_t>(n)) st.history.erase(st.history.begin());
    // Until n texts have been seen nothing is agreed, so the first n − 1 steps commit nothing.
    if (st.history.size() < static_cast<size_t>(n)) return 0;
    size_t d = st.history.front().size();
    // Comparing each text with the oldest is enough to find the prefix shared by all. For "the
    // cat", "the car" and "the cart" it is "the ca", so d is 6.
    for (const std::string& h : st.history) d = std::min(d, common_prefix(st.history.front(), h));
    return char_start(f, std::min(d, f.size()));
}

struct CommitChange {
    bool committed = false;
    bool tentative = false;
};

// Moves text from tentative to committed after a successful step. Committed text is only appended
// to, except at the end under kOnFinalize or while still empty, when it becomes the full text. The
// returned flags come from comparing both strings with their values on entry.
CommitChange commit(taleverk_session& s, bool final_step) {
    StreamState& st = s.stream;
    const std::string before_c = st.committed_text;
    const std::string before_t = st.tentative_text;
    const std::string& f = s.full_text;
    if (!s.has_result) {
        st.tentative_text.clear();
    } else if (final_step) {
        if (st.commit_policy == kOnFinalize || st.committed_text.empty())
            st.committed_text = f;
        else if (f.compare(0, st.committed_text.size(), st.committed_text) == 0)
            st.committed_text.append(f, st.committed_text.size());
        st.full_committed_len = f.size();
        st.tentative_text.clear();
    } else {
        size_t d = 0;
        if (st.commit_policy == kOnFinalize)
            d = 0;
        else if (native_commit_points(*s.model))
            d = native_target(s);
        else
            d = agreement_target(s);
        // The full text may have become shorter or changed since the last step, so the stored
        // length is clamped and moved to a character start before it is used as an offset.
        const size_t c0 = char_start(f, static_cast<size_t>(st.full_committed_len));
        const size_t d1 = char_start(f, d);
        // Grows only when the target lies past the committed end and the new text still starts
        // with exactly the committed bytes. With "the ca" committed and a target of 9, bytes 6 to
        // 8 are appended; a target of 4 changes nothing.
        if (c0 < d1 && f.compare(0, c0, st.committed_text) == 0) {
            st.committed_text.append(f, c0, d1 - c0);
            st.full_committed_len = d1;
        }
        st.tentative_text = st.full_committed_len < f.size() ? f.substr(st.full_committed_len) : std::string();
    }
    return {st.committed_text != before_c, st.tentative_text != before_t};
}

struct Before {
    int32_t revision;
    std::string full_text;
    uint8_t has_result;
};

void fill_update(taleverk_session& s, const Before& b, const CommitChange& ch, taleverk_stream_update& u) {
    const bool changed = s.has_result != b.has_result || s.full_text != b.full_text || ch.committed || ch.tentative;
    if (changed || u.result_changed == 1) {
        // The slot may have raised the revision itself; it is raised here only if it still has its
        // earlier value, so that one change isn't counted twice.
        if (s.stream.revision == b.revision) ++s.stream.revision;
        u.result_changed = 1;
    } else {
        // Nothing visible differs, but a revision moved by the slot is still reported as a change.
        u.result_changed = s.stream.revision != b.revision ? 1 : 0;
    }
    u.revision = s.stream.revision;
    u.committed_changed = ch.committed ? 1 : 0;
    u.tentative_changed = ch.tentative ? 1 : 0;
}

void fail(taleverk_session& s, taleverk_status st) {
    s.stream.state = kFailed;
    s.stream.error_status = st;
}

// Calls an architecture slot; its failure or exception makes the stream fail.
template <class F>
taleverk_status call_slot(taleverk_session& s, F&& slot) {
    taleverk_status st = TALEVERK_STATUS_OK;
    try {
        st = slot();
    } catch (const std::bad_alloc&) {
        fail(s, TALEVERK_STATUS_OUT_OF_MEMORY);
        throw;
    } catch (...) {
        fail(s, TALEVERK_STATUS_BACKEND_ERROR);
        throw;
    }
    if (st != TALEVERK_STATUS_OK) fail(s, st);
    return st;
}

taleverk_status read_stream_params(const taleverk_stream_params* in, taleverk_stream_params& p) {
    p = taleverk_stream_params{};
    p.struct_size = sizeof p;
    if (in == nullptr) return TALEVERK_STATUS_OK;
    if (in->struct_size < TALEVERK_STREAM_PARAMS_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    p.extension = in->extension;
    // A caller's shorter record may end before this field; it then keeps the zero default and is
    // never read past its size.
    if (covers(in->struct_size, offsetof(taleverk_stream_params, commit_policy), 4)) {
        // The cast to unsigned rejects negative values with the same test: −1 becomes 4294967295.
        if (static_cast<uint32_t>(in->commit_policy) > 2) return TALEVERK_STATUS_INVALID_ARGUMENT;
        p.commit_policy = in->commit_policy;
    }
    if (covers(in->struct_size, offsetof(taleverk_stream_params, stable_prefix_agreement_n), 4)) {
        if (static_cast<uint32_t>(in->stable_prefix_agreement_n) > 32) return TALEVERK_STATUS_INVALID_ARGUMENT;
        p.stable_prefix_agreement_n = in->stable_prefix_agreement_n;
    }
    return TALEVERK_STATUS_OK;
}

// The session's own copy of the request, as the architecture will see it.
void keep_request(taleverk_session& s, const taleverk_run_params& p) {
    StreamRequest& r = s.stream_request;
    r.language = p.language != nullptr ? p.language : "";
    r.target_language = p.target_language != nullptr ? p.target_language : "";
    r.prompt = p.prompt != nullptr ? p.prompt : "";
    r.vocabulary.clear();
    for (int32_t i = 0; i < p.n_vocabulary; ++i) r.vocabulary.emplace_back(p.vocabulary[i]);
    // The pointers are collected only once the vocabulary is complete: growing the vector moves
    // its strings, which would invalidate c_str() pointers taken earlier.
    r.vocabulary_ptrs.clear();
    for (const std::string& v : r.vocabulary) r.vocabulary_ptrs.push_back(v.c_str());
    r.params = p;
    // The strings point at the session's copies, so they outlive the caller's. A null stays null
    // rather than becoming "", which keeps an absent value distinct from an empty one.
    r.params.language = p.language != nullptr ? r.language.c_str() : nullptr;
    r.params.target_language = p.target_language != nullptr ? r.target_language.c_str() : nullptr;
    r.params.prompt = p.prompt != nullptr ? r.prompt.c_str() : nullptr;
    r.params.vocabulary = p.vocabulary != nullptr ? r.vocabulary_ptrs.data() : nullptr;
    r.params.prefix = nullptr;
}

taleverk_status begin(taleverk_session& s, taleverk_run_params& p, const taleverk_stream_params& sp) {
    // Validation gets a copy without the prefix; the caller's own prefix is tested below, where an
    // empty string passes like null.
    taleverk_run_params checked = p;
    checked.prefix = nullptr;
    if (taleverk_status st = check_extension(s.model, p.extension, TALEVERK_EXT_SCOPE_RUN)) return st;
    if (taleverk_status st = validate_against_model(s, checked)) return st;
    if (p.task == TALEVERK_TASK_TRANSLATE || p.task == TALEVERK_TASK_INSTRUCT) return TALEVERK_STATUS_UNSUPPORTED_TASK;
    if (p.prefix != nullptr && p.prefix[0] != '\0') {
        log(TALEVERK_LOG_ERROR, "taleverk_stream_begin: a transcript prefix is not accepted for streaming");
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    if (sp.extension != nullptr) {
        const auto* ext = static_cast<const taleverk_ext*>(sp.extension);
        if (ext->struct_size < TALEVERK_EXT_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
        if (!taleverk_model_accepts_ext_kind(s.model, TALEVERK_EXT_SCOPE_STREAM, ext->kind))
            return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    const taleverk_arch_ops& ops = *s.model->ops;
    if (ops.stream_check != nullptr)
        if (taleverk_status st = ops.stream_check(&s, &checked, &sp)) return st;

    // Clearing waits until the checks have passed, so a refused begin does not reach it and
    // discard the earlier result.
    s.clear_results();
    s.aborted = 0;
    s.output_truncated = 0;
    s.output_repetition = 0;
    s.mel_us = s.encode_us = s.decode_us = 0;
    // Set before the slot runs, because a failing slot changes it to kFailed; setting it
    // afterwards would hide that failure.
    s.stream.state = kStreaming;
    s.stream.commit_policy = sp.commit_policy;
    s.stream.agreement_n = sp.stable_prefix_agreement_n;
    keep_request(s, checked);
    return call_slot(s, [&] { return ops.stream_begin(&s, &s.stream_request.params, &sp); });
}

// The capability flag alone is not enough: begin, feed and finalize must all be present. The check
// and reset slots are optional and are tested where they are called.
bool can_stream(const taleverk_model* m) {
    const taleverk_arch_ops* ops = m->ops;
    return ops != nullptr && m->capabilities.supports_streaming == 1 && ops->stream_begin != nullptr &&
           ops->stream_feed != nullptr && ops->stream_finalize != nullptr;
}

// One feed or finalize step: the slot, the commit, the update.
template <class Slot>
taleverk_status step(taleverk_session& s, taleverk_stream_update* out, bool final_step, const char* name,
                     Slot&& slot) {
    taleverk_stream_update u{};
    u.struct_size = sizeof u;
    // The slot rewrites the session's result in place, so the old values are copied first for
    // fill_update to compare.
    const Before before{s.stream.revision, s.full_text, s.has_result};
    taleverk_status st = guarded(name, [&] {
        ComputeScope compute(true);
        return call_slot(s, [&] { return slot(&u); });
    });
    if (final_step) u.is_final = 1;
    if (st != TALEVERK_STATUS_OK) {
        // call_slot has already recorded failures of the slot; this covers those raised around it,
        // without replacing the first error.
        if (s.stream.state != kFailed) fail(s, st);
        // A failed step skips the commit, so committed and tentative text keep their values, but
        // the update is still written, with is_final set for a finalize.
        if (out != nullptr) write_record(u, out);
        return st;
    }
    const CommitChange ch = commit(s, final_step);
    // Under kOnFinalize nothing counts as committed before the end, so the counts and time an
    // architecture may have set are zeroed.
    if (!final_step && s.stream.commit_policy == kOnFinalize) {
        s.stream.committed_tokens = 0;
        s.stream.committed_segments = 0;
        u.audio_committed_ms = 0;
    }
    fill_update(s, before, ch, u);
    if (final_step) s.stream.state = kFinalized;
    if (out != nullptr) write_record(u, out);
    return TALEVERK_STATUS_OK;
}

taleverk_status check_update(taleverk_stream_update* u) {
    if (u == nullptr) return TALEVERK_STATUS_OK;
    if (u->struct_size < TALEVERK_STREAM_UPDATE_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    // Clears the caller's record before the other checks, so a call refused later leaves no values
    // from an earlier step in it.
    zero_record(u);
    return TALEVERK_STATUS_OK;
}

}  // namespace
}  // namespace tvk

using namespace tvk;

extern "C" {

taleverk_status taleverk_stream_begin(taleverk_session* session, const taleverk_run_params* run,
                                      const taleverk_stream_params* stream) {
    if (session == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    taleverk_run_params p;
    if (taleverk_status st = read_run_params(run, p)) return st;
    taleverk_stream_params sp;
    if (taleverk_status st = read_stream_params(stream, sp)) return st;
    if (session->stream.state == kStreaming) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (session->model == nullptr) return TALEVERK_STATUS_NOT_IMPLEMENTED;
    if (!can_stream(session->model)) {
        log(TALEVERK_LOG_ERROR, "taleverk_stream_begin: model '%s' does not support streaming",
            session->model->arch_name());
        return TALEVERK_STATUS_NOT_IMPLEMENTED;
    }
    return guarded("taleverk_stream_begin", [&] { return begin(*session, p, sp); });
}

taleverk_status taleverk_stream_feed(taleverk_session* session, const float* samples, int32_t n_samples,
                                     taleverk_stream_update* update) {
    if (taleverk_status st = check_update(update)) return st;
    // Refusals up to step() return without touching the state, so a bad buffer, an empty one
    // included, doesn't fail the stream and the next feed can go on.
    if (session == nullptr || samples == nullptr || n_samples <= 0 || session->stream.state != kStreaming)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (has_nonfinite(samples, n_samples)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const taleverk_arch_ops* ops = session->model != nullptr ? session->model->ops : nullptr;
    if (ops == nullptr || ops->stream_feed == nullptr) return TALEVERK_STATUS_NOT_IMPLEMENTED;
    return step(*session, update, false, "taleverk_stream_feed",
                [&](taleverk_stream_update* u) { return ops->stream_feed(session, samples, n_samples, u); });
}

taleverk_status taleverk_stream_finalize(taleverk_session* session, taleverk_stream_update* update) {
    if (taleverk_status st = check_update(update)) return st;
    if (session == nullptr || session->stream.state != kStreaming) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const taleverk_arch_ops* ops = session->model != nullptr ? session->model->ops : nullptr;
    if (ops == nullptr || ops->stream_finalize == nullptr) return TALEVERK_STATUS_NOT_IMPLEMENTED;
    return step(*session, update, true, "taleverk_stream_finalize",
                [&](taleverk_stream_update* u) { return ops->stream_finalize(session, u); });
}

void taleverk_stream_reset(taleverk_session* session) {
    if (session == nullptr) return;
    const taleverk_arch_ops* ops = session->model != nullptr ? session->model->ops : nullptr;
    std::exception_ptr error;
    if (ops != nullptr && ops->stream_reset != nullptr) {
        try {
            ops->stream_reset(session);
        } catch (...) {
            // The exception is held back so that the session is still cleared and set to idle; it
            // is rethrown under the teardown guard afterwards.
            error = std::current_exception();
        }
    }
    session->clear_results();
    session->stream.state = kIdle;
    session->aborted = 0;
    if (error) guarded_teardown("taleverk_stream_reset", [&] { std::rethrow_exception(error); });
}

int32_t taleverk_stream_get_state(const taleverk_session* session) {
    return session != nullptr ? session->stream.state : kIdle;
}

taleverk_status taleverk_stream_get_text(const taleverk_session* session, taleverk_stream_text* out) {
    if (out == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < TALEVERK_STREAM_TEXT_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    taleverk_stream_text t{};
    t.struct_size = sizeof t;
    // Without a session or a result the texts are empty strings, not null, and the lengths are 0.
    t.full = t.committed = t.tentative = "";
    if (session != nullptr && session->has_result) {
        const StreamState& st = session->stream;
        // The pointers refer to the session's own strings, so they hold only until a later call
        // changes or clears them.
        t.full = session->full_text.c_str();
        t.full_len = session->full_text.size();
        t.committed = st.committed_text.c_str();
        t.committed_len = st.committed_text.size();
        t.tentative = st.tentative_text.c_str();
        t.tentative_len = st.tentative_text.size();
        // The full text can be shorter than the length committed earlier, so the offset is capped
        // to stay inside it.
        t.full_committed_len = std::min<uint64_t>(t.full_len, st.full_committed_len);
    }
    write_record(t, out);
    return TALEVERK_STATUS_OK;
}

}  // extern "C"
