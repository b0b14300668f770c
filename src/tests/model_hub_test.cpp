// Model-hub downloads against the fake hub and mirror on 127.0.0.1: the
// metadata headers, the cache layout, the token's host, the blob lock,
// parallel ranges and their resume, the attempts with their back-off and
// watchdog, the mirror, cancellation, full disks, and the cache read back
// by the hub's own JavaScript client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <thread>

#include "fakes/fake_hub.h"
#include "fakes/model_fixtures.h"
#include "fakes/model_host.h"
#include "managers/model/hub.h"
#include "managers/model/manager.h"
#include "platform/testing/log_capture.h"
#include "run_process.h"
#include "thread_starts.h"

namespace {
using namespace managers::model;
using fakes::BlobAction;
using fakes::FakeHub;
using fakes::HubFile;
using fakes::TinyRepo;
namespace fs = std::filesystem;
using namespace std::chrono;

// Members are built in the order they are declared: repo writes into scratch, and q8 copies its
// bytes from repo, so neither may move above what it uses. GoogleTest makes a new fixture for each
// test, so a test may change q8 or the host's settings freely.
struct Hub : testing::Test {
    fakes::TestModelHost t;
    platform::testing::TempDir scratch;
    TinyRepo repo{scratch.path()};
    FakeHub hub;
    // The revision asked for is the commit itself, which is why the tests find a ref named after
    // the commit. The last value is the tag, and the blob, its lock and its partial file are all
    // named from it.
    HubFile q8{TinyRepo::kRepo, TinyRepo::kCommit, "tiny-Q8_0.gguf", repo.q8, TinyRepo::kCommit,
               "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b"};

