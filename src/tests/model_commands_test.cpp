// The model commands end to end: a product model fetched from its address
// and a catalogue model from the fake hub, with the events the page sees, a
// cancel and its resume, deletion, and the active model against a scripted
// transcription manager.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "managers/model/commands.h"
#include "fakes/fake_hub.h"
#include "fakes/model_fixtures.h"
#include "fakes/model_host.h"
#include "fakes/raw_http_server.h"
#include "platform/testing/log_capture.h"

namespace {
using namespace managers::model;
using namespace commands::models;
namespace fs = std::filesystem;
using namespace std::chrono;

// The transcription manager's side, scripted.
class FakeTranscription final : public TranscriptionManagerOps {
public:
    std::optional<std::string> current;
    bool file_active = false;
    std::optional<std::string> load_error;
    // Why a failed load failed, as the manager tells it.
    std::optional<user_errors::LoadFailure> failure;
    // Ids in the order the loads got past their wait, failed loads included, since the id is noted
    // before load_error is looked at.
    std::vector<std::string> loads;
    int unloads = 0;
    std::vector<ModelStatePayload> states;
    // When set, a load waits until release() is called.
    bool hold_loads = false;

    std::optional<std::string> current_model() override { return current; }
    // loading_started_ is raised before the wait, so another thread can tell that the load is
    // under way while it is held. The id, the error and the current model are handled after the
    // lock is gone; a test reads them once the loading thread is joined.
    std::expected<void, std::string> load_model(const std::string& id) override {
        {
            std::unique_lock lk(mu_);
            loading_started_ = true;
            cv_.notify_all();
            // The wait gives up mu_, which lets try_begin_loading() and release() take it while a
            // load is held. With hold_loads false it passes straight through.
            cv_.wait(lk, [&] { return !hold_loads; });
        }
        loads.push_back(id);
        if (load_error) return std::unexpected(*load_error);
        current = id;
        return {};
    }
    // The same reason is given for whatever id is asked about; empty means the manager does not
    // know why.
    std::optional<user_errors::LoadFailure> load_failure(const std::string&) override { return failure; }
    std::expected<void, std::string> unload_current_model() override {
        ++unloads;
        current.reset();
        return {};
    }
    void emit_model_state(const ModelStatePayload& p) override { states.push_back(p); }
    bool file_transcription_active() override { return file_active; }
    // Test and set under one lock: of two callers one gets true, and the next gets false until
    // end_loading(). It refuses at once instead of waiting.
    bool try_begin_loading() override {
        std::lock_guard lk(mu_);
        if (is_loading_) return false;
        is_loading_ = true;
        return true;
    }
    void end_loading() override {
        std::lock_guard lk(mu_);
        is_loading_ = false;
        cv_.notify_all();
    }
    // Waits at most five seconds and returns either way, so a load that does not start cannot hang
    // the test here.
    void wait_loading_started() {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, seconds(5), [&] { return loading_started_; });
    }
    // Call it before the loading thread starts. It also lowers loading_started_, which earlier
    // loads left raised; otherwise wait_loading_started() would return at once.
    void hold() {
        std::lock_guard lk(mu_);
        hold_loads = true;
        loading_started_ = false;
    }
    void release() {
        std::lock_guard lk(mu_);
        hold_loads = false;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool is_loading_ = false;
    bool loading_started_ = false;
};

// The members are built in the order they stand: repo needs scratch, and products needs both
// scratch and nb_bytes. The host gets plain pointers to the catalogue and the products, so these
// must outlive the use of a manager made from it.
struct Commands : testing::Test {
    fakes::TestModelHost t;
    platform::testing::TempDir scratch;
    fakes::TinyRepo repo{scratch.path()};
    std::string nb_bytes = fakes::tiny_gguf(scratch.path() / "nb", "whisper", "NB", 8192);
    std::vector<sorvi::models::SorviModel> products =
        fakes::one_product("nb-test", nb_bytes, fakes::sha256_of(scratch.path() / "s", nb_bytes));
    FakeTranscription tm;

