// The headless meeting path: its inputs, exit codes, the numbers line and
// the three output files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mote/mote_fixture.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/cli.h"
#include "sorvi/mote/steg.h"
#include "polish/tiny_llama.h"
#include "sorvi/polish/sidecar/sidecar.h"

namespace fs = std::filesystem;
using namespace sorvi::mote;
namespace mw = managers::transcription::meeting;

namespace {

// Runs the command-line entry point inside the test process with doubles for its outside parts.
// SetUp fills `hooks`, a server path and a ready-made result; `run` then calls `cli::run` on the
// fixture's `app` and captures both streams. The minutes double stores the context it was given in
// `seen` and answers with `made`, so a test can check what went in as well as what came out. A
// test that needs other behaviour replaces a hook after SetUp and before `run`.
struct MeetingCli : mote_test::MeetingFolder {
    std::shared_ptr<jobb::JobbHooks> hooks = std::make_shared<jobb::JobbHooks>();
    std::ostringstream out, err;
    referat::Referat made;
    referat::MinutesContext seen;

    void SetUp() override {
        MeetingFolder::SetUp();
        ::unsetenv(cli::kModelVariable);
        // The app and the fixture share one hooks object, so a hook assigned later through `hooks`
        // is the one the next run calls.
        app.jobb = hooks;
        app.llama_server = [] { return std::optional<fs::path>("/bin/true"); };
        made.sammendrag = "Vi ble enige.";
        made.logg.kall = 4;
        // One failed call out of four gives the numbers line two different counts to show, and the
        // run still ends with 0.
        made.logg.kall_feil = 1;
        referat::Punkt p;
        p.type = referat::Typ::Oppgave;
        p.tekst = "Sende budsjettet";
        p.hvem = "Kari";
        p.sitat = "jeg sender budsjettet";
        // This status produces the uncertainty mark in the Markdown file; the flag below is
        // printed separately in brackets after it.
        p.sitat_status = referat::QuoteStatus::IkkeFunnet;
        p.kilde_segment = "S0002";
        p.flagg = {"frist_uklar"};
        made.oppgaver = {p};
        hooks->local_minutes = [this](const polish::sidecar::ServerSpec&, const std::function<bool()>&,
                                      std::vector<TranskriptLinje>, const referat::MinutesContext& c) {
            seen = c;
            return std::optional(made);
        };
    }
    // The variable belongs to the whole process, so it would otherwise reach the tests that
    // follow.
    void TearDown() override { ::unsetenv(cli::kModelVariable); }
    // The temporary stream closes at the end of its statement, so the text is on disk before the
    // path is returned. An existing file of that name is overwritten.
    fs::path file(const std::string& name, const std::string& text) {
        auto p = tmp.path() / name;
        std::ofstream(p) << text;
        return p;
    }
    fs::path model() { return file("tiny.gguf", "gguf"); }
    // Both buffers are emptied first, so a test that runs several times compares the output of the
    // latest run alone.
    int run(cli::Options o) {
        out.str("");
        err.str("");
        return cli::run(app, o, out, err);
    }
};

}  // namespace

