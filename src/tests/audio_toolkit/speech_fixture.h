#pragma once
// Norwegian speech for the audio tests: sentences spoken by espeak-ng,
// resampled to 16 kHz by sox, each trimmed to its own first and last audible
// sample and joined by silences of known length, so every pause is known to
// the sample.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/private_file.h"
#include "platform/testing/temp_dir.h"

namespace test::speech {

struct Span {
    std::size_t start = 0, end = 0;  // samples, end exclusive
};

struct Composition {
    std::vector<float> samples;
    std::vector<Span> sentences;  // where each sentence's sound lies
    // The silences between consecutive sentences.
    std::vector<Span> pauses() const {
        std::vector<Span> out;
        for (std::size_t i = 1; i < sentences.size(); ++i) out.push_back({sentences[i - 1].end, sentences[i].start});
        return out;
    }
    // True when `at` lies in a silence between two sentences.
    bool in_pause(std::size_t at) const {
        for (const Span& p : pauses())
            if (at >= p.start && at <= p.end) return true;
        return false;
    }
};

inline const std::vector<std::string>& sentences() {
    static const std::vector<std::string> s = {
        "God morgen og velkommen til møtet",
        "I dag skal vi snakke om været i Bergen",
        "Etterpå kommer nyhetene klokka sju",
        "Vi må bestille nye stoler til kontoret",
        "Budsjettet for neste år er nesten ferdig",
        "Husk å sende rapporten før fredag",
        "Toget til Trondheim går fra spor fire",
        "Kan du lese opp referatet fra forrige uke",
        "Jeg tror vi trenger mer tid på dette",
        "Prosjektet blir ferdig i løpet av våren",
        "Kaffen på kjøkkenet er dessverre tom igjen",
        "Neste møte holdes på tirsdag klokka ti",
    };
    return s;
}

// The four pause lengths, in seconds, used in turn between sentences.
inline constexpr double kPauses[] = {0.2, 0.35, 1.2, 2.0};

// Every sentence at 16 kHz mono, each trimmed to its first and last audible
// sample: one espeak-ng run with a second's break between the sentences,
// split again at those breaks. Empty when espeak-ng or sox fails.
inline std::vector<std::vector<float>> speak_all(const std::vector<std::string>& texts,
                                                 const std::filesystem::path& dir) {
    const auto wav = dir / "s.wav", raw = dir / "s.f32";
    std::string ssml = "<speak>";
    for (std::size_t i = 0; i < texts.size(); ++i) ssml += (i ? "<break time=\"1s\"/>" : "") + texts[i];
    ssml += "</speak>";
    const std::string cmd = "espeak-ng -m -v nb -w '" + wav.string() + "' '" + ssml + "' && sox -q -G '" +
                            wav.string() + "' -t f32 -r 16000 -c 1 '" + raw.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    auto bytes = platform::read_file(raw);
    if (!bytes) return {};
    std::vector<float> s(bytes->size() / sizeof(float));
    std::memcpy(s.data(), bytes->data(), s.size() * sizeof(float));

    constexpr float kAudible = 2e-3f;
    constexpr std::size_t kBreak = 6400;  // silences this long only come from the breaks
    std::vector<std::vector<float>> out;
    std::size_t start = 0, last = 0;
    bool in_run = false;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        const bool audible = i < s.size() && std::fabs(s[i]) >= kAudible;
        if (audible && !in_run) {
            start = i;
            in_run = true;
        }
        if (audible) last = i;
        if (in_run && (i == s.size() || (!audible && i - last >= kBreak))) {
            out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(last + 1));
            in_run = false;
        }
    }
    if (out.size() != texts.size()) return {};
    return out;
}

// `rounds` passes over the sentences, pauses in turn from kPauses, `lead`
// seconds of silence before and `trail` after; white noise of the given RMS
// over everything (0: digital silence).
inline std::optional<Composition> compose(int rounds, double lead, double trail, float noise_rms = 0.0f) {
    platform::testing::TempDir dir("vokra-speech");
    const std::vector<std::vector<float>> spoken = speak_all(sentences(), dir.path());
    if (spoken.empty()) return std::nullopt;
    Composition c;
    auto silence = [&](double seconds) { c.samples.resize(c.samples.size() + static_cast<std::size_t>(seconds * 16000)); };
    silence(lead);
    std::size_t k = 0;
    for (int r = 0; r < rounds; ++r)
        for (const auto& s : spoken) {
            if (!c.sentences.empty()) silence(kPauses[k++ % std::size(kPauses)]);
            c.sentences.push_back({c.samples.size(), c.samples.size() + s.size()});
            c.samples.insert(c.samples.end(), s.begin(), s.end());
        }
    silence(trail);
    if (noise_rms > 0.0f) {
        std::mt19937 rng(7);
        std::normal_distribution<float> n(0.0f, noise_rms);
        for (float& v : c.samples) v += n(rng);
    }
    return c;
}

// The composition most tests share: two rounds (24 sentences, about 80 s),
// one second of silence before, two after, faint noise throughout.
inline const std::optional<Composition>& shared() {
    static const std::optional<Composition> c = compose(2, 1.0, 2.0, 0.002f);
    return c;
}

}  // namespace test::speech
