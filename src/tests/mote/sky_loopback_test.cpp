// A meeting transcribed in the cloud through the real cloud client against
// the product API played on 127.0.0.1: the parts as they go over the wire,
// a 401 answered by one renewed sign-in, and a refused part resumed from the
// saved parts on the next run.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes/api_fake.h"
#include "mote/job_doubles.h"
#include "mote/mote_fixture.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/steg.h"

namespace fs = std::filesystem;
using namespace sorvi::mote;
namespace sky = sorvi::sky;

namespace {

std::string answer(const std::string& text) { return nlohmann::json{{"tekst", text}, {"kilde", "server"}}.dump(); }

// The samples of a 16 kHz mono WAV body as the client sent it.
std::vector<short> wav_samples(const std::string& body) {
    // EXPECT and not ASSERT, since a failed ASSERT returns without a value and this function must
    // return one.
    EXPECT_GE(body.size(), 44u);
    EXPECT_EQ(body.substr(0, 4), "RIFF");
    // The header takes 44 bytes and each sample two. The bytes are copied as they are, so this
    // relies on a little-endian machine, the byte order of WAV.
    std::vector<short> s((body.size() - 44) / 2);
    std::memcpy(s.data(), body.data() + 44, s.size() * 2);
    return s;
}

struct MeetingSkyLoopback : mote_test::MeetingFolder {
    api_fake::Api api;
    mote_test::JobDoubles doubles;
    int renewals = 0;
    const std::string id = "20261216-130000-sky1";
    std::vector<short> mic;

    void SetUp() override {
        MeetingFolder::SetUp();
        // The queue is emptied both before and after each test, so no job is carried over from one
        // test to the next.
        jobb::reset_queue();
        doubles.install(app, tmp.path());
        doubles.hooks->sky_switch = [] { return std::optional<bool>(true); };
        app.sky_in_use = [] { return true; };
        doubles.hooks->sky_word_list = [] { return std::optional<std::string>("WyJLYXJpIl0="); };
        // The token tells the two kinds of call apart on the wire: an ordinary call gets the old
        // one, and only a call that asks for a refresh gets the new one and is counted.
        doubles.hooks->sky_client = [this](bool refresh) -> std::expected<sky::SkyKlient, sky::SkyFeil> {
            if (refresh) ++renewals;
            sky::SkyKlient k;
            k.endpoint = *sky::klient::dictation_url(api.base());
            k.token = refresh ? "tok-new" : "tok-old";
            return k;
        };
        // 130 s of a square tone with 300 ms of silence at 100 s: two parts.
        mic.resize(2'080'000);
        // A 400 Hz square wave: 20 samples low, 20 high. The i % 7 varies the high half, so the
        // pattern repeats only every 280 samples and a part cut or joined a little off would show.
        // The conditional has an unsigned type, and the cast to short brings -3000 back.
        for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = short((i / 20) % 2 ? 3000 + i % 7 : -3000);
        for (std::size_t i = 1'600'000; i < 1'604'800; ++i) mic[i] = 0;
        auto m = mote_test::meeting(id);
        m.varighet_s = 130.0;
        m.tale_vei = Vei::sky;
        auto d = put(m);
        mote_test::write_samples(d / lagring::kMicTrack, mic);
    }
    void TearDown() override { jobb::reset_queue(); }
    // Runs the job and reads the meeting back from disk, so the tests check the stored state. An
    // unreadable meeting gives a default one, which then fails the status check.
    MoteMeta run() {
        jobb::run_one(app, id);
        return lagring::read_meta(dir(id)).value_or(MoteMeta{});
    }
};

}  // namespace

