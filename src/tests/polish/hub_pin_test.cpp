// Models this build does not pin, against the loopback hub: the hub's
// commit and SHA-256 resolved once, the file fetched at that commit and
// verified, the pin recorded beside it and used by every later try; a file
// whose entity tag is no SHA-256 refused; a file changed after its pin
// refused. The polish models and the speaker models take the same road.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fakes/fake_hub.h"
#include "managers/model/pin.h"
#include "platform/base/private_file.h"
#include "platform/testing/log_capture.h"
#include "polish_env.h"
#include "sorvi/mote/talerskille/modeller.h"
#include "sorvi/polish/model/download.h"
#include "model_file_bytes.h"

namespace {

using namespace polish::model;
using namespace polish_test;
namespace fs = std::filesystem;
namespace ts = sorvi::mote::talerskille;

// Forty hex digits, the length of a git commit id. `on_main` gives it as the commit behind `main`,
// and the tests look for it in the GET paths to tell a fetch by commit from a fetch by branch
// name.
constexpr const char* kCommit = "89abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kRepo = "acme/tiny-gguf";

// Repeatable filler: the same length and seed give the same bytes, and so the same SHA-256. Two
// seeds such as 'a' and 'z' shift each byte by the same amount (25 here), so equal lengths with
// different seeds differ at each position.
std::string bytes_of(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 5) % 53);
    return s;
}

// The same after the header of a model file of the kind.
std::string gguf_of(std::size_t n, char seed) { return test::gguf_file_bytes(0) + bytes_of(n - 24, seed); }
// The total is `n` bytes, two of them the header, so `n` must be at least 2: a smaller one would
// wrap the unsigned subtraction into a huge length.
std::string onnx_of(std::size_t n, char seed) { return test::onnx_file_bytes(0) + bytes_of(n - 2, seed); }

// A file on the hub's main branch; its entity tag is its SHA-256, as the
// hub gives it for large files.
fakes::HubFile on_main(const std::string& file, const std::string& content) {
    fakes::HubFile f;
    f.repo = kRepo;
    f.revision = "main";
    f.filename = file;
    f.content = content;
    // The branch is what a metadata request names, the commit what it answers with. Keeping the
    // two apart lets a test move `main` to a new commit while a pin still names the old one.
    f.commit = kCommit;
    f.etag = sha256_hex(content);
    return f;
}

// The paths come back in the order the hub got them, so comparing the whole vector also checks how
// many requests of that method were made.
std::vector<std::string> targets(const fakes::FakeHub& hub, const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : hub.requests())
        if (r.method == method) out.push_back(r.target);
    return out;
}

// Sets up a loopback hub and a model table with no pins for each test. `hub` is declared before
// `env`, so it outlives it at teardown. The tests add their own files to the hub, and one that
// adds none would have nothing to fetch.
class UnpinnedPolish : public ::testing::Test {
protected:
    void SetUp() override {
        ModelTable t;
        // Only this model is ever put on the hub, and its size matches the 5000 bytes of
        // `content`. The other two entries are never fetched here: a GET for either would break
        // the exact lists the tests compare.
        t.stykkevis = {kRepo, "", "stykkevis.gguf", "", "Apache-2.0", content.size()};
        t.helhet = {kRepo, "", "helhet.gguf", "", "Apache-2.0", 10};
        t.draft = {kRepo, "", "draft.gguf", "", "Apache-2.0", 10};
        set_models(t);
        env.hub_base = hub.endpoint();
        env.app_settings.sorvi.polish.enabled = false;  // no prewarm after a download
        // Comes after the endpoint and the settings are filled in. The metadata test changes
        // `hub_base` later and has to call it again.
        env.install();
    }
    fs::path model() const { return dizudiv_model_path(env.data.path(), "stykkevis.gguf"); }

    fakes::FakeHub hub;
    PolishEnv env;
    std::string content = gguf_of(5000, 'a');
};

