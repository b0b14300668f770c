// Meetings whose "meta.json" cannot be read, met through the real
// program's page shell: never shown as gone.
#include <gtest/gtest.h>

#include <ctime>

#include "headless_program.h"
#include "pcm_wav.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Meetings whose "meta.json" cannot be read, each with its audio: listed as
// damaged (date from the folder, length from the audio), the reason logged,
// the page's record holding the track to play, and deleted on request.
TEST(PlantedFiles, AMeetingWhoseRecordCannotBeReadIsListedAsDamagedAndCanBeDeleted) {
    struct Case {
        std::string id, meta, why;
    };
    const std::vector<Case> cases = {
        {"20250314-090500-ab12", "{\"id\": \"20250314-090500-ab12\", \"tittel\": \"Bud",
         "meta.json is not a valid meeting record"},
        {"20250315-101500-cd34", "", "meta.json cannot be read"},
        {"20250316-111500-ef56",
         Json{{"id", "20250101-000000-0000"}, {"tittel", "x"}, {"startet", 1}, {"varighet_s", 0.0},
              {"status", {{"steg", "ferdig"}}}}
             .dump(2),
         "meta.json names another meeting (20250101-000000-0000)"},
    };
    test::HeadlessProgram vokra(test::HeadlessProgram::Options{.prepare = [&](const fs::path& data) {
        for (const auto& c : cases) {
            const fs::path dir = data / "moter" / c.id;
            fs::create_directories(dir);
            if (!c.meta.empty()) { ASSERT_TRUE(platform::write_private_file(dir / "meta.json", c.meta)); }
            ASSERT_TRUE(test::write_pcm16_wav(dir / "mikrofon.wav", 16000, 1, 32000));
        }
    }});
    auto page = vokra.settled_page();
    ASSERT_TRUE(page);
    auto list = page->call("sorvi_mote_list");
    ASSERT_EQ(list.status, 200) << list.text;
    ASSERT_EQ(list.body.size(), cases.size()) << list.text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[cases.size() - 1 - i];  // newest first
        SCOPED_TRACE(c.id);
        const Json& m = list.body[i];
        EXPECT_EQ(m["id"], c.id);
        EXPECT_EQ(m["status"], (Json{{"steg", "feilet"}, {"feil", "skadet"}}));
        EXPECT_EQ(m["varighet_s"], 2.0);
        EXPECT_EQ(m["lyd_slettet"], false);
        std::tm t{};
        ASSERT_TRUE(::strptime(c.id.c_str(), "%Y%m%d-%H%M%S", &t));
        t.tm_isdst = -1;
        EXPECT_EQ(m["startet"], std::int64_t(std::mktime(&t)) * 1000);
        EXPECT_NE(vokra.log().find("Meeting " + c.id + ": " + c.why), std::string::npos) << vokra.log();
        auto detail = page->call_args("sorvi_mote_get", Json{{"id", c.id}});
        ASSERT_EQ(detail.status, 200) << detail.text;
        EXPECT_EQ(detail.body["lyd"], Json::array({(vokra.data_dir() / "moter" / c.id / "mikrofon.wav").string()}));
    }
    const std::string gone = cases[0].id;
    EXPECT_EQ(page->call_args("sorvi_mote_delete", Json{{"id", gone}}).status, 200);
    EXPECT_FALSE(fs::exists(vokra.data_dir() / "moter" / gone));
    EXPECT_EQ(page->call("sorvi_mote_list").body.size(), cases.size() - 1);
}

// A damaged meeting with no track: listed as having no audio, and the log
// says so instead of promising audio that is not there.
TEST(PlantedFiles, ADamagedMeetingWithoutAudioIsToldAsHavingNone) {
    const std::string id = "20250317-121500-aa99";
    test::HeadlessProgram vokra(test::HeadlessProgram::Options{.prepare = [&](const fs::path& data) {
        const fs::path dir = data / "moter" / id;
        fs::create_directories(dir);
        ASSERT_TRUE(platform::write_private_file(dir / "meta.json", "not a record"));
    }});
    auto page = vokra.settled_page();
    ASSERT_TRUE(page);
    auto list = page->call("sorvi_mote_list");
    ASSERT_EQ(list.status, 200) << list.text;
    ASSERT_EQ(list.body.size(), 1u) << list.text;
    EXPECT_EQ(list.body[0]["status"], (Json{{"steg", "feilet"}, {"feil", "skadet"}}));
    EXPECT_EQ(list.body[0]["lyd_slettet"], true);
    const std::string told = "Meeting " + id + ": meta.json is not a valid meeting record; it is listed as damaged, ";
    EXPECT_NE(vokra.log().find(told + "and it has no audio"), std::string::npos) << vokra.log();
    EXPECT_EQ(vokra.log().find(told + "its audio kept"), std::string::npos) << vokra.log();
}

}  // namespace