    void SetUp() override {
        t.host.catalogue = &repo.catalogue;
        t.env.set("HF_ENDPOINT", hub.endpoint());
        t.host.hub_chunk_size = 1u << 20;  // one range for the small file unless a test says otherwise
    }
    std::shared_ptr<ModelManager> manager() { return *ModelManager::create(t.host); }
    fs::path repo_dir() const { return t.hub_cache() / hub_repo_folder(TinyRepo::kRepo); }
    // Leaves out the one-byte probe that asks for the metadata, so what remains are the requests
    // for the file's ranges.
    std::vector<fakes::HubRequest> blob_requests() const {
        std::vector<fakes::HubRequest> out;
        for (const auto& r : hub.requests())
            if (r.header("range") != "bytes=0-0") out.push_back(r);
        return out;
    }
    // Calls the download below the manager, so there is no retry, no back-off and no mirror: a
    // test sees the result of exactly one try. The client is built anew on each call and so picks
    // up an endpoint or token set just before.
    std::expected<fs::path, user_errors::DownloadError> one_attempt(const std::string& filename = "tiny-Q8_0.gguf",
                                                     const std::string& revision = TinyRepo::kCommit, int streams = 4) {
        auto client = build_hub_client(t.host, streams);
        if (!client) return std::unexpected(client.error());
        HubProgress progress(t.host.events, "m", t.host.timings.throttle, t.host.timings.watchdog_tick);
        return download_hub_file(t.host, *client, {"m", TinyRepo::kRepo, revision, filename, std::nullopt}, progress, {});
    }
};

TEST_F(Hub, ACatalogueModelDownloadsIntoTheCacheLayout) {
    hub.add(q8);
    auto mm = manager();
    ASSERT_TRUE(mm->download_model(repo.q8_id()));
    // The entry in snapshots is a relative link: from snapshots/<commit>/ two steps up lead to the
    // repository's folder, and from there into blobs. The cache can therefore be moved as a whole.
    const fs::path entry = repo_dir() / "snapshots" / TinyRepo::kCommit / "tiny-Q8_0.gguf";
    EXPECT_EQ(fs::read_symlink(entry), fs::path("../../blobs/0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b"));
    EXPECT_EQ(fakes::file_bytes(entry), repo.q8);
    // A ref file holds the commit its name stands for; here name and content are the same, because
    // the revision was already a commit.
    EXPECT_EQ(fakes::file_bytes(repo_dir() / "refs" / TinyRepo::kCommit), TinyRepo::kCommit);
    for (const auto& e : fs::directory_iterator(repo_dir() / "blobs"))
        EXPECT_FALSE(e.path().string().ends_with(".sync.part")) << e.path();
    auto record = *mm->get_model_info(repo.q8_id());
    EXPECT_TRUE(record.is_downloaded);
    EXPECT_FALSE(record.is_downloading);
    EXPECT_EQ(*mm->get_model_path(repo.q8_id()), entry);
    EXPECT_EQ(t.events.folded_names(),
              (std::vector<std::string>{"model-download-progress", "model-verification-started",
                                        "model-verification-completed", "model-download-complete"}));
    auto progress = t.events.payloads("model-download-progress");
    // The first report has no earlier one to measure a speed against, so it must carry null and
    // not zero or a made-up rate.
    EXPECT_TRUE(progress.front()["bytes_per_sec"].is_null());
    EXPECT_EQ(progress.back()["downloaded"], repo.q8.size());
    EXPECT_EQ(progress.back()["total"], repo.q8.size());
    EXPECT_EQ(t.events.payloads("model-download-complete").back(), repo.q8_id());

    // Already cached: no request, only the completion.
    const auto asked = hub.requests().size();
    // Cleared so that the names below can only come from the second call.
    t.events.clear();
    ASSERT_TRUE(mm->download_model(repo.q8_id()));
    EXPECT_EQ(hub.requests().size(), asked);
    EXPECT_EQ(t.events.names(), std::vector<std::string>{"model-download-complete"});
}

TEST_F(Hub, SizeFromARedirectAndTheTokenOnlyToTheHubsHost) {
    q8.redirect = true;
    hub.add(q8);
    // The blanks and the newline around the token must be trimmed, as the header expected below
    // holds the bare token.
    fakes::put_bytes(t.root.path() / "hf/token", "  hf_secret_token\n");
    ASSERT_TRUE(one_attempt());
    int to_hub = 0, to_cdn = 0;
    for (const auto& r : hub.requests()) {
        if (r.target.starts_with("/cdn/")) {
            ++to_cdn;
            EXPECT_FALSE(r.has("authorization")) << r.target;
            // A rfind from position 0 is a prefix test. The redirect names another host than the
            // hub's endpoint, which is the condition for dropping the token, even though the same
            // machine answers.
            EXPECT_EQ(r.header("host").rfind("localhost", 0), 0u);
        } else {
            ++to_hub;
            EXPECT_EQ(r.header("authorization"), "Bearer hf_secret_token") << r.target;
        }
    }
    EXPECT_EQ(to_hub, 2);  // the probe and the range, each redirected
    EXPECT_EQ(to_cdn, 2);
    EXPECT_EQ(fakes::file_bytes(repo_dir() / "snapshots" / TinyRepo::kCommit / "tiny-Q8_0.gguf"), repo.q8);
}

TEST_F(Hub, PullRequestRevisionsAndSubFolders) {
    HubFile f = q8;
    f.revision = "refs/pr/1";
    f.filename = "sub/dir/model.gguf";
    hub.add(f);
    auto got = one_attempt("sub/dir/model.gguf", "refs/pr/1");
    ASSERT_TRUE(got) << got.error().text;
    // The slashes in the revision are escaped, as the server must see it as one path segment,
    // while those in the file name stay as they are.
    EXPECT_EQ(hub.requests().front().target,
              "/acme/tiny-asr/resolve/refs%2Fpr%2F1/sub/dir/model.gguf");
    // The first refs is the cache's folder and the rest is the revision's own name, whose slashes
    // become sub-folders here.
    EXPECT_EQ(fakes::file_bytes(repo_dir() / "refs/refs/pr/1"), TinyRepo::kCommit);
    EXPECT_EQ(fakes::file_bytes(*got), repo.q8);
    // The snapshot folder is named after the commit the hub reported and not after the revision
    // asked for.
    EXPECT_EQ(*got, repo_dir() / "snapshots" / TinyRepo::kCommit / "sub/dir/model.gguf");
    // What the cache now says is found by the manager's lookup too.
    auto mm = manager();
    EXPECT_EQ(mm->find_in_hub_cache(TinyRepo::kRepo, "refs/pr/1", "sub/dir/model.gguf"), *got);
}

TEST_F(Hub, MissingInvalidAndHostileHeaders) {
    using Override = std::map<std::string, std::optional<std::string>>;
    // An override of nullopt takes the header away, and a value replaces it. The linked tag is
    // read first and the plain etag only in its absence, so with both gone the message names etag.
    struct Case {
        const char* what;
        Override headers;
        std::string error;
    } cases[] = {
        {"no commit", {{"x-repo-commit", std::nullopt}}, "Header x-repo-commit is missing"},
        {"commit as a path", {{"x-repo-commit", "../../../x"}}, "Header x-repo-commit is invalid"},
        {"short commit", {{"x-repo-commit", "abc123"}}, "Header x-repo-commit is invalid"},
        {"weak tag", {{"x-linked-etag", "W/\"x\""}}, "Header x-linked-etag is invalid"},
        {"tag as a path", {{"x-linked-etag", "\"../x\""}}, "Header x-linked-etag is invalid"},
        {"no tag at all", {{"x-linked-etag", std::nullopt}, {"etag", std::nullopt}}, "Header etag is missing"},
        {"plain etag only", {{"x-linked-etag", std::nullopt}, {"etag", "\"../y\""}}, "Header etag is invalid"},
        {"not text", {{"x-repo-commit", "caf\xc3\xa9"}}, "header value is not a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new hub for each case, so that no header of an earlier case is still served.
        FakeHub bad;
        HubFile f = q8;
        f.override_headers = c.headers;
        bad.add(f);
        t.env.set("HF_ENDPOINT", bad.endpoint());
        auto r = one_attempt();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (user_errors::DownloadError{user_errors::DownloadFailure::HubRefused, c.error}));
    }
    // Nothing was written, outside the repository's folder or in it.
    EXPECT_FALSE(fs::exists(t.hub_cache()));
    // Joined to a cache path, the commit "../../../x" would climb out of it, so x is also looked
    // for further up.
    EXPECT_FALSE(fs::exists(t.root.path() / "x"));
    EXPECT_FALSE(fs::exists(t.root.path() / "hf/x"));
}

TEST_F(Hub, AHeldLockFailsTheAttempt) {
    hub.add(q8);
    fs::create_directories(repo_dir() / "blobs");
    const fs::path lock = repo_dir() / "blobs" / (q8.etag + ".lock");
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    // An flock belongs to the open file description, so a second open of the file conflicts with
    // it even within this process. That lets the test play the other program without starting one.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The attempt must report the lock instead of waiting for it: the descriptor is closed only
    // after this call, so a wait would never end.
    auto r = one_attempt();
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Lock acquisition failed: " + lock.string());
    EXPECT_TRUE(one_attempt());  // released: the next attempt gets it
}

TEST_F(Hub, FourParallelRangesAndAResumeThatTrustsOnlyRecordedRanges) {
    // With ranges of 2048 bytes the sixth starts at 5 * 2048 = 10240, and its header begins with
    // "bytes=10240-". The dash belongs to the match, or a range starting at 102400 would match
    // too.
    constexpr std::size_t chunk = 2048;
    t.host.hub_chunk_size = chunk;
    // The division rounds up, so eight ranges need at least 7 * 2048 + 1 = 14337 bytes. Fewer
    // would leave too little around the failing sixth range.
    ASSERT_GE((repo.q8.size() + chunk - 1) / chunk, 8u);
    hub.add(q8);
    // Every range but the sixth is served; the sixth fails in every attempt.
    const std::string sixth = "bytes=" + std::to_string(5 * chunk) + "-";
    // The first four requests meet before any is answered: four streams.
    std::mutex meet_mu;
    std::condition_variable meet;
    int arrived = 0;
    hub.on_blob([&](int, const fakes::HubRequest& r) {
        std::unique_lock lk(meet_mu);
        ++arrived;
        meet.notify_all();
        // The time limit keeps the test from hanging if fewer than four streams come; the peak
        // checked below then shows the shortfall. The count is never reset, so requests after the
        // fourth do not wait.
        meet.wait_for(lk, seconds(2), [&] { return arrived >= 4; });
        return r.header("range").starts_with(sixth) ? BlobAction::Fail : BlobAction::Serve;
    });
    auto mm = manager();
    auto failed = mm->download_model(repo.q8_id());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("Hugging Face download failed after 4 attempt(s): request error: HTTP status 500"))
        << failed.error().text;
    EXPECT_EQ(failed.error().kind, user_errors::DownloadFailure::HubRefused);
    EXPECT_EQ(hub.peak_in_flight(), 4);
    // The partial blob must outlive the failed download, because the resume below builds on it.
    EXPECT_TRUE(fs::exists(repo_dir() / "blobs" / (q8.etag + ".sync.part")));
    EXPECT_FALSE(mm->get_model_info(repo.q8_id())->is_downloading);