TEST_F(MeetingCli, ASegmentFileGivesSortedNumbersAndTheThreeFiles) {
    ::setenv(cli::kModelVariable, model().c_str(), 1);
    // The middle line has no segment stamp and is dropped: two segments are counted and the .txt
    // file holds two lines.
    auto seg = file("seg.txt", "[S0001 ~00:05] Hei alle.\nnoe annet\n[S0002 ~12:34] Jeg sender budsjettet.\n");
    // A member the program doesn't know, here `ukjent`, is tolerated without a message.
    auto names = file("names.json", R"({"mote":"Styremøte","deltakere":[{"navn":"Kari Fjeldstad","rolle":"leder"}],
        "rettenavn":["Fjeldstad"],"ukjent":1})");
    const auto prefix = tmp.path() / "ut";
    // The options are, in order, the WAV file, the segment file, the name list and the output
    // prefix.
    ASSERT_EQ(run({std::nullopt, seg, names, prefix}), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    // The length comes from the last stamp, as there is no audio: ~12:34 is 12 * 60 + 34 = 754
    // seconds.
    EXPECT_EQ(out.str(),
              R"({"audio_s":754.0,"beslutninger":0,"kall":4,"kall_feil":1,"oppgaver":1,"poeng":0,)"
              R"("referat_min_per_hour":0.0,"referat_s":0.0,"segments":2})"
              "\n");
    EXPECT_EQ(seen.tittel, "Styremøte");
    EXPECT_EQ(seen.rettenavn, (std::vector<std::string>{"Fjeldstad"}));
    EXPECT_EQ(*platform::read_file(prefix.string() + ".txt"),
              "[S0001 ~00:05] Hei alle.\n[S0002 ~12:34] Jeg sender budsjettet.\n");
    // `ordered_json` keeps the members in file order. Plain `json` would sort them while parsing
    // and the order check below would prove nothing.
    auto json = nlohmann::ordered_json::parse(*platform::read_file(prefix.string() + ".json"));
    EXPECT_EQ(json.begin().key(), "referat");
    EXPECT_EQ(json["tall"]["segments"], 2);
    // The members of every object, at every level, in ascending byte order.
    std::function<void(const nlohmann::ordered_json&, const std::string&)> sorted = [&](const auto& v, const auto& at) {
        if (v.is_array())
            for (const auto& e : v) sorted(e, at + "[]");
        if (!v.is_object()) return;
        // The comparison is strict and starts from the empty string. `at` grows with the descent,
        // for example to ".referat.oppgaver[]", so a failure names the place.
        std::string last;
        for (auto it = v.begin(); it != v.end(); ++it) {
            EXPECT_LT(last, it.key()) << at;
            last = it.key();
            sorted(it.value(), at + "." + it.key());
        }
    };
    sorted(json, "");
    std::vector<std::string> item;
    for (auto it = json["referat"]["oppgaver"][0].begin(); it != json["referat"]["oppgaver"][0].end(); ++it)
        item.push_back(it.key());
    // `frist` and `tid` are in the list although the fixture sets neither: unset members are
    // written too.
    EXPECT_EQ(item, (std::vector<std::string>{"flagg", "frist", "hvem", "kilde_segment", "sitat", "sitat_status", "tekst",
                                              "tid", "type"}));
    // The source line shows the prefix without an extension, and the kinds of item that have no
    // entries get no heading.
    EXPECT_EQ(*platform::read_file(prefix.string() + ".md"),
              "# Referat (app T40)\n\nKilde: " + prefix.string() +
                  "\n\n## Sammendrag\n\nVi ble enige.\n\n## Oppgave\n\n- Sende budsjettet (hvem: Kari) **[USIKKER: "
                  "sitatet finnes ikke i teksten]** [frist_uklar]\n  > «jeg sender budsjettet» (S0002)\n\n");
    for (auto ext : {".txt", ".json", ".md"}) {
        struct stat st{};
        ASSERT_EQ(::stat((prefix.string() + ext).c_str(), &st), 0);
        // The mask removes the file type bits and leaves the permissions: read and write for the
        // owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
    }
}

TEST_F(MeetingCli, EachBadInputEndsWithItsCodeAndOneErrorLine) {
    auto seg = file("seg.txt", "[S0001 ~00:05] Hei.\n");
    auto stereo = tmp.path() / "stereo.wav";
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(stereo.c_str(), SFM_WRITE, &info);
        // The count is in single samples, not frames, so four shorts make two stereo frames. It
        // must be a multiple of the channel count.
        short s[4] = {};
        sf_write_short(f, s, 4);
        // Closing completes the file, so the program meets a well-formed WAV whose format is
        // wrong, not a damaged one.
        sf_close(f);
    }
    struct Case {
        std::string name;
        cli::Options options;
        bool with_model;
        int code;
        // Left empty when only the exit code and the empty standard output are checked, not the
        // wording.
        std::string error;
    };
    // Code 1 stands for a missing model, code 2 for an input that can't be used. A repeated JSON
    // member makes the name list unreadable instead of letting one value win. The `file` calls
    // write their inputs while the list is built, before the first run.
    const std::vector<Case> cases = {
        {"no model", {std::nullopt, seg, std::nullopt, std::nullopt}, false, 1,
         "error: the notes' model is missing (set SORVI_DIZUDIV_HELHET_MODEL)\n"},
        {"unreadable names", {std::nullopt, seg, tmp.path() / "none.json", std::nullopt}, true, 2,
         "error: cannot read the name list " + (tmp.path() / "none.json").string() + "\n"},
        {"a repeated member", {std::nullopt, seg, file("twice.json", R"({"mote":"a","mote":"b"})"), std::nullopt},
         true, 2, "error: cannot read the name list " + (tmp.path() / "twice.json").string() + "\n"},
        {"stereo", {stereo, std::nullopt, std::nullopt, std::nullopt}, true, 2,
         "error: " + stereo.string() + ": expected 16 kHz mono 16-bit PCM\n"},
        {"not a WAV file", {file("mono.wav", ""), std::nullopt, std::nullopt, std::nullopt}, true, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set or cleared in every round, because the value of the previous round would persist.
        if (c.with_model) ::setenv(cli::kModelVariable, model().c_str(), 1);
        else ::unsetenv(cli::kModelVariable);
        EXPECT_EQ(run(c.options), c.code);
        if (!c.error.empty()) {
            EXPECT_EQ(err.str(), c.error);
        }
        EXPECT_EQ(out.str(), "");
    }
    // A model server that does not come up.
    ::setenv(cli::kModelVariable, model().c_str(), 1);
    // An empty result means that no minutes came back; the run must turn it into code 1 and its
    // own message.
    hooks->local_minutes = [](const polish::sidecar::ServerSpec&, const std::function<bool()>&,
                              std::vector<TranskriptLinje>, const referat::MinutesContext&) {
        return std::optional<referat::Referat>();
    };
    EXPECT_EQ(run({std::nullopt, seg, std::nullopt, std::nullopt}), 1);
    EXPECT_EQ(err.str(), "error: model server: server_ikke_klar\n");
}