    void SetUp() override {
        t.host.catalogue = &repo.catalogue;
        t.host.product_models = &products;
    }
    // Builds a new manager over the same host on each call. Tests set addresses and place files
    // first; a file put down later is picked up by calling this again.
    std::shared_ptr<ModelManager> manager() { return *ModelManager::create(t.host); }
};

// Both kinds of model take the same commands and must show the page the same four events. They
// differ in where the bytes land: a file in the models folder, or a blob in the hub cache.
TEST_F(Commands, AProductModelAndACatalogueModelDownloadAndVerify) {
    fakes::FakeHub hub;
    hub.add({"NbAiLab/nb-test", products[0].revision, "ggml-model-q5_0.bin", nb_bytes, products[0].revision,
             "cccccccccccccccccccccccccccccccccccccccc"});
    hub.add({fakes::TinyRepo::kRepo, fakes::TinyRepo::kCommit, "tiny-Q8_0.gguf", repo.q8, fakes::TinyRepo::kCommit,
             "dddddddddddddddddddddddddddddddddddddddd"});
    t.host.addresses.hub_base = hub.endpoint();
    t.env.set("HF_ENDPOINT", hub.endpoint());
    auto mm = manager();

    const std::vector<std::string> in_order = {"model-download-progress", "model-verification-started",
                                               "model-verification-completed", "model-download-complete"};
    for (const std::string& id : {std::string("nb-test"), repo.q8_id()}) {
        SCOPED_TRACE(id);
        t.events.clear();
        ASSERT_EQ(download_model(*mm, id), Json(nullptr));
        // Progress comes any number of times. Folding turns a run of the same name into one, so
        // the order can be compared without counting pieces.
        EXPECT_EQ(t.events.folded_names(), in_order);
        // A rate needs bytes moved over time, and the first report has none to go by.
        EXPECT_TRUE(t.events.payloads("model-download-progress").front()["bytes_per_sec"].is_null());
        auto info = *get_model_info(*mm, id);
        EXPECT_EQ(info["is_downloaded"], true);
        EXPECT_EQ(info["is_downloading"], false);
        EXPECT_EQ(info["partial_size"], 0);
    }
    EXPECT_EQ(fakes::file_bytes(t.models_dir() / "nb-test.bin"), nb_bytes);
    // The product model's address is its hub file at the pinned revision.
    bool asked = false;
    for (const auto& r : hub.requests())
        asked |= r.target == "/NbAiLab/nb-test/resolve/" + products[0].revision + "/ggml-model-q5_0.bin";
    EXPECT_TRUE(asked);

    // Deleting the catalogue model removes its entry and its now unreferenced blob.
    const fs::path repo_dir = t.hub_cache() / hub_repo_folder(fakes::TinyRepo::kRepo);
    ASSERT_TRUE(fs::exists(repo_dir / "blobs/dddddddddddddddddddddddddddddddddddddddd"));
    ASSERT_EQ(delete_model(*mm, tm, repo.q8_id()), Json(nullptr));
    EXPECT_FALSE(fs::exists(repo_dir / "blobs/dddddddddddddddddddddddddddddddddddddddd"));
    EXPECT_EQ((*get_model_info(*mm, repo.q8_id()))["is_downloaded"], false);
    ASSERT_EQ(delete_model(*mm, tm, "nb-test"), Json(nullptr));
    EXPECT_FALSE(fs::exists(t.models_dir() / "nb-test.bin"));
    // The last clear was before the second download, so both deletions are here, in the order they
    // were made, with the bare id as payload.
    EXPECT_EQ(t.events.payloads("model-deleted"), (std::vector<nlohmann::json>{repo.q8_id(), "nb-test"}));
}

// download_model() does not return until the transfer ends, so a second thread plays the user: it
// waits for bytes on disk, tries a second download and then cancels. nb_bytes must be longer than
// 10000 bytes for the first answer to be a part.
TEST_F(Commands, ACancelMidTransferAndTheNextDownloadResumesByRange) {
    // The first answer stops half-way and holds the connection; the next is a range.
    std::atomic<int> served{0};
    fakes::RawHttpServer files([&](const fakes::RawRequest& req, fakes::RawConnection& c) {
        if (served++ == 0) {
            c.send(fakes::RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(nb_bytes.size())}}) +
                   nb_bytes.substr(0, 10000));
            c.hold();
            return;
        }
        // For "bytes=10000-" the six characters of "bytes=" are skipped and stoull stops at the
        // dash, giving 10000. A request without the header makes value() throw.
        const auto from = std::stoull(req.header("range").value().substr(6));
        const std::string rest = nb_bytes.substr(from);
        c.send(fakes::RawHttpServer::head(206, "Partial Content",
                                          {{"Content-Length", std::to_string(rest.size())},
                                           {"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                                 std::to_string(nb_bytes.size() - 1) + "/" +
                                                                 std::to_string(nb_bytes.size())}}) +
               rest);
    });
    t.host.addresses.hub_base = files.url("");
    // Long enough that the held connection ends by the cancel and not by the stall limit.
    t.host.timings.stall_limit = seconds(30);
    auto mm = manager();
    std::thread user([&] {
        // There are two loops because file_size() throws for a missing file. Each gives up after
        // 1000 tries, about two seconds or more.
        for (int i = 0; i < 1000 && !fs::exists(t.models_dir() / "nb-test.bin.partial"); ++i)
            std::this_thread::sleep_for(milliseconds(2));
        for (int i = 0; i < 1000 && fs::file_size(t.models_dir() / "nb-test.bin.partial") < 10000; ++i)
            std::this_thread::sleep_for(milliseconds(2));
        // A second download of a running one is refused: two transfers never share a file.
        EXPECT_EQ(download_model(*mm, "nb-test").error(), "Modellen lastes ned allerede.");
        EXPECT_TRUE(mm->get_model_info("nb-test")->is_downloading);
        EXPECT_EQ(cancel_download(*mm, "nb-test"), Json(nullptr));
    });
    EXPECT_EQ(download_model(*mm, "nb-test"), Json(nullptr));  // a cancel is a success
    user.join();
    EXPECT_FALSE(mm->get_model_info("nb-test")->is_downloading);
    EXPECT_EQ(t.events.payloads("model-download-cancelled"), std::vector<nlohmann::json>{"nb-test"});
    EXPECT_EQ(t.events.payloads("model-download-failed").size(), 1u);  // the refused second download
    mm->refresh_download_status();
    EXPECT_EQ(mm->get_model_info("nb-test")->partial_size, 10000u);

    ASSERT_EQ(download_model(*mm, "nb-test"), Json(nullptr));
    auto reqs = files.requests();
    // Two in all: the refused second download never reached the server.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("range"), "bytes=10000-");
    EXPECT_EQ(fakes::file_bytes(t.models_dir() / "nb-test.bin"), nb_bytes);
    EXPECT_TRUE(mm->get_model_info("nb-test")->is_downloaded);
}