    // The second download asks only for what no record holds. A range still
    // in flight when the attempt failed has no record and is asked again, so
    // the check is by bytes: the resume's first report is what the records
    // hold, and the ranges asked again are exactly the rest of the file.
    const auto range_bytes = [](const std::string& r) -> std::uint64_t {
        const auto dash = r.find('-');
        return std::stoull(r.substr(dash + 1)) - std::stoull(r.substr(6, dash - 6)) + 1;
    };
    hub.on_blob(nullptr);
    // The hub keeps its whole list of requests, so this count marks where those of the second
    // download begin.
    const auto before = blob_requests().size();
    // Without this, the first progress report read below would be that of the failed download.
    t.events.clear();
    ASSERT_TRUE(mm->download_model(repo.q8_id()));
    const auto after = blob_requests();
    std::vector<std::string> asked_again;
    for (std::size_t i = before; i < after.size(); ++i) asked_again.push_back(after[i].header("range"));
    EXPECT_TRUE(std::ranges::any_of(asked_again, [&](const std::string& r) { return r.starts_with(sixth); }));
    std::uint64_t again = 0;
    for (const auto& r : asked_again) again += range_bytes(r);
    const std::uint64_t recorded = t.events.payloads("model-download-progress").front()["downloaded"];
    EXPECT_GE(recorded, chunk);  // a stream was free for the failing range: one range ended before it
    // A sum above the file's size would mean that recorded bytes were fetched twice, and one below
    // it that a gap was left.
    EXPECT_EQ(recorded + again, repo.q8.size());
    EXPECT_EQ(fakes::file_bytes(*mm->get_model_path(repo.q8_id())), repo.q8);
}

