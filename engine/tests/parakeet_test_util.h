/*
 * Opens a model and session through the C interface, synthesises 16 kHz test audio, runs it and
 * copies the results into comparable records. A test calls open first and checks its status, then
 * passes the OpenModel with samples to run, and reads the session back with tokens, words and
 * segments. The records own their text and carry equality and printing, so whole vectors can be
 * compared in one assertion. The readers report a failed C call through EXPECT and carry on, since
 * they return values and a fatal assertion needs a void function.
 */
#pragma once
// What the Parakeet tests share: a model opened through the C interface,
// test audio made in the test, and the result read back as plain records.
// Generated weights recognise nothing: planted models write their script
// whatever the audio, seeded ones an arbitrary but fixed transcript.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_session.h"
#include "handles.h"
#include "taleverk.h"

namespace tvk_test {

struct OpenModel {
    tvk::ModelPtr model;
    tvk::SessionPtr session;

    // Loads path and starts one single-threaded session.
    taleverk_status open(const std::string& path, int32_t precision = 0) {
        // An earlier session is released before the model it was opened on, so open can be called
        // again on the same object.
        session.reset();
        model.reset();
        taleverk_model* m = nullptr;
        const taleverk_status st = taleverk_model_load_file(path.c_str(), nullptr, &m);
        // Owned before the status is looked at, so whatever the loader handed out is released on
        // failure too; m stays null if it handed out nothing.
        model.reset(m);
        if (st != 0) return st;
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = 1;  // tiny graphs: idle compute threads would only spin
        sp.precision = precision;
        taleverk_session* s = nullptr;
        const taleverk_status ss = taleverk_session_init(m, &sp, &s);
        session.reset(s);
        return ss;
    }
    // Unchecked downcast: valid only after open returned success on a Parakeet file.
    tvk::parakeet::ParakeetSession& s() const { return *static_cast<tvk::parakeet::ParakeetSession*>(session.get()); }
    const tvk::parakeet::ParakeetModel& m() const {
        return *static_cast<const tvk::parakeet::ParakeetModel*>(model.get());
    }
};

enum class Sound { silence, tone, noise };

inline std::vector<float> audio(double seconds, Sound kind = Sound::tone, uint32_t seed = 5) {
    // Rounded, not truncated; 0.5 s gives 8000 samples. The vector starts zeroed, which is all
    // that silence needs, as neither branch below writes for it.
    std::vector<float> a(static_cast<size_t>(std::llround(seconds * 16000)));
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 0.1f);
    for (size_t i = 0; i < a.size(); ++i) {
        if (kind == Sound::tone) a[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
        if (kind == Sound::noise) a[i] = n(rng);
    }
    return a;
}

struct Tok {
    int32_t id;
    int64_t t0, t1;
    int32_t word;
    std::string text;
    bool operator==(const Tok&) const = default;
    friend void PrintTo(const Tok& t, std::ostream* os) {
        *os << "{" << t.id << ", " << t.t0 << ", " << t.t1 << ", " << t.word << ", \"" << t.text << "\"}";
    }
};

struct Span {
    std::string text;
    int64_t t0, t1;
    int32_t first, count;
    bool operator==(const Span&) const = default;
    friend void PrintTo(const Span& s, std::ostream* os) {
        *os << "{\"" << s.text << "\", " << s.t0 << ", " << s.t1 << ", " << s.first << ", " << s.count << "}";
    }
};

inline std::vector<Tok> tokens(const taleverk_session* s) {
    std::vector<Tok> out;
    for (int32_t i = 0; i < taleverk_n_tokens(s); ++i) {
        taleverk_token t;
        taleverk_token_init(&t);
        EXPECT_EQ(taleverk_get_token(s, i, &t), 0);
        out.push_back({t.id, t.t0_ms, t.t1_ms, t.word_index, t.text});
    }
    return out;
}

inline std::vector<Span> words(const taleverk_session* s) {
    std::vector<Span> out;
    for (int32_t i = 0; i < taleverk_n_words(s); ++i) {
        taleverk_word w;
        taleverk_word_init(&w);
        EXPECT_EQ(taleverk_get_word(s, i, &w), 0);
        // first and count are a token range here; segments fills the same two fields with a word
        // range.
        out.push_back({w.text, w.t0_ms, w.t1_ms, w.first_token, w.n_tokens});
    }
    return out;
}

// Segments with their word range (first, count) and token range in `tokens`.
inline std::vector<Span> segments(const taleverk_session* s, std::vector<std::pair<int32_t, int32_t>>* token_ranges = nullptr) {
    std::vector<Span> out;
    for (int32_t i = 0; i < taleverk_n_segments(s); ++i) {
        taleverk_segment g;
        taleverk_segment_init(&g);
        EXPECT_EQ(taleverk_get_segment(s, i, &g), 0);
        out.push_back({g.text, g.t0_ms, g.t1_ms, g.first_word, g.n_words});
        // Appended without clearing, so pass an empty vector to keep its entries in step with the
        // returned segments.
        if (token_ranges) token_ranges->emplace_back(g.first_token, g.n_tokens);
    }
    return out;
}

inline taleverk_run_params run_params(const char* language = nullptr, int32_t timestamps = TALEVERK_TIMESTAMPS_AUTO) {
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    // The pointer is stored as given, so the language string must outlive the run.
    p.language = language;
    p.timestamps = timestamps;
    return p;
}

inline taleverk_status run(const OpenModel& o, const std::vector<float>& a, const taleverk_run_params* p = nullptr) {
    return taleverk_run(o.session.get(), a.data(), static_cast<int32_t>(a.size()), p);
}

}  // namespace tvk_test
