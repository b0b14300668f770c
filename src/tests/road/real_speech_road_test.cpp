// The program with a real Whisper model, as a user meets it: the model is
// downloaded and chosen in the models view (through the page calls the view
// makes, from a model-file host on 127.0.0.1 serving the file set-up
// converted from the public checkpoint), and the microphone speaks the real
// clips set-up made (tools/speech_models/make_clips.py, the texts in
// engine/tests/fixtures/real_speech/clips.tsv). A Norwegian and an English
// sentence dictated with the key held land in mousepad with the text rules'
// numbers; a meeting of two voices taking turns has every sentence once, in
// order; a file of a real clip is transcribed from the command line. Each
// dictation's screen is kept as a screenshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <thread>

#include "fakes/fake_hub.h"
#include "platform/testing/desktop_app.h"
#include "platform/testing/screenshot.h"
#include "platform/testing/x11_keys.h"
#include "road/road_program.h"
#include "run_process.h"
#include "test_skips.h"
// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using road::Json;
namespace fs = std::filesystem;
namespace pt = platform::testing;

const fs::path kSpeech = fs::path(VOKRA_SETUP_RESOURCES) / "real-speech";
// The converted whisper-base in the single-file form, which the models
// view's built-in "Whisper Small" entry downloads by its file name from the
// model-file host: that entry has no checksum of its own in this build (the
// first download is pinned as it comes), while the product's NB-Whisper
// entries are pinned to files a conversion cannot match.
constexpr const char* kConverted = "ggml-whisper-base-q5_0.bin";
constexpr const char* kEntry = "small";
constexpr const char* kEntryFile = "ggml-small.bin";
constexpr const char* kPasted = "Text pasted successfully";

std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The interleaved 16-bit samples of a WAV file's data chunk.
std::vector<std::int16_t> wav_samples(const fs::path& p) {
    const std::string b = read_text(p).value_or("");
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return {};
    for (std::size_t at = 12; at + 8 <= b.size();) {
        std::uint32_t len = 0;
        std::memcpy(&len, b.data() + at + 4, 4);
        if (b.compare(at, 4, "data") == 0) {
            std::vector<std::int16_t> out(std::min<std::size_t>(len, b.size() - at - 8) / 2);
            std::memcpy(out.data(), b.data() + at + 8, out.size() * 2);
            return out;
        }
        at += 8 + len + (len & 1);
    }
    return {};
}

// The words of a text as compared: lower case, no punctuation.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string w;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || u >= 0x80 || c == '\'') w += static_cast<char>(std::tolower(u));
        else if (!w.empty()) out.push_back(std::exchange(w, {}));
    }
    if (!w.empty()) out.push_back(w);
    return out;
}
// Whether a word heard is the word said. The model's sums come out a little
// differently with each CPU's vector width and thread team, and then a long
// word may come out a letter off ("concert" as "Concet"): a slip of one
// letter (one added, dropped or changed) in a word of five letters or more
// is the model's, not the program's. Numbers must be as said.
bool same_word(const std::string& heard, const std::string& said) {
    if (heard == said) return true;
    const auto letters = [](const std::string& w) {
        return std::all_of(w.begin(), w.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); });
    };
    if (std::max(heard.size(), said.size()) < 5 || !letters(heard) || !letters(said)) return false;
    if (heard.size() + 1 < said.size() || said.size() + 1 < heard.size()) return false;
    // One edit at most: skip the common start and end, and what is left is
    // at most one letter on each side.
    std::size_t a = 0;
    while (a < heard.size() && a < said.size() && heard[a] == said[a]) ++a;
    std::size_t b = 0;
    while (b < heard.size() - a && b < said.size() - a && heard[heard.size() - 1 - b] == said[said.size() - 1 - b]) ++b;
    return heard.size() - a - b <= 1 && said.size() - a - b <= 1;
}
bool same_words(const std::vector<std::string>& heard, const std::vector<std::string>& said) {
    return heard.size() == said.size() && std::equal(heard.begin(), heard.end(), said.begin(), same_word);
}

