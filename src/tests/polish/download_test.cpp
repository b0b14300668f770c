// The polish models' download against a loopback hub: resume, a hub that
// ignores ranges, short and long bodies, wrong digests, cancel, one download
// at a time, the progress stream across the whole-text chain's files and
// the second-hearing model.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "net_test_server.h"
#include "scripted_server.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "polish_env.h"
#include "sorvi/polish/commands.h"
#include "sorvi/polish/model/download.h"
#include "model_file_bytes.h"

namespace {

using namespace polish::model;
using namespace polish_test;
namespace fs = std::filesystem;
using nlohmann::json;

// Runs the model download against a small hub inside the test process and checks the files, the
// errors and the progress events it leaves. The fixture keeps its model files in memory, pins each
// by the digest and size of those bytes, and serves them through one route whose behaviour the
// current mode decides. A test sets the mode, calls download, and then compares the data folder,
// the logged Range headers and the broadcast events. The hub's handlers run on other threads, so
// the log and the gate share one mutex. Settings changed on the environment after SetUp are
// followed by a new install before the next download.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// The bytes depend only on length and seed, and since 7 and 61 share no factor the pattern repeats
// only every 61 bytes. A resume joined at the wrong offset therefore nearly always changes the
// content, and with it the digest.
std::string bytes_of(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
    return s;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Serve honours a Range header, IgnoreRange sends the whole body in spite of one, and Gate sends
// 1000 bytes and then holds the connection open until release().
enum class Mode { Serve, IgnoreRange, Short, Long, Status503, Gate };

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        // The header from gguf_file_bytes(0) takes 24 bytes, so the three files are exactly 3000,
        // 1200 and 2000 bytes long. The totals, ranges and error texts further down are counted
        // from these sizes.
        files_["helhet.gguf"] = test::gguf_file_bytes(0) + bytes_of(3000 - 24, 'a');
        files_["draft.gguf"] = test::gguf_file_bytes(0) + bytes_of(1200 - 24, 'k');
        files_["stykkevis.gguf"] = test::gguf_file_bytes(0) + bytes_of(2000 - 24, 'A');
        ModelTable t;
        // The descriptors hash what files_ holds at this moment, so the files must be filled in
        // first.
        t.helhet = descriptor("helhet.gguf");
        t.draft = descriptor("draft.gguf");
        t.stykkevis = descriptor("stykkevis.gguf");
        set_models(t);

        // Only a revision of 40 hex digits matches. A request for anything else gets httplib's own
        // 404 and never reaches serve(), so it leaves no trace in ranges_ or paths_.
        hub.routes().Get(R"(/([^/]+/[^/]+)/resolve/([0-9a-f]{40})/(.+))",
                         [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        // The port is known only once the hub runs, and install() comes last so that it takes in
        // both the address and the settings.
        hub.start();
        env.hub_base = "http://127.0.0.1:" + std::to_string(hub.port());
        env.app_settings.sorvi.polish.enabled = false;  // no prewarm after a download
        env.install();
    }
    // A handler still waiting at the gate is woken here, also when a test ended early. Otherwise
    // its thread would stay blocked while the hub is being taken down.
    void TearDown() override { release(); }

    // Gives a correct pin for a file in files_: repository, revision, name, digest, licence and
    // size. A name that is not in the map would be added to it as an empty file.
    DizudivModel descriptor(const std::string& file) {
        return {"acme/tiny", kRevision, file, sha256_hex(files_[file]), "Apache-2.0", files_[file].size()};
    }
    fs::path final_path(const std::string& file) const { return dizudiv_model_path(env.data.path(), file); }
    // The suffix goes after the whole name, as in stykkevis.gguf.partial; the .gguf ending is not
    // replaced.
    fs::path partial_path(const std::string& file) const { return final_path(file).string() + ".partial"; }

    // Logs the request before it looks the file up, so an unknown name is recorded too. The log
    // entry holds the raw Range header, or an empty string when there was none.
    void serve(const httplib::Request& req, httplib::Response& res) {
        const std::string file = req.matches[3];
        {
            std::lock_guard lk(mu_);
            ranges_.push_back(req.get_header_value("Range"));
            paths_.push_back(req.path);
        }
        auto it = files_.find(file);
        if (it == files_.end()) {
            res.status = 404;
            return;
        }
        const std::string body = it->second;
        switch (mode_.load()) {
            // httplib cuts the body to the requested range itself: for "bytes=700-" of a 2000 byte
            // file it sends the last 1300 bytes with status 206.
            case Mode::Serve: res.set_content(body, "application/octet-stream"); return;
            case Mode::IgnoreRange:
                // httplib slices by the parsed ranges after the handler returns. With them cleared
                // it sends all the bytes with status 200, as a hub without range support does. The
                // handler gets a const request, hence the cast.
                const_cast<httplib::Request&>(req).ranges.clear();
                res.set_content(body, "application/octet-stream");
                return;
            // Content-Length is that of the shortened body, so the transfer itself ends normally
            // and only the pinned size tells that 100 bytes are missing.
            case Mode::Short: res.set_content(body.substr(0, body.size() - 100), "application/octet-stream"); return;
            case Mode::Long: res.set_content(body + "extra", "application/octet-stream"); return;
            // The error page is longer than the 2000 byte model. None of it may end up in the
            // partial file.
            case Mode::Status503: res.status = 503; res.set_content(std::string(4000, 'e'), "text/plain"); return;
            case Mode::Gate:
                // The full length is announced, but the first call writes only 1000 bytes. The
                // provider runs after serve() has returned, so it holds its own copy of the body.
                res.set_content_provider(body.size(), "application/octet-stream",
                                         [this, body](std::size_t off, std::size_t, httplib::DataSink& sink) {
                                             if (off == 0) return sink.write(body.data(), 1000);
                                             std::unique_lock lk(mu_);
                                             // The wait gives up the mutex, so ranges() and other
                                             // requests still get through while this one is held.
                                             cv_.wait(lk, [this] { return released_; });
                                             // Ends the response short of its announced length;
                                             // after a release the rest of the body is never sent.
                                             return false;
                                         });
                return;
        }
    }
    // The flag is set under the mutex, so a handler about to wait cannot miss it. It is never
    // reset, so a later Gate request in the same test would not be held.
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // Returns a copy, as a handler may append to the log while the test compares.
    std::vector<std::string> ranges() {
        std::lock_guard lk(mu_);
        return ranges_;
    }

    PolishEnv env;
    net_test::Server hub;
    std::map<std::string, std::string> files_;
    // Atomic, because the test switches modes while the hub's threads may be reading it.
    std::atomic<Mode> mode_{Mode::Serve};
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    // Both lists get one entry for each request to the route, in order of arrival.
    std::vector<std::string> ranges_, paths_;
};

// True asks for the chain of stykkevis.gguf alone, and false for helhet.gguf with draft.gguf.
TEST_F(Download, FetchesVerifiesAndNeverFetchesAgain) {
    ASSERT_TRUE(download(true));
    EXPECT_EQ(read_file(final_path("stykkevis.gguf")), files_["stykkevis.gguf"]);
    EXPECT_FALSE(fs::exists(partial_path("stykkevis.gguf")));
    EXPECT_EQ(paths_, (std::vector<std::string>{std::string("/acme/tiny/resolve/") + kRevision + "/stykkevis.gguf"}));
    // One request with no Range header: with no partial file there is nothing to resume.
    EXPECT_EQ(ranges(), (std::vector<std::string>{""}));
    EXPECT_FALSE(progress().downloading);
    // On disk: no request at all.
    ASSERT_TRUE(download(true));
    // The count covers both downloads, so it stays at 1 when the second finds the finished file.
    EXPECT_EQ(ranges().size(), 1u);
    const auto last = env.events("sorvi-dizudiv-download-progress").back().payload;
    EXPECT_EQ(last, (json{{"downloaded", 2000}, {"total", 2000}, {"helhet", false}}));
}

TEST_F(Download, PartialFiles) {
    const std::string body = files_["stykkevis.gguf"];
    struct Case {
        const char* name;
        std::size_t partial;  // bytes of the body already there
        bool garbage;         // more bytes than the file
        Mode mode;
        // An empty string stands for a request without a Range header, which is not the same as no
        // request.
        std::string range;    // asked for, "-" for no request
    };
    const Case cases[] = {
        {"resume", 700, false, Mode::Serve, "bytes=700-"},
        {"range ignored: starts over", 700, false, Mode::IgnoreRange, "bytes=700-"},
        {"larger than the file: deleted", 0, true, Mode::Serve, ""},
        {"complete: checked, not fetched", 2000, false, Mode::Serve, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A finished file left by the case before would end the download before the partial file
        // was looked at.
        fs::remove(final_path("stykkevis.gguf"));
        fs::create_directories(final_path("x").parent_path());
        // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
        // before the download starts. The garbage case writes 2004 bytes, four more than the
        // pinned 2000.
        std::ofstream(partial_path("stykkevis.gguf"), std::ios::binary)
            << (c.garbage ? body + "more" : body.substr(0, c.partial));
        mode_ = c.mode;
        {
            std::lock_guard lk(mu_);
            ranges_.clear();
        }
        ASSERT_TRUE(download(true));
        EXPECT_EQ(read_file(final_path("stykkevis.gguf")), body);
        // For 700 bytes the hub must be asked for "bytes=700-". A complete partial file needs only
        // its digest checked, so there the list is empty.
        EXPECT_EQ(ranges(), c.range == "-" ? std::vector<std::string>{} : std::vector<std::string>{c.range});
    }
}

TEST_F(Download, FailuresKeepOrDeleteThePartialFile) {
    struct Case {
        const char* name;
        Mode mode;
        bool wrong_digest;
        std::string error;
        user_errors::DownloadFailure kind;
        bool partial_kept;
    };
    using K = user_errors::DownloadFailure;
    // Only the short body leaves something to resume: its 1900 bytes are the start of the right
    // file. The long body has 2000 + 5 bytes, and a wrong digest does not tell which bytes are
    // bad, so both partial files go.
    const Case cases[] = {
        {"short body", Mode::Short, false, "incomplete: 1900 of 2000 bytes", K::CutShort, true},
        {"long body", Mode::Long, false, "size 2005 != 2000", K::NotVerified, false},
        {"wrong digest", Mode::Serve, true, "sha256 mismatch", K::NotVerified, false},
        {"status", Mode::Status503, false, "http 503", K::HubRefused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the 1900 bytes kept by the first case would turn the next case into a
        // resume.
        fs::remove(partial_path("stykkevis.gguf"));
        auto t = models();
        // models() still holds whatever the case before set, so the right digest is put back
        // before it is perhaps replaced.
        t.stykkevis = descriptor("stykkevis.gguf");
        if (c.wrong_digest) t.stykkevis.sha256 = std::string(64, '0');
        set_models(t);
        mode_ = c.mode;
        const auto r = download(true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_FALSE(fs::exists(final_path("stykkevis.gguf")));
        EXPECT_EQ(fs::exists(partial_path("stykkevis.gguf")), c.partial_kept);
        EXPECT_FALSE(progress().downloading);
    }
    // The short file resumes once the hub serves it whole.
    fs::remove(partial_path("stykkevis.gguf"));
    mode_ = Mode::Short;
    ASSERT_FALSE(download(true));
    set_models({descriptor("helhet.gguf"), descriptor("stykkevis.gguf"), descriptor("draft.gguf")});
    mode_ = Mode::Serve;
    ASSERT_TRUE(download(true));
    // 1900 bytes were kept, so the second try asks only for the last 100.
    EXPECT_EQ(ranges().back(), "bytes=1900-");
}

// Without a digest of its own the file's pin is asked of the hub first
// (this hub answers no metadata), and nothing is fetched unpinned.
TEST_F(Download, ADescriptorWithoutDigestIsNotFetchedUnpinned) {
    auto t = models();
    t.stykkevis.sha256.clear();
    set_models(t);
    const auto r = download(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (user_errors::DownloadError{user_errors::DownloadFailure::HubRefused,
                                                     "hub metadata: http 404 for acme/tiny/stykkevis.gguf"}));
    // serve() logs each request it gets, so an empty list shows that no file was asked for at the
    // pinned revision.
    EXPECT_TRUE(ranges().empty());
    // The built-in table has no digests yet.
    set_models({});
    // The descriptor is passed in directly, with both revision and digest empty. The hub cannot
    // supply them, so the fetch must fail.
    EXPECT_FALSE(fetch_file(DizudivModel{"unsloth/Qwen3.5-2B-GGUF", "", "Qwen3.5-2B-Q4_K_M.gguf", "", "", 5},
                            final_path("q.gguf")));
}

TEST_F(Download, CancelKeepsThePartialAndTheNextDownloadResumes) {
    mode_ = Mode::Gate;
    // Stays empty until the thread has its answer, which keeps "not finished" apart from success
    // and failure.
    std::optional<std::expected<void, user_errors::DownloadError>> first;
    std::thread t([&] { first = download(true); });
    // The gate lets exactly 1000 bytes through, so at this count the download is surely under way
    // and cannot finish by itself.
    ASSERT_TRUE(eventually([] { return progress().current.load() == 1000; }));
    // One download at a time; the command for the same chain answers at once.
    EXPECT_EQ(download(false).error().text, "already downloading");
    EXPECT_TRUE(polish::commands::dizudiv_download());
    EXPECT_TRUE(progress().downloading);
    EXPECT_EQ(polish::commands::dizudiv_status()["downloading"], true);
    EXPECT_EQ(polish::commands::dizudiv_status()["downloaded_bytes"], 1000);
    polish::commands::dizudiv_cancel_download();
    // The hub is still holding its response here, so the thread can end only because the cancel
    // reached it; release() comes afterwards.
    t.join();
    ASSERT_TRUE(first);
    ASSERT_FALSE(*first);
    EXPECT_EQ(first->error(), (user_errors::DownloadError{user_errors::DownloadFailure::Cancelled, "cancelled"}));
    release();
    // All that had arrived is on disk, and the next request starts at that very byte.
    EXPECT_EQ(fs::file_size(partial_path("stykkevis.gguf")), 1000u);
    mode_ = Mode::Serve;
    ASSERT_TRUE(download(true));
    EXPECT_EQ(ranges().back(), "bytes=1000-");
    EXPECT_EQ(read_file(final_path("stykkevis.gguf")), files_["stykkevis.gguf"]);
}

TEST_F(Download, WholeTextChainIsOneProgressStreamWithTheSecondHearing) {
    // The size is given in units of 1,048,576 bytes, so the 1 here adds that many bytes to the
    // total.
    env.hearing = polish::HearingModelInfo{1, false, false};
    env.download_hearing = [this]() -> std::expected<void, std::string> {
        // The second step reports 2,000,000 bytes for a model counted as 1,048,576. The sum must
        // stop at the total and not run past it.
        for (std::uint64_t d : {500'000ull, 2'000'000ull})  // the last beyond the model's size
            env.broadcast("model-download-progress",
                          json{{"model_id", "nb-whisper-small-q5_0"}, {"downloaded", d}, {"total", 2'000'000},
                               {"percentage", 0.0}, {"bytes_per_sec", nullptr}});
        // Progress of a model that is not the second hearing's. If it were counted, the sum could
        // fall back to only 9 bytes for the hearing model, which the check against the previous
        // event would catch.
        env.broadcast("model-download-progress", json{{"model_id", "other"}, {"downloaded", 9}, {"total", 9},
                                                       {"percentage", 0.0}, {"bytes_per_sec", nullptr}});
        return {};
    };
    env.install();
    ASSERT_TRUE(download(false));
    EXPECT_TRUE(fs::exists(final_path("helhet.gguf")));
    EXPECT_TRUE(fs::exists(final_path("draft.gguf")));
    // 1,052,776 bytes. Each event must carry this total, the first one too, so the hearing model
    // is counted in before any of it has arrived.
    const std::uint64_t total = 3000 + 1200 + 1'048'576;
    std::uint64_t before = 0;
    for (const auto& e : env.events("sorvi-dizudiv-download-progress")) {
        EXPECT_EQ(e.payload["total"], total);
        EXPECT_EQ(e.payload["helhet"], true);
        const auto d = e.payload["downloaded"].get<std::uint64_t>();
        EXPECT_LE(d, total);
        EXPECT_GE(d, before);
        before = d;
    }
    EXPECT_EQ(before, total);
    EXPECT_TRUE(env.events("model-download-cancelled").empty());
}

TEST_F(Download, AFailedSecondHearingModelStillSucceeds) {
    // Must exist before the download, as it can only hold what is logged during its lifetime.
    platform::testing::LogCapture logs;
    env.hearing = polish::HearingModelInfo{1, false, false};
    env.download_hearing = []() -> std::expected<void, std::string> { return std::unexpected(std::string("disk full")); };
    env.install();
    ASSERT_TRUE(download(false));
    EXPECT_TRUE(logs.has("dizudiv: the second hearing's model did not download (disk full)"));
    const auto cancelled = env.events("model-download-cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].payload, "nb-whisper-small-q5_0");
    // The last event still reports the full 1,052,776 bytes, although nothing of the hearing model
    // came, so a listener sees the stream reach its end.
    EXPECT_EQ(env.events("sorvi-dizudiv-download-progress").back().payload["downloaded"], 3000 + 1200 + 1'048'576);
}

// With a source folder named (SORVI_DIZUDIV_KILDE) the chain's pinned files
// are cloned from it and checked as a download is: the hub sends nothing,
// and a file that is not the pinned one, or no regular file, is refused
// without leaving a file behind.
TEST_F(Download, FilesAreClonedFromTheSourceFolderAndChecked) {
    platform::testing::TempDir folder("vokra-kilde");
    // Truncates, so a later put replaces the file and leaves no tail of a longer one.
    const auto put = [&](const std::string& file, const std::string& bytes) {
        std::ofstream(folder.path() / file, std::ios::binary | std::ios::trunc) << bytes;
    };
    for (const char* file : {"helhet.gguf", "draft.gguf", "stykkevis.gguf"}) put(file, files_[file]);
    env.source_folder = folder.path();
    env.install();
    ASSERT_TRUE(download(false));
    EXPECT_EQ(read_file(final_path("helhet.gguf")), files_["helhet.gguf"]);
    EXPECT_EQ(read_file(final_path("draft.gguf")), files_["draft.gguf"]);
    EXPECT_FALSE(fs::exists(partial_path("helhet.gguf")));
    // 3000 + 1200 bytes: no hearing model is set here, so only the two files count.
    EXPECT_EQ(env.events("sorvi-dizudiv-download-progress").back().payload,
              (json{{"downloaded", 4200}, {"total", 4200}, {"helhet", true}}));

    using K = user_errors::DownloadFailure;
    std::string changed = files_["stykkevis.gguf"];
    // Flipping one bit keeps the size at 2000, so the size check passes and only the digest can
    // tell.
    changed.back() ^= 1;
    // The order of the cases matters, as each starts from the folder the one before left: the file
    // is removed, then a folder takes its name, then a pipe takes the folder's place.
    const struct {
        const char* name;
        // Returns void because ASSERT_EQ needs that; a failing assertion leaves only the lambda,
        // and the test goes on.
        std::function<void()> make;
        std::string error;  // the start of the error's text
        K kind;
    } refused[] = {
        {"a file of another size", [&] { put("stykkevis.gguf", files_["stykkevis.gguf"] + "x"); }, "size 2001 != 2000",
         K::NotVerified},
        {"other bytes of the pinned size", [&] { put("stykkevis.gguf", changed); }, "sha256 mismatch", K::NotVerified},
        {"no such file", [&] { fs::remove(folder.path() / "stykkevis.gguf"); },
         (folder.path() / "stykkevis.gguf").string() + ": No such file or directory", K::SourceFolder},
        {"a folder under the name", [&] { fs::create_directory(folder.path() / "stykkevis.gguf"); },
         (folder.path() / "stykkevis.gguf").string() + " is not a regular file", K::SourceFolder},
        {"a pipe under the name",
         [&] {
             // The name is held by the empty folder from the case before, which fs::remove also
             // takes away.
             fs::remove(folder.path() / "stykkevis.gguf");
             // A plain open of a pipe for reading blocks until there is a writer, and here none
             // ever comes. The download has to refuse it by its type.
             ASSERT_EQ(::mkfifo((folder.path() / "stykkevis.gguf").c_str(), 0600), 0);
         },
         (folder.path() / "stykkevis.gguf").string() + " is not a regular file", K::SourceFolder},
        {"a folder named by a relative path", [&] { env.source_folder = "kilde"; }, "SORVI_DIZUDIV_KILDE is not an absolute folder",
         K::SourceFolder},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        c.make();
        // Needed for each case, since the last one changes the source folder itself.
        env.install();
        const auto r = download(true);
        ASSERT_FALSE(r);
        // Only the start is compared, so a text that goes on after "sha256 mismatch" still
        // matches.
        EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_FALSE(fs::exists(final_path("stykkevis.gguf")));
        EXPECT_FALSE(fs::exists(partial_path("stykkevis.gguf")));
    }
    // A file of the pinned bytes that is no model file is not kept either.
    fs::remove_all(folder.path() / "stykkevis.gguf");
    // Has the pinned size of 2000 and is pinned by its own digest below, so only the check of the
    // format is left to refuse it.
    const std::string no_model(2000, 'z');
    put("stykkevis.gguf", no_model);
    auto t = models();
    t.stykkevis.sha256 = sha256_hex(no_model);
    set_models(t);
    // The last case left a relative folder here.
    env.source_folder = folder.path();
    env.install();
    const auto r = download(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::WrongFormat) << r.error().text;
    EXPECT_FALSE(fs::exists(final_path("stykkevis.gguf")));
    // Covers the whole test: neither the clones nor the refusals fell back to the hub. The message
    // is built only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(paths_.empty()) << "the hub was asked for " << paths_.front();
}

}  // namespace