TEST_F(Hub, AHoleThatNoRecordCoversIsFetchedAgain) {
    // A partial blob of the right size but no record: nothing in it is trusted.
    hub.add(q8);
    // The zeros have the full length of the file, so a resume that went by size alone would take
    // the blob as complete.
    fakes::put_bytes(repo_dir() / "blobs" / (q8.etag + ".sync.part"), std::string(repo.q8.size(), '\0'));
    auto mm = manager();
    ASSERT_TRUE(mm->download_model(repo.q8_id()));
    EXPECT_EQ(fakes::file_bytes(*mm->get_model_path(repo.q8_id())), repo.q8);
}

TEST_F(Hub, ThreeFailuresThenSuccessWithGrowingWaitsAndOneStream) {
    hub.add(q8);
    // The index counts the range requests from 0. The file fits in one range, so each attempt
    // makes one such request: 0, 1 and 2 fail the first three attempts, and 3 lets the fourth
    // through.
    hub.on_blob([](int index, const fakes::HubRequest&) { return index < 3 ? BlobAction::Fail : BlobAction::Serve; });
    platform::testing::LogCapture logs;
    auto mm = manager();
    auto ok = mm->download_model(repo.q8_id());
    ASSERT_TRUE(ok) << ok.error().text;
    // Each entry is the attempt, the streams it used and the wait after it. Only the first attempt
    // uses four streams, and the wait doubles from 2 ms to 4 ms and 8 ms.
    for (auto [n, streams, wait] : {std::tuple{1, 4, "0.002"}, {2, 1, "0.004"}, {3, 1, "0.008"}}) {
        EXPECT_EQ(logs.count("HF download attempt " + std::to_string(n) + "/4 failed for " + repo.q8_id() + " using " +
                             std::to_string(streams) + " concurrent stream(s): request error: HTTP status 500"),
                  1)
            << n;
        EXPECT_EQ(logs.count(std::string("retrying with 1 stream(s) in ") + wait + "s"), 1) << wait;
    }
    EXPECT_EQ(logs.count("HF download attempt 4/4 for " + repo.q8_id() + " using 1 concurrent stream(s)"), 1);
    EXPECT_TRUE(mm->get_model_info(repo.q8_id())->is_downloaded);
}