std::string joined(const std::vector<std::string>& ws) {
    std::string out;
    for (const auto& w : ws) out += (out.empty() ? "" : " ") + w;
    return out;
}

class RealSpeechRoad : public ::testing::Test {
protected:
    void SetUp() override {
        const auto state = Json::parse(read_text(kSpeech / "state.json").value_or(""), nullptr, false);
        if (!state.is_object()) GTEST_SKIP() << "set-up has not made the real speech (" << kSpeech << ")";
        if (state.contains("offline") && !state["offline"].is_null())
            VOKRA_SKIP_HERE() << "the model hub could not be reached when set-up ran: "
                              << state["offline"].get<std::string>();
        if (!road::has_silero()) GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
        if (auto why = mic.missing()) GTEST_SKIP() << *why;
        model = read_text(kSpeech / "models" / kConverted).value_or("");
        ASSERT_FALSE(model.empty()) << "set-up made no " << kConverted;
        const auto listed = Json::parse(read_text(kSpeech / "clips/clips.json").value_or(""), nullptr, false);
        ASSERT_TRUE(listed.is_object());
        for (const auto& c : listed["clips"]) texts[c["id"]] = c["text"];
    }

    std::vector<std::int16_t> clip(const std::string& id) {
        auto s = wav_samples(kSpeech / "clips" / (id + ".mic.wav"));
        EXPECT_FALSE(s.empty()) << id;
        return s;
    }

    // The program's options for a real model: the shipped word tables go
    // into the prompt as they do for a user. What it would fetch from the
    // model hub (a meeting's speaker models) it asks the test's host for,
    // which has none.
    road::Program::Options real(road::Program::Options o = {}) {
        o.env["SORVI_PROMPT_TERMS"] = std::nullopt;
        o.env["HF_ENDPOINT"] = host.endpoint();
        o.env["SORVI_ENGINE_THREADS"] = "2";
        return o;
    }

    // A first start: the onboarding finished, the model-file host set, and
    // the model downloaded and chosen in the models view, with the spoken
    // language.
    void choose_model(const std::string& language, const Json& settings) {
        Json s = settings;
        s.erase("selected_model");
        s["onboarding_completed"] = true;
        home.store_settings(s);
        host.add_asset(std::string("/") + kEntryFile, model);
        road::Program app(home, mic, real());
        ASSERT_TRUE(app.wait_for("oppstart: login start", 60s));
        auto& page = app.page();
        auto set = page.call("set_sorvi_settings", Json{{"patch", {{"engine", {{"model_file_host", host.endpoint()}}}}}});
        ASSERT_EQ(set.status, 200) << set.body.dump();
        auto listed = page.call("get_available_models");
        ASSERT_EQ(listed.status, 200) << listed.body.dump();
        const auto entry = std::find_if(listed.body.begin(), listed.body.end(), [](const Json& m) { return m["id"] == kEntry; });
        ASSERT_NE(entry, listed.body.end()) << listed.body.dump();
        EXPECT_FALSE((*entry)["is_downloaded"].get<bool>());
        // Chosen before it is there, it is refused.
        auto early = page.call("set_active_model", Json{{"modelId", kEntry}}, 60);
        EXPECT_EQ(early.status, 400) << early.body.dump();
        auto got = page.call("download_model", Json{{"modelId", kEntry}}, 120);
        ASSERT_EQ(got.status, 200) << got.body.dump();
        ASSERT_TRUE(page.wait_events("model-download-complete", 1, 60s)) << app.output();
        auto chosen = page.call("set_active_model", Json{{"modelId", kEntry}}, 120);
        ASSERT_EQ(chosen.status, 200) << chosen.body.dump();
        set_language(page, language);
        ASSERT_TRUE(app.quit());
        EXPECT_EQ(read_text(home.data_dir() / "models" / kEntryFile), model);
    }
    void set_language(road::PageSession& page, const std::string& language) {
        auto r = page.call("change_selected_language_setting", Json{{"language", language}});
        ASSERT_EQ(r.status, 200) << r.body.dump();
    }

    road::Home home;
    road::Microphone mic;
    fakes::FakeHub host;
    std::string model;
    std::map<std::string, std::string> texts;
};