// Thirty rounds, each with three threads at work: one downloads, one keeps refreshing the records,
// and this one cancels. Whether a refresh falls into the end of a download is a matter of timing,
// so one round would prove little.
TEST_F(Commands, ACancelledDownloadIsNotRunningWhateverReadsTheRecordsBesideIt) {
    // The models view reads the records while a download stops: a read that
    // fell between the download's end and its token's removal marked it
    // running again, and the view showed it downloading for good.
    fakes::RawHttpServer files([&](const fakes::RawRequest&, fakes::RawConnection& c) {
        c.send(fakes::RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(nb_bytes.size())}}) +
               nb_bytes.substr(0, 1000));
        c.hold();
    });
    t.host.addresses.hub_base = files.url("");
    t.host.timings.stall_limit = seconds(30);
    auto mm = manager();
    const auto partial = t.models_dir() / "nb-test.bin.partial";
    for (int round = 0; round < 30; ++round) {
        std::atomic<bool> done{false};
        std::thread download([&] {
            EXPECT_EQ(download_model(*mm, "nb-test"), Json(nullptr));
            done = true;
        });
        std::error_code ec;
        // On an error file_size() returns the largest value of its type, which passes the 1000
        // test, so ec has to be looked at too.
        const auto has = [&] { return fs::exists(partial, ec) && fs::file_size(partial, ec) >= 1000 && !ec; };
        for (int i = 0; i < 5000 && !has(); ++i) std::this_thread::sleep_for(milliseconds(1));
        EXPECT_TRUE(has()) << "round " << round;
        std::thread reader([&] {
            while (!done) mm->refresh_download_status();
        });
        // Until the download has heard it (it may not have begun).
        while (!done) {
            // A cancel that finds nothing running also succeeds, so it can be repeated until the
            // download returns.
            EXPECT_EQ(cancel_download(*mm, "nb-test"), Json(nullptr));
            std::this_thread::sleep_for(milliseconds(5));
        }
        // done is set by now, so both threads end. They are joined before the ASSERT because
        // leaving the test with an unjoined thread object would end the whole program.
        download.join();
        reader.join();
        ASSERT_FALSE(mm->get_model_info("nb-test")->is_downloading) << "round " << round;
        // A cancelled download keeps its partial file. Left there, it would end the next round's
        // wait before that round's transfer had begun.
        fs::remove(partial, ec);
    }
}