// A process out of threads: the ranges go to the streams that started, and
// an attempt whose own transfer cannot start fails with a clear error
// instead of ending the program.
TEST_F(Hub, StreamsThatCannotStartLeaveTheRangesToTheOthers) {
    // Small ranges give the streams that are refused a share of the work, which the one running
    // stream must take over.
    t.host.hub_chunk_size = 2048;
    hub.add(q8);
    platform::testing::LogCapture logs;
    {
        // One thread may start and later starts are refused until this object goes out of scope.
        // The block ends before the log is checked, so threads can start again from there on.
        const test::ThreadStartsFailAfter starts(1);
        auto got = one_attempt();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(fakes::file_bytes(*got), repo.q8);
        // Shows that starts really were refused; otherwise the test could pass with all four
        // streams running.
        EXPECT_GT(starts.refused(), 0);
    }
    // The m is the model id that one_attempt passes in.
    EXPECT_EQ(logs.count("Download of m goes on with 1 of 4 streams: "), 1);
    EXPECT_EQ(hub.peak_in_flight(), 1);
}

TEST_F(Hub, AnAttemptWhoseTransferCannotStartFailsWithAClearError) {
    hub.add(q8);
    auto mm = manager();
    // Declared outside the block so that the result can be checked once threads can start again.
    std::expected<void, user_errors::DownloadError> r;
    {
        const test::ThreadStartsFailAfter starts(1);  // the attempt's watchdog, not its transfer
        r = mm->download_model(repo.q8_id());
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("Could not start the download: ")) << r.error().text;
    // The early failure must clear this mark as well, or the model would look busy and the retry
    // below would start from a wrong state.
    EXPECT_FALSE(mm->get_model_info(repo.q8_id())->is_downloading);
    EXPECT_TRUE(mm->download_model(repo.q8_id()));  // threads again: the download goes through
}

// Adds a second server as the mirror. It has no file until a test adds one, so each test decides
// whether the mirror serves good bytes or wrong ones.
struct HubWithMirror : Hub {
    FakeHub mirror;
    // The mirror's path is made of repository, commit and file name, without the hub's resolve
    // part.
    std::string mirror_path = "/acme/tiny-asr/" + std::string(TinyRepo::kCommit) + "/tiny-Q8_0.gguf";
    void SetUp() override {
        // The base must run first, as it sets the catalogue and the hub's endpoint that these
        // tests rely on as well.
        Hub::SetUp();
        t.host.addresses.asset_base = mirror.endpoint();
        hub.add(q8);
    }
};

TEST_F(HubWithMirror, AFirstAttemptStallIsRetriedOnceWithOneStreamThenTheMirrorServes) {
    hub.on_blob([](int, const fakes::HubRequest&) { return BlobAction::Stall; });
    // Short enough for a quick test, and the same figure returns in the message below as 0.3s.
    t.host.timings.hub_stall_limit = milliseconds(300);
    mirror.add_asset(mirror_path, repo.q8);
    platform::testing::LogCapture logs;
    auto mm = manager();
    ASSERT_TRUE(mm->download_model(repo.q8_id()));
    // The stalled requests are still held by the fake hub, so they are let go once the download no
    // longer depends on them.
    hub.release_stalls();
    EXPECT_EQ(logs.count("HF download attempt 1/4 stalled for " + repo.q8_id() +
                         " using 4 concurrent stream(s); retrying with 1 stream(s) in 0.002s"),
              1);
    // A stall ends the hub's part after two attempts, whereas an HTTP error uses up all four.
    EXPECT_EQ(logs.count("HF download failed for " + repo.q8_id() +
                         " after 2 attempt(s): transfer stalled: no progress for 0.3s"),
              1);
    EXPECT_EQ(logs.count("Falling back to mirror for " + repo.q8_id() + ": " + mirror.endpoint() + mirror_path), 1);
    // A file from the mirror goes straight into the models folder under its own name, not into the
    // hub cache with its blobs and links.
    EXPECT_EQ(fakes::file_bytes(t.models_dir() / "tiny-Q8_0.gguf"), repo.q8);
    auto record = *mm->get_model_info(repo.q8_id());
    EXPECT_TRUE(record.is_downloaded);
    EXPECT_FALSE(record.is_downloading);
    EXPECT_EQ(t.events.names().back(), "model-download-complete");
}

