// The polish model's download in the real program with SORVI_DIZUDIV_KILDE
// naming a folder that holds the pinned file: the file is cloned from the
// folder and checked against the hub's pin, and the hub sends no bytes;
// other bytes there are refused, not taken from the hub instead. A folder
// without the file, or with no regular file under its name, is refused with
// a line in the user's language that holds no path.
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_hub.h"
#include "headless_program.h"
#include "model_file_bytes.h"
#include "platform/testing/temp_dir.h"
#include "polish/polish_env.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(PolishSourceFolder, ThePinnedFileIsClonedFromTheFolderTheEnvironmentNames) {
    const std::string file = "Qwen3.5-2B-Q4_K_M.gguf";
    const std::string content = test::gguf_file_bytes(0) + std::string(6000, 'q');
    enum class Put { File, Nothing, Folder };  // what the folder holds under the file's name
    const std::string no_file_nb =
        "Mappen som SORVI_DIZUDIV_KILDE peker på (med full sti), har ikke modellens fil som en vanlig fil. Ingenting ble "
        "tatt i bruk.";
    const std::string no_file_en =
        "The folder SORVI_DIZUDIV_KILDE names (by its full path) does not hold the model's file as a regular file. "
        "Nothing was used.";
    const struct {
        const char* what;
        bool folder;
        std::string bytes;  // in the folder
        bool kept;
        Put put = Put::File;
        const char* language = "nb";
        std::string line = {};  // the call's error, when it fails so
    } cases[] = {
        {"the pinned file in the folder", true, content, true},
        {"other bytes in the folder", true, content.substr(0, content.size() - 1) + "r", false},
        {"no folder: the hub's bytes", false, "", true},
        {"no file in the folder", true, "", false, Put::Nothing, "nb", no_file_nb},
        {"a folder under the file's name, in English", true, "", false, Put::Folder, "en", no_file_en},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The hub's main branch names the file's commit and SHA-256.
        fakes::FakeHub hub;
        fakes::HubFile f;
        f.repo = "unsloth/Qwen3.5-2B-GGUF";
        f.revision = "main";
        f.filename = file;
        f.content = content;
        f.commit = "89abcdef0123456789abcdef0123456789abcdef";
        f.etag = polish_test::sha256_hex(content);
        hub.add(f);
        platform::testing::TempDir folder("vokra-kilde");
        if (c.put == Put::File) std::ofstream(folder.path() / file, std::ios::binary) << c.bytes;
        if (c.put == Put::Folder) fs::create_directory(folder.path() / file);
        test::HeadlessProgram::Options o;
        o.env = {{"HF_ENDPOINT", hub.endpoint()}};
        if (c.folder) o.env.emplace_back("SORVI_DIZUDIV_KILDE", folder.path().string());
        o.prepare = [&c](const fs::path& data) {
            std::ofstream(data / "settings_store.json")
                << R"({"settings":{"app_language":")" << c.language << R"(","sorvi":{"polish":{"enabled":false}}}})";
        };
        test::HeadlessProgram vokra(std::move(o));
        auto page = vokra.settled_page();
        ASSERT_TRUE(page) << vokra.failure();
        const auto r = page->call("sorvi_dizudiv_download", "{}", 60s);
        const fs::path model = vokra.data_dir() / "models" / "dizudiv" / file;
        EXPECT_EQ(r.status == 200 && r.body.is_null(), c.kept) << r.text;
        if (!c.line.empty()) {
            EXPECT_EQ(r.body, Json(c.line)) << r.text;
            EXPECT_EQ(r.text.find(folder.path().string()), std::string::npos) << r.text;
        }
        EXPECT_EQ(fs::exists(model), c.kept);
        EXPECT_FALSE(fs::exists(model.string() + ".partial"));
        if (c.kept) {
            std::ifstream in(model, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
        }
        std::vector<std::string> asked;
        for (const auto& q : hub.requests()) asked.push_back(q.method);
        // The pin's one HEAD; the bytes are asked for only without the folder.
        const std::vector<std::string> pin_only = {"HEAD"}, pin_and_bytes = {"HEAD", "GET"};
        EXPECT_EQ(asked, c.folder ? pin_only : pin_and_bytes);
        EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0");
    }
}

}  // namespace