TEST_F(Commands, FailuresAndCancelsThePageIsToldOf) {
    auto mm = manager();
    auto failed = download_model(*mm, "nope");
    EXPECT_EQ(failed.error(), "Vokra kjenner ikke den modellen.");
    auto payload = t.events.payloads("model-download-failed").back();
    // The JSON library sorts keys by name, so the order is fixed. error keeps the English reason,
    // while message is the line in the app's language.
    EXPECT_EQ(payload.dump(),
              R"({"error":"Model not found: nope","kind":"ukjent_modell","message":"Vokra kjenner ikke den modellen.","model_id":"nope"})");
    fakes::put_bytes(t.models_dir() / "custom.bin", "x");
    // The file is there when this manager is built and gone by the time it is asked to download,
    // which leaves a known model without an address.
    mm = manager();
    fs::remove(t.models_dir() / "custom.bin");
    EXPECT_EQ(download_model(*mm, "custom").error(), "Denne modellen kan ikke lastes ned: den har ingen adresse å hentes fra.");
    EXPECT_EQ(t.events.payloads("model-download-failed").back()["kind"], "ingen_kilde");
    // A built-in Whisper file from a stored model-file host that cannot be
    // used: refused before any request, naming the setting.
    for (const char* host : {"ftp://files.example.com/w", "file:///etc", "http://files.example.com/w",
                             " https://files.example.com/w"}) {
        SCOPED_TRACE(host);
        t.change_settings([&](settings::AppSettings& s) { s.sorvi.engine.model_file_host = host; });
        EXPECT_EQ(download_model(*mm, "small").error(),
                  "Vokra henter ikke modeller fra adressen for modellfiler. Sjekk den under Innstillinger › Avansert.");
        EXPECT_EQ(t.events.payloads("model-download-failed").back()["kind"], "adresse_avvist");
    }
    // Cancelling what does not run still tells the page.
    t.events.clear();
    EXPECT_EQ(cancel_download(*mm, "small"), Json(nullptr));
    EXPECT_EQ(t.events.names(), std::vector<std::string>{"model-download-cancelled"});
    EXPECT_EQ(get_model_info(*mm, "nope"), Json(nullptr));
    EXPECT_EQ(rescan_local_models(*mm), Json(nullptr));
    EXPECT_EQ(get_retired_models(*mm), Json::array());
    // The file is put down after the empty answer and no new manager is made, so the folder is
    // looked at again on the call. The size of 151 MB is not that of this one-byte file.
    fakes::put_bytes(t.models_dir() / "giga-am-v3.int8.onnx", "x");
    EXPECT_EQ((*get_retired_models(*mm)).dump(),
              R"([{"id":"gigaam-v3-e2e-ctc","name":"GigaAM v3","size_mb":151,"replacement_repo":"orvik-computer/gigaam-v3-e2e-ctc-gguf"}])");
}