TEST_F(UnpinnedPolish, DownloadsAtTheHubsCommitVerifiesAndRecordsThePin) {
    hub.add(on_main("stykkevis.gguf", content));
    ASSERT_TRUE(download(true)) << "the download failed";
    EXPECT_EQ(*platform::read_file(model()), content);
    // One HEAD on the branch, then one GET at the commit it named: a push to `main` between the
    // two cannot change which bytes are fetched.
    EXPECT_EQ(targets(hub, "HEAD"), std::vector<std::string>{"/acme/tiny-gguf/resolve/main/stykkevis.gguf"});
    EXPECT_EQ(targets(hub, "GET"),
              std::vector<std::string>{std::string("/acme/tiny-gguf/resolve/") + kCommit + "/stykkevis.gguf"});
    const auto pin = managers::model::read_pin(model(), kRepo, "stykkevis.gguf");
    ASSERT_TRUE(pin);
    EXPECT_EQ(*pin, (managers::model::HubPin{kRepo, "stykkevis.gguf", kCommit, sha256_hex(content), content.size()}));
    // The mask drops the set-id and sticky bits, leaving the plain mode to compare: 0600, readable
    // and writable by the owner alone.
    EXPECT_EQ(fs::status(managers::model::pin_path(model())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// What the hub's main branch holds is not a GGUF file: it is neither kept
// nor left pinned, and the next download asks the hub again.
TEST_F(UnpinnedPolish, AFileThatIsNoModelIsNeitherKeptNorPinned) {
    // The bytes have the expected length and the entity tag is their true SHA-256, so size and
    // digest both agree. Only the missing model header can cause the refusal.
    hub.add(on_main("stykkevis.gguf", bytes_of(content.size(), 'a')));
    auto refused = download(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, user_errors::DownloadFailure::WrongFormat) << refused.error().text;
    EXPECT_FALSE(fs::exists(model()));
    EXPECT_FALSE(fs::exists(model().string() + ".partial"));
    EXPECT_FALSE(fs::exists(managers::model::pin_path(model())));
    hub.replace(on_main("stykkevis.gguf", content));
    ASSERT_TRUE(download(true));
    EXPECT_EQ(*platform::read_file(model()), content);
    // The second HEAD shows that the refused try left no pin behind; with one, the retry would
    // have gone on asking for the bad file's digest.
    EXPECT_EQ(targets(hub, "HEAD").size(), 2u);
}

TEST_F(UnpinnedPolish, AResumeUsesTheRecordedPinNotTheHubsNewCommit) {
    hub.add(on_main("stykkevis.gguf", content));
    // `index` counts the file transfers from zero, so just the first one fails. `download` must
    // not retry by itself here: a second transfer would be served and the expected failure would
    // not come.
    hub.on_blob([](int index, const fakes::HubRequest&) {
        return index == 0 ? fakes::BlobAction::Fail : fakes::BlobAction::Serve;
    });
    auto first = download(true);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), (user_errors::DownloadError{user_errors::DownloadFailure::HubRefused, "http 500"}));
    // The pin is already on disk although no file arrived, so it is written before the transfer.
    // The next try depends on that.
    ASSERT_TRUE(managers::model::read_pin(model(), kRepo, "stykkevis.gguf"));
    // Main moves on; the old commit still serves the pinned bytes.
    auto moved = on_main("stykkevis.gguf", gguf_of(4000, 'q'));
    moved.commit = "fedcba9876543210fedcba9876543210fedcba98";
    hub.replace(moved);
    auto kept = on_main("stykkevis.gguf", content);
    // `main` now stands for the new commit, so the old bytes need an entry of their own under the
    // commit id for the pinned GET to find them.
    kept.revision = kCommit;
    hub.add(kept);
    ASSERT_TRUE(download(true));
    EXPECT_EQ(*platform::read_file(model()), content);
    EXPECT_EQ(targets(hub, "HEAD").size(), 1u);  // resolved once
    for (const auto& t : targets(hub, "GET")) EXPECT_NE(t.find(kCommit), std::string::npos) << t;
}

TEST_F(UnpinnedPolish, AFileChangedAfterItsPinIsRefused) {
    hub.add(on_main("stykkevis.gguf", content));
    hub.on_blob([](int index, const fakes::HubRequest&) {
        return index == 0 ? fakes::BlobAction::Fail : fakes::BlobAction::Serve;
    });
    // This failed try is there to leave a pin of the original content without leaving a model.
    ASSERT_FALSE(download(true));
    // The same commit now serves other bytes, with their own entity tag.
    hub.replace(on_main("stykkevis.gguf", gguf_of(content.size(), 'z')));
    auto second = download(true);
    ASSERT_FALSE(second);
    // The new bytes have the same length and a valid model header, so the digest recorded in the
    // pin is what catches them.
    EXPECT_EQ(second.error(), (user_errors::DownloadError{user_errors::DownloadFailure::NotVerified, "sha256 mismatch"}));
    EXPECT_FALSE(fs::exists(model()));
    EXPECT_FALSE(fs::exists(model().string() + ".partial"));
    // Unlike after a wrong format, the pin stays and still names the original digest; the changed
    // file's own tag does not replace it.
    const auto pin = managers::model::read_pin(model(), kRepo, "stykkevis.gguf");
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->sha256, sha256_hex(content));
    EXPECT_EQ(targets(hub, "HEAD").size(), 1u);
}