TEST_F(MeetingCli, AWavRunCarriesTheEngineNumbersAndFixesNames) {
    ::setenv(cli::kModelVariable, model().c_str(), 1);
    auto wav = tmp.path() / "m.wav";
    // 16000 samples at 16 kHz are one second, the total the worker expects below.
    mote_test::write_samples(wav, std::vector<short>(16000, 100));
    // A single WAV file is handed over as the microphone track, with no system track.
    hooks->run_worker = [](mw::MeetingAudio a, std::uint64_t total, mw::MeetingHooks&) {
        EXPECT_TRUE(a.microphone);
        EXPECT_FALSE(a.system);
        EXPECT_EQ(total, 16000u);
        mw::MeetingTranscript t;
        // The name lacks its "d"; the list has "Fjeldstad", which gives the one fixed name counted
        // below.
        t.text = "Fjelstad la fram budsjettet.";
        t.model = "nb-whisper-medium-q5_0";
        t.windows = 3;
        t.retried = 1;
        // 2.25 is exact in binary, so the expected 2.3 shows that a half is rounded up.
        t.elapsed_s = 2.25;
        // With zero length the per-hour figure must be 0.0, not the result of a division by zero.
        t.audio_s = 0;
        return std::optional(mw::MeetingOutcome(t));
    };
    auto names = file("names.json", R"({"rettenavn":["Fjeldstad"]})");
    ASSERT_EQ(run({wav, std::nullopt, names, std::nullopt}), 0) << err.str();
    auto n = nlohmann::json::parse(out.str());
    EXPECT_EQ(n["model"], "nb-whisper-medium-q5_0");
    EXPECT_EQ(n["windows"], 3);
    EXPECT_EQ(n["retries"], 1);
    EXPECT_DOUBLE_EQ(n["decode_s"].get<double>(), 2.3);
    EXPECT_DOUBLE_EQ(n["tale_min_per_hour"].get<double>(), 0.0);
    EXPECT_EQ(n["names_fixed"], 1);
    EXPECT_EQ(n.begin().key(), "audio_s");
    EXPECT_EQ((--n.end()).key(), "windows");
    // Without an output prefix nothing else is written.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 4);
}

TEST_F(MeetingCli, TheRealModelServerOnATinyModelIsStartedAskedAndStopped) {
    // A tiny model that answers "aaaa..." to every request.
    const auto model = polish_test::write_tiny_llama(tmp.path() / "tiny.gguf");
    const auto server = tmp.path() / "llama-server";
    // `exec` replaces the shell with the server, so the process that was started is the server
    // itself and stopping it leaves no child behind. The run's own arguments pass through
    // unchanged, ahead of the thread limit.
    std::ofstream(server) << "#!/bin/sh\nexec '" << VOKRA_LLAMA_SERVER << "' \"$@\" -t 2\n";
    fs::permissions(server, fs::perms::owner_all);
    app.llama_server = [server] { return std::optional<fs::path>(server); };
    // Without this double the run goes through the real server.
    hooks->local_minutes = nullptr;
    ::setenv(cli::kModelVariable, model.c_str(), 1);
    auto seg = file("seg.txt", "[S0001 ~00:05] Vi bestemte at Kari sender budsjettet innen fredag.\n"
                               "[S0002 ~00:20] Ola tar ansvar for møtereferatet.\n");
    ASSERT_EQ(run({std::nullopt, seg, std::nullopt, tmp.path() / "ut"}), 0) << err.str();
    auto n = nlohmann::json::parse(out.str());
    EXPECT_GT(n["kall"].get<int>(), 0);
    // Failed calls are allowed, up to all of them, since the model's answers carry no meaning; the
    // run must still end with 0.
    EXPECT_LE(n["kall_feil"].get<int>(), n["kall"].get<int>());
    // The run itself has to stop the server before it returns; the test doesn't do it.
    EXPECT_EQ(polish::sidecar::minutes_sidecar().phase(), polish::sidecar::Phase::Stopped);
    EXPECT_TRUE(fs::exists(tmp.path() / "ut.md"));
}