// The steps share one manager and one fake and lean on what earlier ones left: small stays loaded
// through the failures, and load errors and settings are put back before the steps that need them
// so.
TEST_F(Commands, TheActiveModelAndItsRefusals) {
    fakes::put_bytes(t.models_dir() / "ggml-small.bin", "x");
    fakes::put_bytes(t.models_dir() / "ggml-large-v3-q5_0.bin", "x");
    auto mm = manager();
    // The page gets a line in its language (Norwegian here); the log keeps the refusal.
    platform::testing::LogCapture logs;
    EXPECT_EQ(set_active_model(*mm, tm, "nope").error(), "Vokra kjenner ikke den modellen.");
    EXPECT_TRUE(logs.has("set_active_model refused for nope: Model not found: nope"));
    EXPECT_EQ(set_active_model(*mm, tm, "turbo").error(), "Modellen er ikke lastet ned ennå. Last den ned først.");
    EXPECT_TRUE(logs.has("set_active_model refused for turbo: Model not downloaded: turbo"));
    EXPECT_EQ(t.settings().selected_model, "");
    ASSERT_EQ(set_active_model(*mm, tm, "small"), Json(nullptr));  // the flag was released each time
    // One entry: the two refusals above did not get as far as a load.
    EXPECT_EQ(tm.loads, std::vector<std::string>{"small"});
    EXPECT_EQ(get_current_model(t.settings_run.host), Json("small"));
    EXPECT_EQ(get_transcription_model_status(tm), Json("small"));
    EXPECT_EQ(is_model_loading(tm), Json(false));

    tm.load_error = "engine refused";
    EXPECT_EQ(set_active_model(*mm, tm, "large").error(),
              "Modellen kunne ikke lastes. Prøv igjen, eller slett den og last den ned på nytt.");
    EXPECT_TRUE(logs.has("set_active_model refused for large: engine refused"));
    EXPECT_EQ(get_current_model(t.settings_run.host), Json("small"));  // the previous selection is back
    // Where the manager knows why, the line says what to do about it.
    tm.failure = user_errors::LoadFailure::OutOfMemory;
    EXPECT_EQ(set_active_model(*mm, tm, "large").error(),
              "Modellen kunne ikke lastes. Maskinen har ikke nok ledig minne til denne modellen. Lukk noen programmer, "
              "eller velg en mindre modell.");
    tm.failure = user_errors::LoadFailure::NotAModel;
    // The same manager answers in English next, so the language is read when the text is made.
    t.change_settings([](settings::AppSettings& s) { s.app_language = "en"; });
    EXPECT_EQ(set_active_model(*mm, tm, "large").error(),
              "The model could not be loaded. The file is not a speech model Vokra can read. Delete it and download it "
              "again, or choose another model.");
    t.change_settings([](settings::AppSettings& s) { s.app_language = "nb"; });
    tm.failure.reset();
    tm.load_error.reset();

    tm.file_active = true;
    const std::string transcribing = "Modellen kan ikke byttes mens en fil transkriberes. Prøv igjen når den er ferdig.";
    EXPECT_EQ(set_active_model(*mm, tm, "small").error(), transcribing);
    EXPECT_EQ(delete_model(*mm, tm, "small").error(), transcribing);
    EXPECT_TRUE(logs.has(std::string("delete_model refused for small: ") + std::string(kFileTranscribing)));
    EXPECT_TRUE(fs::exists(t.models_dir() / "ggml-small.bin"));
    tm.file_active = false;

    // With this setting a selection is stored and announced without a load, so the fake still has
    // small as its current model.
    t.change_settings([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Immediately; });
    ASSERT_EQ(set_active_model(*mm, tm, "large"), Json(nullptr));
    EXPECT_EQ(tm.current, "small");  // nothing loaded
    ASSERT_EQ(tm.states.size(), 1u);
    EXPECT_EQ(tm.states[0].to_json().dump(),
              R"({"event_type":"selection_changed","model_id":"large","model_name":"Whisper Large","error":null})");
    // Selections must load again, since the held load below depends on it.
    t.change_settings([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Never; });

    // Two selections at once: the second is refused while the first loads.
    tm.hold();
    std::thread first([&] {
        auto r = set_active_model(*mm, tm, "small");
        EXPECT_TRUE(r) << r.error();
    });
    tm.wait_loading_started();
    // small is held inside load_model(), so the flag taken by the first selection is still set and
    // try_begin_loading() answers false.
    EXPECT_EQ(set_active_model(*mm, tm, "large").error(), "En modell lastes allerede. Prøv igjen når den er klar.");
    // Must come before the join, since a held load has no time limit of its own.
    tm.release();
    first.join();

    // Deleting the selected model unloads it and clears the selection first.
    ASSERT_EQ(delete_model(*mm, tm, "small"), Json(nullptr));
    EXPECT_EQ(tm.unloads, 1);
    EXPECT_EQ(t.settings().selected_model, "");
    EXPECT_FALSE(fs::exists(t.models_dir() / "ggml-small.bin"));
    // The fake has no current model now, and the answer is true; with small loaded it was false.
    // It follows the current model, not the flag of try_begin_loading().
    EXPECT_EQ(is_model_loading(tm), Json(true));
    EXPECT_EQ(get_transcription_model_status(tm), Json(nullptr));

    // Deleting and renewing what is not there, in English for an English window.
    t.change_settings([](settings::AppSettings& s) { s.app_language = "en"; });
    EXPECT_EQ(delete_model(*mm, tm, "nope").error(), "Vokra does not know that model.");
    EXPECT_TRUE(logs.has("Model delete failed for nope: Model not found: nope"));
    EXPECT_EQ(renew_model_pin(*mm, "nope").error(), "Vokra does not know that model.");
    // A product model is checked against the list's digest: it has no pin to renew.
    EXPECT_EQ(renew_model_pin(*mm, "nb-test").error(),
              "This model has no first download to compare with, so there is nothing to renew.");
    EXPECT_TRUE(logs.has("Model has no pin of its first download: nb-test"));
}

}  // namespace