// The X screen as it is now, kept under the run's screenshots.
void keep_screen(const std::string& display, const std::string& name) {
    ::Display* d = XOpenDisplay(display.c_str());
    ASSERT_TRUE(d);
    auto shot = pt::capture(d, DefaultRootWindow(d));
    XCloseDisplay(d);
    ASSERT_TRUE(shot) << shot.error();
    const auto file = pt::screenshot_path(name);
    ASSERT_TRUE(shot->save(file)) << file;
    std::fprintf(stderr, "screenshot: %s\n", file.c_str());
}

// Whether the words of `text` are those of `want`, where a word of `want`
// may name its alternatives ("seven|7").
bool same_words(const std::string& text, const std::string& want) {
    const auto got = words(text);
    std::vector<std::string> alternatives;
    for (std::size_t at = 0, bar; at <= want.size(); at = bar + 1) {
        bar = std::min(want.find(' ', at), want.size());
        alternatives.push_back(want.substr(at, bar - at));
    }
    if (got.size() != alternatives.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        bool one = false;
        for (std::size_t at = 0, bar; at <= alternatives[i].size() && !one; at = bar + 1) {
            bar = std::min(alternatives[i].find('|', at), alternatives[i].size());
            const auto w = words(alternatives[i].substr(at, bar - at));
            one = w.size() == 1 && same_word(got[i], w[0]);
        }
        if (!one) return false;
    }
    return true;
}

// How often `part` comes in `whole` as a run of words.
std::size_t count_runs(const std::string& whole, const std::string& part) {
    const std::string w = " " + joined(words(whole)) + " ", p = " " + joined(words(part)) + " ";
    std::size_t n = 0;
    for (auto at = w.find(p); at != std::string::npos; at = w.find(p, at + 1)) ++n;
    return n;
}

// With the dictation key held while the speaker talks and released, the
// sentence lands in mousepad. Of the Norwegian one (said by espeak-ng, in
// noise) whisper-base hears "Kan du sende meg" right wherever the take
// begins (it hears the rest differently with each few milliseconds the
// start moves),
// once, in a text not much longer than what was said; the English one lands whole,
// its "twenty four" written as the text rules write numbers (a "seven" the
// model may write either way). Between the two the language is changed in
// the settings (the program started headless for it), and the user starts a
// new line in the editor.
TEST_F(RealSpeechRoad, ASentenceSpokenWithTheKeyHeldLandsInTheEditor) {
    struct Take {
        const char* clip;
        const char* language;
        const char* heard;  // a run of the speaker's words that must land
        const char* whole;  // all the words that land, when they are known
    };
    const Take takes[] = {{"no08", "no", "Kan du sende meg", ""},
                          {"en07", "en", "", "There are 24 hours in a day and seven|7 days in a week."}};
    auto settings = road::dictation_settings(kEntry);
    settings["shortcut_activation"] = "push_to_talk";
    choose_model(takes[0].language, settings);
    ASSERT_FALSE(HasFatalFailure());

    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    pt::ScopedEnv in_display(desk.session());
    const std::string display = desk.xvfb.display();
    auto editor = pt::DesktopApp::start("mousepad", {display, nullptr, desk.bus.address()});
    if (!editor) GTEST_SKIP() << editor.error();
    std::string before;
    for (const auto& take : takes) {
        SCOPED_TRACE(take.clip);
        if (&take != takes) {
            road::Program headless(home, mic, real());
            ASSERT_TRUE(headless.wait_for("oppstart: login start", 60s));
            set_language(headless.page(), take.language);
            ASSERT_TRUE(headless.quit());
        }
        road::Program app(home, mic, real({.args = {"--start-hidden"}, .display = &desk}));
        ASSERT_TRUE(app.wait_for("Input simulator initialized", 60s));
        ASSERT_TRUE(app.wait_for("orvik-keys listener started", 60s));
        ASSERT_TRUE(app.wait_for("oppstart: login start", 60s));
        ASSERT_TRUE((*editor)->focus());
        if (!before.empty()) {
            ASSERT_TRUE(pt::tap_key(display, XK_Return));
            ASSERT_TRUE(road::within(20s, [&] { return (before = (*editor)->text()).ends_with("\n"); })) << before;
        }
        ASSERT_TRUE(pt::set_key(display, XK_Control_R, true));
        ASSERT_TRUE(app.wait_for(road::kRecording, 30s)) << app.output();
        mic.play(clip(take.clip));
        ASSERT_TRUE(mic.wait_spoken(60s));
        ASSERT_TRUE(pt::set_key(display, XK_Control_R, false));
        ASSERT_TRUE(app.wait_for(kPasted, 120s)) << app.output();
        std::string now;
        (void)road::within(20s, [&] { return (now = (*editor)->text()) != before; });
        ASSERT_TRUE(now.starts_with(before)) << now;
        const std::string landed = now.substr(before.size());
        std::fprintf(stderr, "%s (\"%s\") landed: \"%s\"\n", take.clip, texts[take.clip].c_str(), landed.c_str());
        keep_screen(display, std::string("real-speech-mousepad-") + take.clip);
        if (*take.heard) {
            EXPECT_EQ(count_runs(landed, take.heard), 1u) << landed;
            // Doubled words would make it longer by half.
            EXPECT_LT(words(landed).size(), words(texts[take.clip]).size() * 3 / 2) << landed;
        }
        if (*take.whole) {
            EXPECT_TRUE(same_words(landed, take.whole)) << landed;
        }
        before = now;
        ASSERT_TRUE(app.quit());
    }
}