TEST_F(UnpinnedPolish, MetadataThatCannotPinTheFileIsRefusedBeforeAnyTransfer) {
    struct Case {
        const char* what;
        // Headers to override in the hub's answer; `nullopt` leaves the header out. The row
        // without an entity tag removes both names, so neither can stand in for the other.
        std::map<std::string, std::optional<std::string>> headers;
        std::string etag;  // empty: the content's SHA-256
        const char* error_has;
        user_errors::DownloadFailure kind;
    } cases[] = {
        {"a git blob id as the entity tag", {}, "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678",
         "the hub publishes no SHA-256 for stykkevis.gguf", user_errors::DownloadFailure::NotVerified},
        {"no entity tag at all", {{"x-linked-etag", std::nullopt}, {"etag", std::nullopt}}, "", "Header etag is missing",
         user_errors::DownloadFailure::HubRefused},
        {"no commit", {{"x-repo-commit", std::nullopt}}, "", "Header x-repo-commit is missing",
         user_errors::DownloadFailure::HubRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new hub for each row keeps its request list to that row, which the check for no GET
        // relies on.
        fakes::FakeHub one;
        env.hub_base = one.endpoint();
        env.install();
        auto f = on_main("stykkevis.gguf", content);
        if (!c.etag.empty()) f.etag = c.etag;
        f.override_headers = c.headers;
        one.add(f);
        auto got = download(true);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().text.find(c.error_has), std::string::npos) << got.error().text;
        // The prefix places the failure in the metadata step, before a transfer could start.
        EXPECT_TRUE(got.error().text.starts_with("hub metadata: ")) << got.error().text;
        EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
        EXPECT_TRUE(targets(one, "GET").empty());
        EXPECT_FALSE(fs::exists(managers::model::pin_path(model())));
        EXPECT_FALSE(fs::exists(model()));
    }
}

TEST_F(UnpinnedPolish, APinnedDescriptorKeepsItsPinAndAsksNoMetadata) {
    auto t = models();
    t.stykkevis.revision = kCommit;
    t.stykkevis.sha256 = sha256_hex(content);
    set_models(t);
    auto f = on_main("stykkevis.gguf", content);
    // The file is offered under the commit itself, since a pinned descriptor goes straight to that
    // path without asking about `main`.
    f.revision = kCommit;
    f.etag = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";  // never read
    hub.add(f);
    ASSERT_TRUE(download(true));
    EXPECT_TRUE(targets(hub, "HEAD").empty());
    // The descriptor already carries commit and digest, so no pin file is written beside the
    // model.
    EXPECT_FALSE(fs::exists(managers::model::pin_path(model())));
}

