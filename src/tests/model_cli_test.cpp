// `vokra --list-models` on a fresh data folder, as a person runs it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/model_fixtures.h"
#include "platform/testing/temp_dir.h"
#include "run_process.h"

namespace {

// Runs the program twice against one temporary data folder: first for the JSON list, then, after a
// user's own file is put among the models, for the text list. The ids read from the first run also
// give the column width the second run is checked with.
TEST(ListModels, AFreshDataFolderAndAUsersOwnFile) {
    platform::testing::TempDir home;
    const auto data = home.path() / "data";
    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home.path().string()}, {"XDG_DATA_HOME", data.string()}, {"HF_HOME", std::nullopt},
        {"SPDLOG_LEVEL", std::nullopt}};
    auto json = test::run_process(VOKRA_EXE, {"vokra", "--list-models", "--json"}, env);
    ASSERT_EQ(json.status, 0) << json.err;
    auto list = nlohmann::json::parse(json.out);
    std::vector<std::string> ids;
    for (const auto& m : list) ids.push_back(m["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "orvik-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf",
                       "nb-whisper-medium-verbatim-q5_0", "nb-whisper-small-q5_0", "nb-whisper-medium-q5_0",
                       "breeze-asr", "large", "turbo", "medium", "nb-whisper-base-q5_0", "small"}));
    // Parsing drops the layout, so the two-space indentation and id as the first key are checked
    // on the raw output.
    EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"id\": "));
    EXPECT_EQ(list[1]["source"]["Url"]["sha256"], "600aff00e417bf070364da36d6d4a6ed5f28a3deac11c5919b62733ee17cecd1");

    fakes::put_bytes(data / "no.vokra.desktop/models/my-model_q5.bin", "x");
    auto text = test::run_process(VOKRA_EXE, {"vokra", "--list-models"}, env);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with("Available models (\u2713 = installed):\n")) << text.out;
    std::size_t width = 0;
    // The column is as wide as the longest id of the first list. pad() subtracts sizes without a
    // sign, so an id longer than width would wrap to a huge count instead of giving no padding.
    for (const auto& id : ids) width = std::max(width, id.size());
    auto pad = [&](const std::string& id) { return id + std::string(width - id.size(), ' '); };
    EXPECT_NE(text.out.find("\n  \u2713  " + pad("my-model_q5") + "  My Model Q5\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n     " + pad("nb-whisper-small-q5_0") + "  NB-Whisper small  [recommended]\n"),
              std::string::npos);
    // One model is the recommended one.
    std::size_t marks = 0;
    // Starting one past the last hit lets the search move on and come to an end.
    for (auto at = text.out.find("[recommended]"); at != std::string::npos; at = text.out.find("[recommended]", at + 1))
        ++marks;
    EXPECT_EQ(marks, 1u) << text.out;
}

}  // namespace
