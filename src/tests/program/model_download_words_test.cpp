// A model download that fails, as the page of the real program hears of it:
// the command's answer and the failure event name what the user can act on
// in the window's language, and the event carries the failure's kind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "headless_program.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The page's failure events of the model's download so far.
std::vector<Json> failure_events(const test::PageSession& page, const std::string& model_id) {
    std::vector<Json> out;
    for (const auto& e : page.events())
        if (e.value("event", "") == "model-download-failed" && e["payload"].value("model_id", "") == model_id)
            out.push_back(e["payload"]);
    return out;
}

// Waits for the model's failure event that tells the page `line`.
bool told(test::PageSession& page, const std::string& model_id, const std::string& line) {
    return page.wait_event(
        [&](const Json& e) {
            return e.value("event", "") == "model-download-failed" && e["payload"].value("model_id", "") == model_id &&
                   e["payload"].value("message", "") == line;
        },
        60s);
}

// The built-in Whisper files come from the product's model-file host, and
// none is set: the download is refused before any request, in words.
TEST(ModelDownloadWords, ABuiltInWhisperFileWithoutAFileHostIsRefusedInTheWindowsLanguage) {
    test::HeadlessProgram vokra;
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.log();
    const struct {
        const char* language;
        const char* line;
    } cases[] = {
        {"nb", "Denne modellen kan ikke lastes ned: ingen adresse å hente modellfiler fra er satt."},
        {"en", "This model cannot be downloaded: no address to fetch model files from is set."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        ASSERT_EQ(page->call_args("change_app_language_setting", Json{{"language", c.language}}).status, 200);
        auto r = page->call_args("download_model", Json{{"modelId", "small"}}, 60s);
        EXPECT_EQ(r.status, 400) << r.text;
        EXPECT_NE(r.text.find(c.line), std::string::npos) << r.text;
        ASSERT_TRUE(told(*page, "small", c.line)) << Json(failure_events(*page, "small")).dump();
        for (const auto& failed : failure_events(*page, "small")) {
            if (failed.value("message", "") != c.line) continue;
            EXPECT_EQ(failed.value("kind", ""), "ingen_adresse") << failed;
            EXPECT_EQ(failed.dump().find("scheme"), std::string::npos) << failed;
        }
    }
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

}  // namespace
