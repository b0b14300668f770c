// The hand-off into the real paste layer on the scripted desktop: a script
// of the user's that passes the paste layer's check gets the text; one that
// fails it ends in "paste-error" and the text on the clipboard.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "actions/dictation.h"
#include "clipboard/clipboard.h"
#include "shortcut/input_init.h"
#include "input_rig.h"
#include "road_doubles.h"

namespace {

using namespace std::chrono_literals;
namespace pb = platform::pasteboard;

// Stands in for the speech engine: it ignores the samples and answers with a fixed pair of texts.
// The two differ in capital and full stop, so the checks below can tell which one was delivered;
// they expect the second, "Hei på deg.".
class Planted final : public actions::Transcriber {
public:
    bool local_model_ready() override { return true; }
    void initiate_model_load() override {}
    std::expected<void, std::string> check_model_file() override { return {}; }
    std::optional<bool> selected_model_streams() override { return false; }
    std::expected<managers::transcription::TranscriptionResult, std::string> transcribe_take(std::vector<float>) override {
        return managers::transcription::TranscriptionResult{"hei på deg", "Hei på deg."};
    }
    void stop_live_stream() override {}
    void unload_if_immediate(std::string_view) override {}
};

TEST(DictationPaste, TheUsersScriptIsCheckedThroughTheHandOff) {
    platform::testing::TempDir dir("i19-script");
    const auto script = dir.path() / "paste.sh";
    {
        // The inner block closes the stream, so the script is completely written before a case
        // runs it.
        std::ofstream out(script);
        // The script writes its first argument to "out" beside itself, whatever the working
        // directory is. With '%s' nothing is appended, so the file can be compared exactly.
        out << "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/out\"\n";
    }
    struct Case {
        const char* name;
        std::string path;
        mode_t mode;
        bool pasted;
    };
    // Each refused case differs from the first in one respect: 0770 keeps the good path, and
    // "paste.sh" keeps the good mode 0700.
    const Case cases[] = {
        {"an owned script", script.string(), 0700, true},
        {"group-writable", script.string(), 0770, false},
        {"a relative path", "paste.sh", 0700, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, and the first leaves an "out" behind that would make the
        // refused ones look as if the script had run.
        std::filesystem::remove(dir.path() / "out");
        ASSERT_EQ(::chmod(script.c_str(), c.mode), 0);
        input_test::Rig rig(false);
        rig.run_main_thread();
        ASSERT_TRUE(commands::initialize_input_simulator(rig.app));
        rig.app.spawner = &platform::system::process_spawner();
        rig.change_settings([&](settings::AppSettings& s) {
            s.paste_method = settings::PasteMethod::ExternalScript;
            s.external_script_path = c.path;
            s.audio_feedback = false;
        });
        actions::DictationHost h;
        h.recorder = std::make_shared<road_test::OneTakeRecorder>(std::vector<float>(16000, 0.1f));
        h.transcriber = std::make_shared<Planted>();
        h.history = std::make_shared<road_test::NoHistory>(dir.path());
        h.events = &rig.events;
        // The lambda holds a reference to the rig, which is declared before the road and so is
        // destroyed after this function's handle to it.
        h.settings = std::make_shared<road_test::SettingsOf>([&rig] { return rig.app.load_settings(); });
        h.runtime = &rig.runtime;
        // The rig owns its input layer; the target sees it while `layer` lives.
        const std::shared_ptr<input::App> layer(&rig.app, [](input::App*) {});
        h.paste = clipboard::paste_target_of(layer);
        h.notice_first_pause = 0ms;
        auto road = std::make_shared<actions::Dictation>(std::move(h));
        road->start("transcribe", "k");
        road->stop(false, "transcribe", "k");
        // Polls up to 5000 times with a 1 ms sleep, so for at least five seconds. A timeout falls
        // through to the size check, which then fails.
        for (int i = 0; i < 5000 && rig.events.payloads("transcription-complete-event").empty(); ++i)
            std::this_thread::sleep_for(1ms);
        auto done = rig.events.payloads("transcription-complete-event");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0]["outcome"], c.pasted ? "typed" : "failed");
        EXPECT_EQ(rig.events.payloads("paste-error").empty(), c.pasted);
        if (c.pasted) {
            std::ifstream in(dir.path() / "out");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Hei på deg.");
        } else {
            // The shell's redirection creates "out" even for an empty argument, so its absence
            // shows that the script did not run.
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
            EXPECT_EQ(rig.desktop->pasteboard()->data(0, pb::kTextType), std::optional<std::string>("Hei på deg."));
        }
        // The copied notice sleeps 2.9 s on the real clock: the road is left to finish it.
        road->wait_idle_for(1ms);
    }
}

}  // namespace
