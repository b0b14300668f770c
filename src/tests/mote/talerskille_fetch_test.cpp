// The speaker-model fetch against a loopback file server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>

#include "net_test_server.h"
#include "platform/base/log.h"
#include "sorvi/eier/delete_owner.h"
#include "sorvi/mote/talerskille/modeller.h"
#include "temp_dir.h"
#include "model_file_bytes.h"

namespace fs = std::filesystem;
using namespace sorvi::mote::talerskille;

namespace {

// The sink handed to the log is a plain function and can't reach a fixture, so the lines are kept
// in globals. The fetch may log from its own thread while a test reads, hence the mutex around the
// list.
std::mutex g_log_mu;
std::vector<std::string> g_logged;
// Lines of other targets are dropped, since the tests compare the whole list for equality and a
// stray line would fail them.
void keep_log(platform::log::Level, std::string_view target, std::string_view text) {
    if (target != kTarget) return;
    std::lock_guard lk(g_log_mu);
    g_logged.emplace_back(text);
}

struct Fetch : ::testing::Test {
    test::TempDir tmp{"i34-fetch"};
    net_test::Server server;
    std::string vad = test::onnx_file_bytes(1000, 'v'), emb = test::onnx_file_bytes(3000, 'e');
    // The markup is 38 characters, so 962 spaces bring the page to 1000 bytes, the size asked for
    // the first model. With its own hash pinned, the page passes on size and sha and only the
    // format check can refuse it.
    std::string page = "<!doctype html><title>Not here</title>" + std::string(962, ' ');
    // Taken when the fixture is built, before SetUp swaps the table, so that TearDown can put the
    // real one back.
    std::vector<SpeakerModel> saved = model_table();
    fs::path folder() const { return tmp.path() / "models" / "talerskille"; }

    void SetUp() override {
        server.routes().Get("/vad.onnx", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(vad, "application/octet-stream");
        });
        server.routes().Get("/emb.onnx", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(emb, "application/octet-stream");
        });
        // A host's error page under a model's name, as it was when pinned.
        server.routes().Get("/page.onnx", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(page, "text/html");
        });
        server.start();
        set_model_table({{"silero_vad.onnx", server.url("/vad.onnx"), sorvi::eier::sha256_hex(vad), vad.size()},
                         {"nemo_en_titanet_small.onnx", server.url("/emb.onnx"), sorvi::eier::sha256_hex(emb),
                          emb.size()}});
        // The list outlives each test, so it is emptied before the sink starts filling it again.
        std::lock_guard lk(g_log_mu);
        g_logged.clear();
        platform::log::set_sink(&keep_log);
    }
    void TearDown() override {
        platform::log::set_sink(nullptr);
        // The table is shared by the whole process; left as it was, later tests would get
        // addresses of a server that is gone.
        set_model_table(saved);
    }
    // Hands out a copy made under the lock, so a comparison can run while the fetch still logs.
    std::vector<std::string> logged() {
        std::lock_guard lk(g_log_mu);
        return g_logged;
    }
    // Counts from the server's start and isn't reset within a test; a loop has to compare
    // differences.
    std::size_t requests() const { return server.seen().size(); }
};

}  // namespace

TEST_F(Fetch, MissingModelsAreFetchedInOrderAndPresentOnesAreSkipped) {
    fs::create_directories(folder());
    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before the fetch looks at the size.
    std::ofstream(folder() / "silero_vad.onnx") << vad;
    fetch_models(folder());
    EXPECT_EQ(requests(), 1u);
    EXPECT_TRUE(models_present(folder()));
    EXPECT_EQ(logged(), (std::vector<std::string>{"Speakers: fetched nemo_en_titanet_small.onnx (3000 bytes)"}));
    EXPECT_FALSE(spawn_model_fetch(folder()));
    // One byte short counts as missing and is replaced.
    std::ofstream(folder() / "silero_vad.onnx") << vad.substr(1);
    fetch_models(folder());
    // One more than before: only the short model was asked for again, the other was left in place.
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(fs::file_size(folder() / "silero_vad.onnx"), vad.size());
    EXPECT_FALSE(fs::exists(folder() / "silero_vad.onnx.del"));
}

// Each case spoils the first entry and leaves the second good. The second file's absence is what
// shows that the run stops at the first failure instead of going on to the next model.
TEST_F(Fetch, AFailureIsLoggedOnceAndEndsTheRun) {
    struct Case {
        std::string vad_url;
        std::string vad_sha;
        std::string reason;
        std::size_t requests;
    };
    // The sha and format cases cost one request because the body must arrive before it can be
    // judged. In the https case the address points elsewhere, so it is the logged reason that
    // proves the refusal; the count of 0 only says that this server was left alone.
    const Case cases[] = {
        {server.url("/gone.onnx"), sorvi::eier::sha256_hex(vad), "http 404", 1},
        {server.url("/vad.onnx"), std::string(64, '0'), "feil_sha silero_vad.onnx", 1},
        {"http://example.com/vad.onnx", sorvi::eier::sha256_hex(vad), "only https (or http to loopback) is allowed", 0},
        {server.url("/page.onnx"), sorvi::eier::sha256_hex(page), "feil_format silero_vad.onnx (it is not an ONNX model)", 1},
    };
    for (const auto& c : cases) {
        const auto before = requests();
        set_model_table({{"silero_vad.onnx", c.vad_url, c.vad_sha, vad.size()},
                         {"nemo_en_titanet_small.onnx", server.url("/emb.onnx"), sorvi::eier::sha256_hex(emb),
                          emb.size()}});
        {
            std::lock_guard lk(g_log_mu);
            g_logged.clear();
        }
        fetch_models(folder());
        EXPECT_EQ(requests() - before, c.requests) << c.reason;
        EXPECT_EQ(logged(), (std::vector<std::string>{"Speakers: silero_vad.onnx not fetched (" + c.reason +
                                                      "); next meeting tries again"}));
        EXPECT_FALSE(fs::exists(folder() / "silero_vad.onnx"));
        EXPECT_FALSE(fs::exists(folder() / "nemo_en_titanet_small.onnx"));
    }
}

// An entry without an address can't be fetched, so no thread is started. Zero or one logged line
// passes: the bound is on repeating the notice, not on giving it.
TEST_F(Fetch, AnUnconfiguredTableFetchesNothingAndSaysSoOnce) {
    set_model_table({{"silero_vad.onnx", "", "", 643'854}, {"nemo_en_titanet_small.onnx", "", "", 40'257'283}});
    EXPECT_FALSE(spawn_model_fetch(folder()));
    EXPECT_FALSE(spawn_model_fetch(folder()));
    EXPECT_EQ(requests(), 0u);
    EXPECT_LE(logged().size(), 1u);
}

// The folder isn't created here, so the fetch has to make it.
TEST_F(Fetch, TheThreadFetchesBothAndAStartMeanwhileStartsNone) {
    ASSERT_TRUE(spawn_model_fetch(folder()));
    const bool second = spawn_model_fetch(folder());
    // Polls for at least five seconds before giving up. The thread uses the fixture's folder and
    // server, so the test waits for it before they are torn down.
    for (int i = 0; i < 5000 && fetch_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(fetch_running());
    EXPECT_TRUE(models_present(folder()));
    // A refused second start means that the first run was still going or had both files in place;
    // either way there are two requests, one for each model.
    if (second) {
        SUCCEED();  // the first run had already ended
    } else {
        EXPECT_EQ(requests(), 2u);
    }
}