TEST_F(HubWithMirror, AMirrorWithTheWrongBytesFailsTheDownload) {
    hub.on_blob([](int, const fakes::HubRequest&) { return BlobAction::Fail; });
    std::string wrong = repo.q8;
    // One flipped bit leaves the size unchanged, so only a check of the content can find it.
    wrong[100] ^= 1;
    mirror.add_asset(mirror_path, wrong);
    auto mm = manager();
    auto r = mm->download_model(repo.q8_id());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("Download failed from Hugging Face (request error: HTTP status 500"));
    // The message names both sources: the hub's last error stands in the brackets, followed by how
    // many mirrors were tried.
    EXPECT_TRUE(r.error().text.ends_with(") and 1 mirror(s)")) << r.error().text;
    // Unlike a broken hub transfer, wrong bytes are of no use to a resume, so the partial file
    // must be gone.
    EXPECT_FALSE(fs::exists(t.models_dir() / "tiny-Q8_0.gguf.partial"));
    EXPECT_FALSE(mm->get_model_info(repo.q8_id())->is_downloaded);
}

TEST_F(HubWithMirror, AWrongBlobFromTheHubIsRefusedBeforeItEntersTheCache) {
    // A copy with the same tag and size but one bit changed. The tag here is no hash of the
    // content, so the mismatch has to be found against what the catalogue expects.
    HubFile bad = q8;
    bad.content[10] ^= 1;
    FakeHub liar;
    liar.add(bad);
    t.env.set("HF_ENDPOINT", liar.endpoint());
    mirror.add_asset(mirror_path, repo.q8);
    auto mm = manager();
    ASSERT_TRUE(mm->download_model(repo.q8_id()));  // four refused blobs, then the mirror
    // The wrong bytes may remain neither under the blob's final name nor as a partial file that a
    // later attempt would resume.
    EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / q8.etag));
    EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / (q8.etag + ".sync.part")));
    // Each of the four hub attempts ends in a verification, and the mirror's file needs one more:
    // 4 + 1 = 5.
    EXPECT_EQ(t.events.payloads("model-verification-started").size(), 5u);
    EXPECT_EQ(fakes::file_bytes(t.models_dir() / "tiny-Q8_0.gguf"), repo.q8);
}

TEST_F(Hub, WithoutAMirrorTheHubErrorStands) {
    hub.add(q8);
    hub.on_blob([](int, const fakes::HubRequest&) { return BlobAction::Fail; });
    auto mm = manager();
    auto r = mm->download_model(repo.q8_id());
    ASSERT_FALSE(r);
    // With no mirror tried, the text keeps the hub's own form and does not turn into the combined
    // message with its count of mirrors.
    EXPECT_TRUE(r.error().text.starts_with("Hugging Face download failed after 4 attempt(s): request error: HTTP status 500"));
}

TEST_F(Hub, ACancelDuringABackOffEndsAtOnce) {
    hub.add(q8);
    hub.on_blob([](int, const fakes::HubRequest&) { return BlobAction::Fail; });
    // The wait is far longer than the ten seconds allowed below, so the test passes only if the
    // cancel cuts the wait short.
    t.host.timings.backoff_base = seconds(30);
    platform::testing::LogCapture logs;
    auto mm = manager();
    std::thread cancel([&] {
        // Waits for the log line that announces the back-off, so that the cancel falls into the
        // wait. After 500 rounds of 2 ms it cancels anyway, so the test cannot hang here.
        for (int i = 0; i < 500 && !logs.has("retrying with"); ++i) std::this_thread::sleep_for(milliseconds(2));
        mm->cancel_download_token(repo.q8_id());
    });
    const auto start = steady_clock::now();
    auto r = mm->download_model(repo.q8_id());
    // Joined before any check, as the thread uses logs and the manager by reference.
    cancel.join();
    // A cancelled download counts as a success with nothing to report, not as an error.
    EXPECT_TRUE(r);
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    EXPECT_EQ(logs.count("HF download cancelled for: " + repo.q8_id()), 1);
    EXPECT_FALSE(mm->has_download_token(repo.q8_id()));
    EXPECT_FALSE(mm->get_model_info(repo.q8_id())->is_downloading);
}