// The speaker models, with only their hub repository in the table.
class UnpinnedSpeakers : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string before `setenv`, which may invalidate the pointer from `getenv`.
        // The optional also tells an unset variable from an empty one, so teardown can restore
        // either state.
        if (const char* e = std::getenv("HF_ENDPOINT")) old_endpoint_ = e;
        ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
        ts::set_model_table({{std::string(ts::kVadFile), "", "", 643'854, kRepo},
                             {std::string(ts::kEmbeddingFile), "", "", 40'257'283, kRepo}});
    }
    // The endpoint variable and the model table belong to the whole process, so both go back to
    // what they were or later tests would see this hub's address.
    void TearDown() override {
        ts::set_model_table(saved_);
        if (old_endpoint_) ::setenv("HF_ENDPOINT", old_endpoint_->c_str(), 1);
        else ::unsetenv("HF_ENDPOINT");
    }
    fs::path folder() const { return tmp.path() / "models" / "talerskille"; }

    platform::testing::TempDir tmp;
    fakes::FakeHub hub;
    std::string vad = onnx_of(700, 'v'), emb = onnx_of(2100, 'e');

private:
    // Initialised when the fixture is constructed, before `SetUp` replaces the table.
    std::vector<ts::SpeakerModel> saved_ = ts::model_table();
    std::optional<std::string> old_endpoint_;
};

TEST_F(UnpinnedSpeakers, AreFetchedVerifiedAndPresentByTheirPinnedSize) {
    hub.add(on_main(std::string(ts::kVadFile), vad));
    hub.add(on_main(std::string(ts::kEmbeddingFile), emb));
    platform::testing::LogCapture log;
    ts::fetch_models(folder());
    EXPECT_TRUE(log.has("Speakers: fetched silero_vad.onnx (700 bytes)"));
    EXPECT_TRUE(log.has("Speakers: fetched nemo_en_titanet_small.onnx (2100 bytes)"));
    // The table gives 643'854 and 40'257'283 bytes, the files have 700 and 2100. They count as
    // present because the size in the pin decides.
    EXPECT_TRUE(ts::models_present(folder()));
    EXPECT_EQ(managers::model::read_pin(folder() / ts::kVadFile, kRepo, ts::kVadFile)->sha256, sha256_hex(vad));
    // A pinned model a byte short is missing again.
    std::ofstream(folder() / ts::kVadFile, std::ios::trunc) << vad.substr(1);
    // The temporary stream closes at the end of its statement, so the 699 bytes are on disk before
    // this check.
    EXPECT_FALSE(ts::models_present(folder()));
}

TEST_F(UnpinnedSpeakers, AnEntityTagThatIsNoDigestIsRefusedAndLogged) {
    auto f = on_main(std::string(ts::kVadFile), vad);
    // Forty hex digits, where a SHA-256 has sixty-four.
    f.etag = "0f0e0d0c0b0a09080706050403020100aabbccdd";
    hub.add(f);
    hub.add(on_main(std::string(ts::kEmbeddingFile), emb));
    platform::testing::LogCapture log;
    ts::fetch_models(folder());
    EXPECT_TRUE(log.has("Speakers: silero_vad.onnx not fetched (hub metadata: the hub publishes no SHA-256 for "
                        "silero_vad.onnx"));
    EXPECT_FALSE(fs::exists(folder() / ts::kVadFile));
    // The embedding model has a proper digest, yet it is not transferred either: the refusal of
    // the first model ends the run.
    EXPECT_TRUE(targets(hub, "GET").empty());
}

}  // namespace