TEST_F(MeetingSkyLoopback, ThePartsGoOverTheWireAndTheTranscriptIsTheirTextsInOrder) {
    const std::string first = "Alfa " + mote_test::JobDoubles::words(59), second = "Omega " + mote_test::JobDoubles::words(59);
    // Answers are used in the order scripted: the first part is accepted, the second is refused
    // with 401, and the same part is accepted on its second try.
    api.script("diktat", {200, answer(first)});
    api.script("diktat", {401, R"({"feil":"utlopt"})"});
    api.script("diktat", {200, answer(second)});
    auto m = run();
    EXPECT_EQ(m.status, Status::ferdig());
    EXPECT_EQ(renewals, 1);

    auto sent = api.requests("diktat");
    ASSERT_EQ(sent.size(), 3u);
    const std::vector<std::string> tokens = {"Bearer tok-old", "Bearer tok-old", "Bearer tok-new"};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].method, "POST");
        EXPECT_EQ(sent[i].header("authorization"), tokens[i]);
        EXPECT_EQ(sent[i].header("x-vokra-modus"), "mote");
        EXPECT_EQ(sent[i].header("content-type"), "audio/wav");
        EXPECT_EQ(sent[i].header("x-vokra-ordliste"), "WyJLYXJpIl0=");
    }
    // The cut lands in the middle of the silence; the two parts are the track.
    const auto a = wav_samples(sent[0].body), b = wav_samples(sent[2].body);
    // Sample 1,602,240 is at 100.14 s, inside the silence that runs from 100 s to 100.3 s.
    EXPECT_EQ(a.size(), 1'602'240u);
    // The retry after the renewed sign-in must send the very same audio. Joined with the first
    // part it gives back the track, with no sample lost or sent twice.
    EXPECT_EQ(sent[1].body, sent[2].body);
    std::vector<short> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, mic);

    auto text = platform::read_file(dir(id) / lagring::kTranscriptFile);
    ASSERT_TRUE(text);
    const auto at_first = text->find("Alfa"), at_second = text->find("Omega");
    // find() returns the largest possible value when nothing is found, so the order below only
    // means something once both texts are known to be there.
    EXPECT_NE(at_first, std::string::npos);
    EXPECT_NE(at_second, std::string::npos);
    EXPECT_LT(at_first, at_second);
    ASSERT_TRUE(m.tider);
    EXPECT_EQ(m.tider->modell, "sky");
    // The saved parts serve only to resume, so a finished meeting leaves none behind.
    EXPECT_FALSE(fs::exists(dir(id) / lagring::kPartsFile));
    EXPECT_EQ(doubles.minutes_calls, 1);
}

TEST_F(MeetingSkyLoopback, ARefusedPartWaitsAndTheNextRunSendsOnlyWhatIsLeft) {
    const std::string first = "Alfa " + mote_test::JobDoubles::words(59);
    api.script("diktat", {200, answer(first)});
    api.script("diktat", {429, "{}"});
    auto m = run();
    EXPECT_EQ(m.status, Status::venter("nett"));
    // The next run cuts what is left from this track, so it has to outlive the refusal.
    EXPECT_TRUE(fs::exists(dir(id) / lagring::kMicTrack));
    auto saved = jobb::read_parts(dir(id));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ((*saved)[0].tekst, first);
    EXPECT_DOUBLE_EQ((*saved)[0].slutt_s, 1'602'240 / 16000.0);
    // One request for each part: the 429 is not tried again within the same run.
    ASSERT_EQ(api.requests("diktat").size(), 2u);

    // One answer is enough, since the first part is taken from the saved file. The fake keeps its
    // request list between runs, so the total becomes three.
    api.script("diktat", {200, answer("Resten " + mote_test::JobDoubles::words(60))});
    m = run();
    EXPECT_EQ(m.status, Status::ferdig());
    auto sent = api.requests("diktat");
    ASSERT_EQ(sent.size(), 3u);
    // What remains is 477,760 samples, or 29.86 s.
    EXPECT_EQ(wav_samples(sent[2].body).size(), 2'080'000u - 1'602'240u);
    auto text = platform::read_file(dir(id) / lagring::kTranscriptFile);
    ASSERT_TRUE(text);
    EXPECT_LT(text->find("Alfa"), text->find("Resten"));
    EXPECT_NE(text->find("Resten"), std::string::npos);
    // Only a refused sign-in calls for a new token; a 429 must not.
    EXPECT_EQ(renewals, 0);
}