TEST_F(Hub, AFullDiskFailsTheAttemptAndRemovesThePartialBlobAndItsRanges) {
    hub.add(q8);
    t.host.hub_chunk_size = 8;  // several ranges, so some are recorded before the disk is full
    auto faulty = std::make_shared<platform::FaultyFileLayer>();
    // The test and the host share this one object, so a fault set later still reaches the host's
    // file calls.
    t.host.files = faulty;
    const fs::path partial = repo_dir() / "blobs" / (q8.etag + ".sync.part");
    const fs::path ranges = repo_dir() / "blobs" / (q8.etag + ".sync.ranges");
    // The disk fills at the fourth write, then in a second round at the third fsync. One stream
    // keeps the order of these steps fixed, so the count hits the same point on every run.
    for (auto [step, nth] : {std::pair{platform::FaultyFileLayer::Step::write, 4},
                             std::pair{platform::FaultyFileLayer::Step::fsync, 3}}) {
        faulty->fail(step, nth, ENOSPC);
        auto r = one_attempt("tiny-Q8_0.gguf", TinyRepo::kCommit, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (user_errors::DownloadError{user_errors::DownloadFailure::DiskFull,
                                                         "I/O error No space left on device (os error 28)"}));
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_FALSE(fs::exists(ranges));
        EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / q8.etag));
        // symlink_status does not follow links, so even a link that leads nowhere would be noticed
        // at this path.
        EXPECT_FALSE(fs::exists(fs::symlink_status(repo_dir() / "snapshots")));
    }
    // A failed range on a disk with room keeps what was recorded.
    faulty->clear();
    // Indexes run on over the whole test: after n range requests the next three are n, n + 1 and n
    // + 2. Failing the last of them lets two ranges be recorded first.
    const int third = hub.blob_requests() + 2;
    hub.on_blob([third](int index, const fakes::HubRequest&) { return index == third ? BlobAction::Fail : BlobAction::Serve; });
    ASSERT_FALSE(one_attempt("tiny-Q8_0.gguf", TinyRepo::kCommit, 1));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(ranges));
}

TEST_F(Hub, TheHubsOwnClientReadsTheCacheWeWrote) {
    const fs::path module = VOKRA_HF_HUB_MODULE;
    // Stops with a hint on the setup, as otherwise the script would fail later with a less telling
    // error from Node.
    ASSERT_TRUE(fs::exists(module / "package.json")) << "run tools/setup.sh: " << module;
    hub.add(q8);
    auto mm = manager();
    ASSERT_TRUE(mm->download_model(repo.q8_id()));
    // The .cjs ending makes Node load the script as CommonJS, which its require call needs.
    const fs::path script = scratch.path() / "scan.cjs";
    // Dumping the path as JSON yields a quoted and escaped JavaScript string. In the script,
    // argv[2] is the first argument after the script's own name, here the cache folder.
    fakes::put_bytes(script, "const { scanCacheDir } = require(" + nlohmann::json(module.string()).dump() + ");\n"
                             "scanCacheDir(process.argv[2]).then(info => {\n"
                             "  const out = info.repos.map(r => ({ repo: r.id.name, type: r.id.type,\n"
                             "    revisions: r.revisions.map(v => ({ commit: v.commitOid, refs: v.refs,\n"
                             "      files: v.files.map(f => ({ path: f.path, blob: f.blob.path, size: f.blob.size })) })) }));\n"
                             "  console.log(JSON.stringify({ repos: out, warnings: info.warnings.map(String) }));\n"
                             "}, e => { console.error(String(e)); process.exit(1); });\n");
    auto run = test::run_process(VOKRA_NODE, {"node", script.string(), t.hub_cache().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    auto got = nlohmann::json::parse(run.out);
    // A warning would mean that the client found something in the cache it could not make sense
    // of, even if the files below were listed.
    ASSERT_EQ(got["warnings"].size(), 0u) << got.dump();
    ASSERT_EQ(got["repos"].size(), 1u);
    const auto& r = got["repos"][0];
    EXPECT_EQ(r["repo"], TinyRepo::kRepo);
    EXPECT_EQ(r["type"], "model");
    ASSERT_EQ(r["revisions"].size(), 1u);
    EXPECT_EQ(r["revisions"][0]["commit"], TinyRepo::kCommit);
    // The client takes this list from the ref files, so it also proves that the ref points to the
    // right commit.
    EXPECT_EQ(r["revisions"][0]["refs"], nlohmann::json::array({TinyRepo::kCommit}));
    ASSERT_EQ(r["revisions"][0]["files"].size(), 1u);
    const auto& f = r["revisions"][0]["files"][0];
    EXPECT_EQ(fs::path(f["path"].get<std::string>()).filename(), "tiny-Q8_0.gguf");
    // Both sides are resolved fully, so links on the way to the scratch folder cannot make equal
    // files look different.
    EXPECT_EQ(fs::canonical(f["blob"].get<std::string>()), fs::canonical(repo_dir() / "blobs" / q8.etag));
    EXPECT_EQ(f["size"], repo.q8.size());
}

}  // namespace