// A file of a real clip transcribed from the command line with the model
// the user downloaded, and one added in the History view: the words the
// speaker said.
TEST_F(RealSpeechRoad, AFileOfARealClipIsTranscribed) {
    choose_model("en", road::dictation_settings(kEntry));
    ASSERT_FALSE(HasFatalFailure());
    auto env = home.env();
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    env["SORVI_ENGINE_THREADS"] = "2";
    for (const char* id : {"en03", "en08"}) {
        SCOPED_TRACE(id);
        auto r = test::run_process(VOKRA_EXE,
                                   {"vokra", "--transcribe-file", (kSpeech / "clips" / (std::string(id) + ".wav")).string(),
                                    "--model", kEntry, "--json"},
                                   env);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto j = Json::parse(r.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.out;
        EXPECT_EQ(j["model"], kEntry);
        std::fprintf(stderr, "%s transcribed: \"%s\"\n", id, j.value("text", "").c_str());
        EXPECT_TRUE(same_words(words(j.value("text", "")), words(texts[id]))) << j.dump();
    }

    road::Program app(home, mic, real());
    ASSERT_TRUE(app.wait_for("oppstart: login start", 60s));
    auto& page = app.page();
    auto missing = page.call("transcribe_file", Json{{"path", (home.root() / "missing.wav").string()}});
    EXPECT_EQ(missing.status, 400) << missing.body.dump();
    auto added = page.call("transcribe_file", Json{{"path", (kSpeech / "clips/en05.wav").string()}}, 60);
    ASSERT_EQ(added.status, 200) << added.body.dump();
    const auto entry = added.body.value("id", Json());
    std::string text;
    EXPECT_TRUE(road::within(60s, [&] {
        auto r = page.call("get_history_entries", Json{{"cursor", nullptr}, {"limit", 50}});
        if (r.status != 200) return false;
        for (const auto& e : r.body.value("entries", Json::array()))
            if (e.value("id", Json()) == entry) text = e.value("transcription_text", "");
        return !text.empty();
    })) << app.output();
    std::fprintf(stderr, "en05 in the history: \"%s\"\n", text.c_str());
    EXPECT_TRUE(same_words(words(text), words(texts["en05"]))) << text;
}

// A meeting in which two sides take turns, the microphone (the user:
// ljspeech, once cori) and the computer's sound (the other side: john),
// longer than one of the windows the meeting is transcribed in: the
// transcript holds every sentence once, in the order they were said, in the
// model's own case (an English meeting is not cleaned as Norwegian). (The
// speakers are not asked for: the two tracks are transcribed mixed, a
// window at a time, and without the separation models a window where both
// speak is no one's.) The meeting model is named by SORVI_MOTE_MODELL, as the
// meeting view's own road test names it.
TEST_F(RealSpeechRoad, AMeetingOfTwoVoicesHasEverySentenceOnceInOrder) {
    struct Turn {
        const char* clip;
        const char* speaker;  // "deg" the microphone, "andre" the computer
    };
    const Turn said[] = {{"en02", "deg"}, {"en08", "andre"}, {"en01", "deg"}, {"en11", "andre"},
                         {"en10", "deg"}, {"en03", "andre"}, {"en12", "deg"}, {"en04", "andre"}};
    choose_model("en", road::dictation_settings(kEntry));
    ASSERT_FALSE(HasFatalFailure());
    auto o = real();
    o.env["SORVI_MOTE_MODELL"] = kEntry;
    road::Program app(home, mic, o);
    ASSERT_TRUE(app.wait_for("oppstart: login start", 60s));
    auto& page = app.page();
    auto started = page.call("sorvi_mote_start", Json{{"tittel", "Ukemøte"}, {"deltakere", ""}});
    ASSERT_EQ(started.status, 200) << started.body.dump();
    const std::string id = started.body.value("id", "");
    ASSERT_FALSE(id.empty()) << started.body.dump();
    for (const auto& turn : said) {
        if (std::string_view(turn.speaker) == "deg") {
            mic.play(clip(turn.clip));
            ASSERT_TRUE(mic.wait_spoken(60s));
        } else {
            auto played = test::run_process("/usr/bin/paplay", {"paplay", "--server=" + mic.server(),
                                                                (kSpeech / "clips" / (std::string(turn.clip) + ".wav")).string()});
            ASSERT_EQ(played.status, 0) << played.err;
            std::this_thread::sleep_for(1s);
        }
    }
    auto stopped = page.call("sorvi_mote_stop", Json::object(), 60);
    ASSERT_EQ(stopped.status, 200) << stopped.body.dump();
    Json detail;
    ASSERT_TRUE(road::within(180s, [&] {
        auto r = page.call("sorvi_mote_get", Json{{"id", id}});
        if (r.status != 200 || !r.body.is_object()) return false;
        detail = r.body;
        const std::string step = detail.value("meta", Json::object()).value("status", Json::object()).value("steg", "");
        return step != "tar_opp" && step != "i_ko" && step != "skriver" && !step.empty();
    })) << detail.dump();
    std::vector<std::string> heard;
    for (const auto& line : detail.value("transkript", Json::array())) {
        std::fprintf(stderr, "meeting line: %s\n", line.dump().c_str());
        for (auto& w : words(line.value("tekst", ""))) heard.push_back(std::move(w));
    }
    const auto find = [&](const std::vector<std::string>& sentence, std::size_t from) {
        for (std::size_t at = from; at + sentence.size() <= heard.size(); ++at) {
            std::size_t n = 0;
            while (n < sentence.size() && same_word(heard[at + n], sentence[n])) ++n;
            if (n == sentence.size()) return at;
        }
        return heard.size();
    };
    std::size_t from = 0;
    for (const auto& turn : said) {
        SCOPED_TRACE(turn.clip);
        const auto sentence = words(texts[turn.clip]);
        const std::size_t at = find(sentence, from);
        ASSERT_LT(at, heard.size()) << "\"" << texts[turn.clip] << "\" is not in the transcript after what came before it";
        EXPECT_EQ(find(sentence, at + 1), heard.size()) << "twice";
        EXPECT_EQ(find(sentence, 0), at) << "also before what came before it";
        from = at + sentence.size();
    }
    EXPECT_EQ(from, heard.size()) << "words after the last sentence";
    // An English meeting's text is not cleaned as Norwegian, which writes
    // "brown" as a name.
    std::string text;
    for (const auto& line : detail.value("transkript", Json::array())) text += line.value("tekst", "") + " ";
    EXPECT_NE(text.find("quick brown fox"), std::string::npos) << text;
}

}  // namespace
