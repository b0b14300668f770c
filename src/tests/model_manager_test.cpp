// The model manager over temporary data, resource and hub-cache folders:
// the list and its order, file resolution, the download-state refresh,
// discovery, the automatic choice, rescans and deletion.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/model_fixtures.h"
#include "fakes/model_host.h"
#include "managers/model/manager.h"
#include "platform/testing/log_capture.h"

namespace {
using namespace managers::model;
using fakes::put_bytes;
namespace fs = std::filesystem;

// Keeps the order of the list, so comparing the result with a literal vector checks both which
// models are there and how they are sorted.
std::vector<std::string> ids_of(const std::vector<ModelInfo>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
}

// ASSERT macros need a function returning void, so a failed create is recorded here with EXPECT
// and its error text, and the caller gets a null pointer. ASSERT_TRUE on the result is what ends
// the test at that point.
std::shared_ptr<ModelManager> make(fakes::TestModelHost& t) {
    auto m = ModelManager::create(t.host);
    EXPECT_TRUE(m) << (m ? "" : m.error());
    return m ? *m : nullptr;
}

// A hub-cache snapshot entry linking to a blob, as the hub client lays them out.
void cache_file(const fs::path& hub, const std::string& repo, const std::string& commit, const std::string& file,
                const std::string& etag, const std::string& bytes, const std::string& ref = "main") {
    // The ref file is written on every call and names the commit it points to. Passing another ref
    // name for a second snapshot therefore leaves refs/main pointing at the first one.
    const fs::path dir = hub / hub_repo_folder(repo);
    put_bytes(dir / "blobs" / etag, bytes);
    fs::create_directories((dir / "snapshots" / commit / file).parent_path());
    // A relative link is read from the folder that holds it. From snapshots/<commit> two steps up
    // reach the repo folder, and each slash in the file name adds one more: "tiny.gguf" gives
    // ../../blobs/<etag>, "sub/f" would give ../../../blobs/<etag>.
    std::string up = "../../";
    for (char c : file)
        if (c == '/') up += "../";
    // This overload throws when the entry already exists, so one commit and file pair can be laid
    // out once per cache unless the entry is removed first.
    fs::create_symlink(up + "blobs/" + etag, dir / "snapshots" / commit / file);
    put_bytes(dir / "refs" / ref, commit + "\n");
}

TEST(ModelList, AFreshDataFolderListsTheBuiltInSourcesInOrder) {
    fakes::TestModelHost t;
    auto mm = make(t);
    ASSERT_TRUE(mm);
    EXPECT_TRUE(fs::is_directory(t.models_dir()));
    auto list = mm->get_available_models();
    EXPECT_EQ(ids_of(list),
              (std::vector<std::string>{
                  "orvik-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf",
                  "nb-whisper-medium-verbatim-q5_0", "nb-whisper-small-q5_0", "nb-whisper-medium-q5_0", "breeze-asr",
                  "large", "turbo", "medium", "nb-whisper-base-q5_0", "small"}));
    // The data folder is fresh, so a model marked as downloaded here would mean that state is
    // being reported without a file behind it.
    for (const auto& m : list) {
        EXPECT_FALSE(m.is_downloaded) << m.id;
        EXPECT_FALSE(m.is_downloading) << m.id;
    }
    auto small = *mm->get_model_info("small");
    EXPECT_EQ(small.supported_languages.size(), 100u);
    // std::get throws when the variant holds another kind of source, so this line also checks that
    // the model comes from a URL. The address is on the loopback interface, so a download started
    // by accident would stay on this machine.
    EXPECT_EQ(std::get<UrlSource>(small.source).url, "http://127.0.0.1:9/ggml-small.bin");
    EXPECT_EQ(std::get<UrlSource>(small.source).sha256, std::nullopt);  // unknown here: unverified
    auto nb = *mm->get_model_info("nb-whisper-small-q5_0");
    // The URL names a full commit and not a branch, so later changes in that repo can't alter
    // which file is fetched.
    EXPECT_EQ(std::get<UrlSource>(nb.source).url,
              "https://huggingface.co/NbAiLab/nb-whisper-small/resolve/e9bb5cb83cb74c96239fd506163aa97cff2fce4c/"
              "ggml-model-q5_0.bin");
    EXPECT_EQ(nb.size_mb, 167u);
    EXPECT_EQ(nb.supported_languages, (std::vector<std::string>{"no", "nn", "en"}));
    // The id of a hub model is its repo, a slash and the file name, unlike the short ids of the
    // URL models.
    auto entry = *mm->get_model_info(list[0].id);
    EXPECT_EQ(std::get<HuggingFaceSource>(entry.source).revision, "7e948f21b7bdbac698d3318db9d350f1096f3b6c");
    // Curated first in the list, but not the one recommended here.
    EXPECT_FALSE(entry.is_recommended);
    EXPECT_EQ(entry.size_mb, 697u);
}

// The list recommends one model: the product model the automatic choice
// takes on this machine, whatever else is curated or shipped as recommended.
TEST(ModelList, OneModelIsRecommendedTheMachinesDefault) {
    using Info = sorvi::models::MachineInfo;
    // The second number doesn't decide alone: 64 with a non-Apple processor still gets the small
    // model, while 16 with an Apple M4 gets the medium one. Empty machine facts fall back to the
    // small model.
    const struct {
        const char* what;
        Info machine;
        const char* recommended;
    } cases[] = {
        {"a Linux machine", {"AMD EPYC 7B13 64-Core Processor", 64}, "nb-whisper-small-q5_0"},
        {"no machine facts", {}, "nb-whisper-small-q5_0"},
        {"a machine for the medium tier", {"Apple M4", 16}, "nb-whisper-medium-verbatim-q5_0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::TestModelHost t;
        // The init capture copies the facts into the callback, which then depends on nothing in
        // the loop. It has to be in place before the manager is created from this host.
        t.host.machine = [m = c.machine] { return m; };
        auto mm = make(t);
        ASSERT_TRUE(mm);
        std::vector<std::string> recommended;
        for (const auto& m : mm->get_available_models())
            if (m.is_recommended) recommended.push_back(m.id);
        // Comparing the whole vector proves two things at once: that one model is recommended and
        // that it is the expected one.
        EXPECT_EQ(recommended, std::vector<std::string>{c.recommended});
        EXPECT_TRUE(mm->get_model_info(c.recommended)->is_recommended);
        // The single-model lookup is checked apart from the list, since the two must agree on the
        // flag.
        for (const char* other : {"nb-whisper-small-q5_0", "nb-whisper-medium-verbatim-q5_0"}) {
            // Wrapping one side in a string_view makes this compare the text; two plain char
            // pointers would compare addresses.
            if (std::string_view(other) == c.recommended) continue;
            EXPECT_FALSE(mm->get_model_info(other)->is_recommended) << other;
        }
    }
}

TEST(ModelList, CatalogueRecordsOfDefaultAndOtherQuantisations) {
    platform::testing::TempDir dir;
    fakes::TinyRepo repo(dir.path());
    const auto entries = catalog::entries_of(repo.catalogue);
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    // The first file is F16 although the default is Q8_0, so the position in this list must not be
    // used to find the default quantisation.
    EXPECT_EQ(e.files.front().quant, "F16");  // largest first
    // A null file asks for the default quantisation, whose name carries no suffix. Naming a file,
    // as below, puts the quantisation in brackets after the name.
    auto def = model_info_from_catalog(e, nullptr, {});
    EXPECT_EQ(def.id, repo.q8_id());
    EXPECT_EQ(def.name, "Tiny ASR");
    EXPECT_EQ(def.description, "2-language speech-to-text with streaming.");
    // The 7 comes back as partial_size and the last flag as is_downloading: download state is
    // handed in by the caller and copied into the record.
    auto other = model_info_from_catalog(e, e.file_named("tiny-F16.gguf"), {7, false, true});
    EXPECT_EQ(other.id, repo.f16_id());
    EXPECT_EQ(other.name, "Tiny ASR (F16)");
    EXPECT_FALSE(other.is_recommended);
    EXPECT_EQ(other.partial_size, 7u);
    EXPECT_TRUE(other.is_downloading);
    EXPECT_TRUE(other.supports_language_selection);
}

// Members are initialised in declaration order and repo is built from scratch.path(), so scratch
// has to stay above repo.
struct Manager : testing::Test {
    fakes::TestModelHost t;
    platform::testing::TempDir scratch;
    fakes::TinyRepo repo{scratch.path()};
    // The host receives a pointer into repo, not a copy. SetUp runs before the test body, so the
    // small catalogue is in place before any manager is made, and the fixture outlives the
    // managers that the bodies hold as locals.
    void SetUp() override { t.host.catalogue = &repo.catalogue; }
};

TEST_F(Manager, ResolvingAModelsFile) {
    auto mm = make(t);
    const fs::path models = t.models_dir();
    // The cases share one manager and one folder and build on each other, so their order matters.
    // "beside a partial" adds just the partial and relies on the ggml-small.bin left by the case
    // before it; the vanishing case then removes that file.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string id;
        std::string result;  // a path's file name, or the error
    } cases[] = {
        {"unknown", [] {}, "nope", "Model not found: nope"},
        {"not downloaded", [] {}, "small", "Model not available: small"},
        {"complete", [&] { put_bytes(models / "ggml-small.bin", "x"); }, "small", "ggml-small.bin"},
        {"beside a partial", [&] { put_bytes(models / "ggml-small.bin.partial", "x"); }, "small",
         "Model file is incomplete: small"},
        {"vanished after the refresh", [&] { fs::remove(models / "ggml-small.bin"); }, "small",
         "Complete model file not found: small"},
        {"hub file in the models folder, beside a partial",
         [&] {
             // The same layout as the earlier partial case, but with the opposite result: a
             // leftover partial makes a URL model incomplete, while a complete hub file is still
             // returned.
             put_bytes(models / "tiny-Q8_0.gguf", "x");
             put_bytes(models / "tiny-Q8_0.gguf.partial", "x");
         },
         repo.q8_id(), "tiny-Q8_0.gguf"},
        {"hub file in the cache under another snapshot",
         [&] {
             // With the folder copy gone, the cache is the one place left that can answer. The
             // snapshot is filed under the ref "other", so refs/main isn't written.
             fs::remove(models / "tiny-Q8_0.gguf");
             cache_file(t.hub_cache(), fakes::TinyRepo::kRepo, "3333333333333333333333333333333333333333",
                        "tiny-Q8_0.gguf", "e1", repo.q8, "other");
         },
         repo.q8_id(), "tiny-Q8_0.gguf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // The vanishing case skips the refresh so that the record still says downloaded while the
        // file is gone. After a refresh the record would already know, and the lookup would stop
        // earlier with "Model not available", as in the second case.
        if (std::string(c.what) != "vanished after the refresh") mm->refresh_download_status();
        auto r = mm->get_model_path(c.id);
        if (r) {
            EXPECT_EQ(r->filename(), c.result);
        } else {
            EXPECT_EQ(r.error(), c.result);
        }
    }
    EXPECT_FALSE(fs::exists(models / "tiny-Q8_0.gguf.partial"));  // removed beside a complete hub file
    EXPECT_FALSE(mm->get_model_info("small")->is_downloaded);       // marked unavailable
    const auto updated = t.events.names();
    // Six of the seven cases ran a refresh, yet one event came in total, so a refresh doesn't
    // announce itself each time.
    EXPECT_EQ(std::count(updated.begin(), updated.end(), "models-updated"), 1);
}

TEST_F(Manager, DiscoveryOfTheModelsFolderAndTheHubCache) {
    const fs::path models = t.models_dir();
    // The content is no real model: a .bin file is taken on its name alone, and "model" becomes
    // the display name "Model".
    put_bytes(models / "model.bin", "legacy");
    // The id comes from the file name and the display name from inside the file. The padding
    // around the name checks that it is trimmed.
    put_bytes(models / "mine.gguf", fakes::tiny_gguf(scratch.path() / "m", "whisper", "  My Whisper  "));
    put_bytes(models / "tiny-F16.gguf", repo.f16);  // another quantisation of a catalogue model
    put_bytes(models / "tiny-Q8_0.gguf", repo.q8);  // the default file: its record exists
    for (const char* ignored : {".hidden.gguf", "a.gg", "notes.txt", "x.bin.partial"}) put_bytes(models / ignored, "x");
    // A folder with a model's ending must not be listed as a model file.
    fs::create_directories(models / "folder.gguf");
    cache_file(t.hub_cache(), "acme/other-asr", "4444444444444444444444444444444444444444", "tiny.gguf", "b1",
               fakes::tiny_gguf(scratch.path() / "h", "parakeet", "Other"));
    // A well-formed gguf file whose architecture isn't speech-to-text; the ending alone must not
    // be enough in the hub cache.
    cache_file(t.hub_cache(), "acme/vad", "5555555555555555555555555555555555555555", "vad.gguf", "b2",
               fakes::tiny_gguf(scratch.path() / "v", "silero_vad", "VAD"));
    auto mm = make(t);

    auto custom = *mm->get_model_info("model");
    EXPECT_EQ(custom.name, "Model");
    EXPECT_EQ(custom.description, "Not officially supported");
    EXPECT_EQ(custom.source, ModelSource(LocalSource{}));
    EXPECT_TRUE(custom.is_custom && custom.is_downloaded);
    auto gguf = *mm->get_model_info("mine");
    EXPECT_EQ(gguf.name, "My Whisper");
    EXPECT_TRUE(gguf.supports_streaming);
    EXPECT_EQ(gguf.supported_languages, (std::vector<std::string>{"en", "nb"}));
    auto quant = *mm->get_model_info(repo.f16_id());
    EXPECT_EQ(quant.name, "Tiny ASR (F16)");
    EXPECT_TRUE(quant.is_downloaded);
    // An extra quantisation of a catalogue model is an official model that was found on disk, so
    // it isn't marked custom as "model" is.
    EXPECT_FALSE(quant.is_custom);
    EXPECT_TRUE(mm->get_model_info(repo.q8_id())->is_downloaded);
    auto hub = *mm->get_model_info("acme/other-asr/tiny.gguf");
    EXPECT_EQ(hub.description, "From Hugging Face cache: acme/other-asr");
    // The commit folder in which the file was found is kept as the revision of the source.
    EXPECT_EQ(hub.source, ModelSource(HuggingFaceSource{"acme/other-asr", "4444444444444444444444444444444444444444"}));
    EXPECT_EQ(mm->get_model_info("acme/vad/vad.gguf"), std::nullopt);  // no speech architecture
    for (const char* id : {".hidden", "a", "notes", "x.bin", "folder"}) EXPECT_EQ(mm->get_model_info(id), std::nullopt) << id;
    EXPECT_EQ(mm->get_model_info("ggml-small"), std::nullopt);  // never a second record of a known file name

    // A rescan with nothing new adds nothing, logs no discovery and still tells the page.
    const auto before = mm->get_available_models().size();
    // Drops the events recorded so far, so that the check below sees just what this rescan sends.
    t.events.clear();
    EXPECT_TRUE(mm->rescan());
    EXPECT_EQ(mm->get_available_models().size(), before);
    EXPECT_EQ(t.events.names(), std::vector<std::string>{"models-updated"});
    // A new file is added once; its vanishing removes it at the refresh.
    put_bytes(models / "late.bin", "x");
    EXPECT_TRUE(mm->rescan());
    EXPECT_TRUE(mm->get_model_info("late"));
    EXPECT_TRUE(mm->rescan());
    // Two rescans have run since late.bin appeared; a count of before + 1 shows that the second
    // one didn't add it again.
    EXPECT_EQ(mm->get_available_models().size(), before + 1);
    fs::remove(models / "late.bin");
    // A non-default quantisation has a record only while its file exists, so the refresh drops it
    // together with the custom model. The default Q8_0 record would stay and merely change its
    // state.
    fs::remove(models / "tiny-F16.gguf");
    mm->refresh_download_status();
    EXPECT_EQ(mm->get_model_info("late"), std::nullopt);
    EXPECT_EQ(mm->get_model_info(repo.f16_id()), std::nullopt);
}

TEST_F(Manager, TwoRescansAtOnceDoTheWorkOnce) {
    // The first rescan's event arrives while it still runs: a second rescan
    // started then finds it running, does nothing and sends nothing.
    auto mm = make(t);
    std::vector<bool> second_ran;
    int events = 0;
    t.events.emitter()->listen("models-updated", [&](const nlohmann::json&) {
        ++events;
        // The listener runs inside the outer rescan, on the same thread. The emptiness check keeps
        // the later rescan at the end of the test from starting another nested one.
        if (second_ran.empty()) second_ran.push_back(mm->rescan());
    });
    EXPECT_TRUE(mm->rescan());
    EXPECT_EQ(second_ran, std::vector<bool>{false});
    // A nested rescan that had done the work would have sent an event of its own and made this 2.
    EXPECT_EQ(events, 1);
    EXPECT_TRUE(mm->rescan());  // the flag is clear again afterwards
}

TEST_F(Manager, AutomaticChoice) {
    using Info = sorvi::models::MachineInfo;
    const Info medium_mac{"Apple M1 Pro", 32}, small_mac{"Apple M3", 8};
    // A name in files that ends in a slash becomes a folder, the others become one-byte files.
    // With "turbo" selected but absent, the selection is cleared to an empty string before
    // onboarding, and afterwards it is replaced at once by a model that is present.
    struct Case {
        const char* what;
        Info machine;
        bool onboarded;
        std::string selected_before;
        std::vector<std::string> files;  // in the models folder
        std::string selected_after;
    } cases[] = {
        {"before onboarding nothing is picked", small_mac, false, "", {"ggml-small.bin"}, ""},
        {"before onboarding a vanished selection is still cleared", small_mac, false, "turbo", {}, ""},
        {"the small default", small_mac, true, "", {"nb-whisper-small-q5_0.bin", "ggml-small.bin"},
         "nb-whisper-small-q5_0"},
        {"the medium default with its partner", medium_mac, true, "",
         {"nb-whisper-medium-verbatim-q5_0.bin", "nb-whisper-base-q5_0.bin"}, "nb-whisper-medium-verbatim-q5_0"},
        {"the medium default without its partner: the list's first", medium_mac, true, "",
         {"nb-whisper-medium-verbatim-q5_0.bin", "ggml-small.bin"}, "nb-whisper-medium-verbatim-q5_0"},
        {"only Whisper Small", small_mac, true, "", {"ggml-small.bin"}, "small"},
        {"a vanished selection is replaced in the same run", small_mac, true, "turbo", {"ggml-small.bin"}, "small"},
        {"a retired model stays while its folder exists", small_mac, true, "canary-1b-v2", {"canary-1b-v2/"},
         "canary-1b-v2"},
        {"nothing downloaded", small_mac, true, "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The host is shared by all cases, so files left by the previous one would count as
        // downloaded models in the next.
        fs::remove_all(t.models_dir());
        for (const auto& f : c.files) {
            if (f.ends_with('/')) {
                fs::create_directories(t.models_dir() / f);
            } else {
                put_bytes(t.models_dir() / f, "x");
            }
        }
        // The choice is made while the manager is created, so settings, machine and files must all
        // be in place before make is called.
        t.change_settings([&](settings::AppSettings& s) {
            s.onboarding_completed = c.onboarded;
            s.selected_model = c.selected_before;
        });
        t.host.machine = [m = c.machine] { return m; };
        // Started before the manager so that it catches the messages logged during creation, and
        // made anew for each case so that older messages don't count.
        platform::testing::LogCapture logs;
        // The manager is a temporary and is gone after this line; the outcome is read from the
        // stored settings.
        ASSERT_TRUE(make(t));
        EXPECT_EQ(t.settings().selected_model, c.selected_after);
        // Without its partner the default is never chosen as the default.
        if (std::string(c.what).find("without its partner") != std::string::npos) {
            // Both routes end at the same id here, because the verbatim medium model also stands
            // before "small" in the list. The log message is what tells the default from the first
            // downloaded entry.
            EXPECT_FALSE(logs.has("Auto-selecting the Vokra default for this Mac"));
            EXPECT_TRUE(logs.has("Auto-selecting model: nb-whisper-medium-verbatim-q5_0 (NB-Whisper medium ordrett)"));
        }
    }
}

TEST_F(Manager, TheShippedModelIsCopiedThroughAPartialName) {
    put_bytes(t.resources / "resources/models/ggml-small.bin", "bundled");
    auto faulty = std::make_shared<platform::FaultyFileLayer>();
    // The write step fails as it would on a full disk, so the copy breaks off after it has
    // started.
    faulty->fail(platform::FaultyFileLayer::Step::write, 1, ENOSPC);
    t.host.files = faulty;
    // A failed copy is a warning: the manager starts, nothing sits under the model's name.
    auto mm = make(t);
    ASSERT_TRUE(mm);
    EXPECT_FALSE(fs::exists(t.models_dir() / "ggml-small.bin"));
    // The partial name must be cleaned up as well, since a leftover partial beside a URL model's
    // file makes that model count as incomplete.
    EXPECT_FALSE(fs::exists(t.models_dir() / "ggml-small.bin.partial"));
    faulty->clear();
    // A new manager tries the copy again, so a failed first start heals at the next one. The new
    // manager is built before the assignment releases the old one.
    mm = make(t);
    EXPECT_EQ(fakes::file_bytes(t.models_dir() / "ggml-small.bin"), "bundled");
    EXPECT_TRUE(mm->get_model_info("small")->is_downloaded);
}

TEST_F(Manager, PortableModeAlsoSearchesTheUsersOwnCache) {
    t.host.portable = true;
    t.host.launch_hf_home.reset();  // unset at launch: the home folder's cache
    const fs::path home_cache = t.home / ".cache/huggingface/hub";
    // Each cache holds a different quantisation, so both models can show as downloaded only if
    // both folders are searched.
    cache_file(home_cache, fakes::TinyRepo::kRepo, fakes::TinyRepo::kCommit, "tiny-Q8_0.gguf", "h1", repo.q8);
    cache_file(t.hub_cache(), fakes::TinyRepo::kRepo, fakes::TinyRepo::kCommit, "tiny-F16.gguf", "p1", repo.f16);
    auto mm = make(t);
    EXPECT_EQ(mm->hub_cache_roots(), (std::vector<fs::path>{t.hub_cache(), home_cache}));
    EXPECT_TRUE(mm->get_model_info(repo.q8_id())->is_downloaded);
    EXPECT_TRUE(mm->get_model_info(repo.f16_id())->is_downloaded);
    // Equal rank: the portable cache's snapshot comes first.
    cache_file(t.hub_cache(), fakes::TinyRepo::kRepo, fakes::TinyRepo::kCommit, "tiny-Q8_0.gguf", "p2", repo.q8, "x");
    // Both caches now hold this file under the same commit, which leaves the order of the roots to
    // decide.
    auto found = mm->find_in_hub_cache(fakes::TinyRepo::kRepo, fakes::TinyRepo::kCommit, "tiny-Q8_0.gguf");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->string().starts_with(t.hub_cache().string()));
}

TEST_F(Manager, DeletingHubModelsKeepsBlobsOthersStillUse) {
    const std::string other_commit = "6666666666666666666666666666666666666666";
    // Our revision and another program's share one blob.
    cache_file(t.hub_cache(), fakes::TinyRepo::kRepo, fakes::TinyRepo::kCommit, "tiny-Q8_0.gguf", "shared", repo.q8);
    // The same etag means the same blob file, now linked from two snapshots. The ref "v2" leaves
    // refs/main on the first commit.
    cache_file(t.hub_cache(), fakes::TinyRepo::kRepo, other_commit, "tiny-Q8_0.gguf", "shared", repo.q8, "v2");
    auto mm = make(t);
    const fs::path repo_dir = t.hub_cache() / hub_repo_folder(fakes::TinyRepo::kRepo);
    ASSERT_TRUE(mm->delete_model(repo.q8_id()));
    // symlink_status looks at the link itself. A plain exists follows it and would also report
    // false for a link left behind without its blob.
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo_dir / "snapshots" / fakes::TinyRepo::kCommit / "tiny-Q8_0.gguf")));
    // Here following the link is wanted: the check passes only if the entry and the blob behind it
    // are both still there.
    EXPECT_TRUE(fs::exists(repo_dir / "snapshots" / other_commit / "tiny-Q8_0.gguf"));  // the other revision stays
    EXPECT_TRUE(fs::exists(repo_dir / "blobs/shared"));
    EXPECT_EQ(t.events.payloads("model-deleted").back(), repo.q8_id());
    // The record now resolves to the other revision's entry; deleting again
    // removes that one, and the blob with it.
    EXPECT_TRUE(mm->get_model_info(repo.q8_id())->is_downloaded);
    ASSERT_TRUE(mm->delete_model(repo.q8_id()));
    // With the last entry linking to it gone, nothing refers to the blob any more and it goes too.
    EXPECT_FALSE(fs::exists(repo_dir / "blobs/shared"));
    EXPECT_FALSE(mm->get_model_info(repo.q8_id())->is_downloaded);
    // A plain file as the entry, and nothing at all: both succeed.
    put_bytes(repo_dir / "snapshots" / fakes::TinyRepo::kCommit / "tiny-Q8_0.gguf", "plain");
    // The entry is an ordinary file and not a link, so there is no blob to follow and the file
    // itself is what must go.
    ASSERT_TRUE(mm->delete_model(repo.q8_id()));
    EXPECT_FALSE(fs::exists(repo_dir / "snapshots" / fakes::TinyRepo::kCommit / "tiny-Q8_0.gguf"));
    ASSERT_TRUE(mm->delete_model(repo.q8_id()));
    EXPECT_TRUE(mm->get_model_info(repo.q8_id()));  // a default quantisation keeps its record
    // An unknown id is an error, whereas a known id with nothing on disk, as just above, is a
    // success.
    EXPECT_EQ(mm->delete_model("nope").error(), "Model not found: nope");
}

TEST_F(Manager, DeletingFolderModelsAndRetiredFiles) {
    put_bytes(t.models_dir() / "ggml-small.bin", "x");
    put_bytes(t.models_dir() / "ggml-small.bin.partial", "x");
    put_bytes(t.models_dir() / "custom.bin", "x");
    auto mm = make(t);
    ASSERT_TRUE(mm->delete_model("small"));
    EXPECT_FALSE(fs::exists(t.models_dir() / "ggml-small.bin"));
    EXPECT_FALSE(fs::exists(t.models_dir() / "ggml-small.bin.partial"));
    // A built-in model keeps its record after deletion and just loses its downloaded state; the
    // custom model below existed through its file, so its record goes with it.
    EXPECT_FALSE(mm->get_model_info("small")->is_downloaded);
    ASSERT_TRUE(mm->delete_model("custom"));
    EXPECT_EQ(mm->get_model_info("custom"), std::nullopt);

    // Retired names: folders, endings, and a link to a folder outside that must survive.
    const fs::path outside = t.root.path() / "precious";
    put_bytes(outside / "keep.txt", "keep");
    put_bytes(t.models_dir() / "cohere-int8/model.onnx", "x");
    // Deleting the folder must remove this link as a link. Descending into it would delete
    // keep.txt in the outside folder.
    fs::create_directory_symlink(outside, t.models_dir() / "cohere-int8/link-out");
    put_bytes(t.models_dir() / "cohere-int8.partial", "x");
    fs::create_directories(t.models_dir() / "cohere-int8.extracting");
    // Here the model folder itself is the link. It is still reported as present, and its deletion
    // must again leave the target alone.
    fs::create_directory_symlink(outside, t.models_dir() / "canary-1b-v2");
    // The file name on disk differs from the id: this file belongs to "gigaam-v3-e2e-ctc", so a
    // retired id can't simply be used as a path.
    put_bytes(t.models_dir() / "giga-am-v3.int8.onnx", "x");
    put_bytes(t.models_dir() / "unrelated.txt", "x");
    // The exact text fixes the order too, which is neither alphabetical nor the order in which the
    // files were made above.
    EXPECT_EQ(strict_json::dump(strict_json::write(mm->retired_models_present())),
              R"([{"id":"gigaam-v3-e2e-ctc","name":"GigaAM v3","size_mb":151,"replacement_repo":"orvik-computer/gigaam-v3-e2e-ctc-gguf"},)"
              R"({"id":"canary-1b-v2","name":"Canary 1B v2","size_mb":691,"replacement_repo":"orvik-computer/canary-1b-v2-gguf"},)"
              R"({"id":"cohere-int8","name":"Cohere","size_mb":1708,"replacement_repo":"orvik-computer/cohere-transcribe-03-2026-gguf"}])");
    // Nothing of "moonshine-base" was put on disk, and deleting it still has to succeed.
    for (const char* id : {"cohere-int8", "canary-1b-v2", "gigaam-v3-e2e-ctc", "moonshine-base"})
        ASSERT_TRUE(mm->delete_retired_model(id)) << id;
    for (const char* gone : {"cohere-int8", "cohere-int8.partial", "cohere-int8.extracting", "canary-1b-v2",
                             "giga-am-v3.int8.onnx"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(t.models_dir() / gone))) << gone;
    EXPECT_EQ(fakes::file_bytes(outside / "keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(t.models_dir() / "unrelated.txt"));
    // The id of a current model is refused, so this call can't be used to remove a supported one.
    EXPECT_EQ(mm->delete_retired_model("small").error(), "Not a retired model: small");
    EXPECT_TRUE(mm->retired_models_present().empty());
}

TEST(BlobReferences, WalkOfTheSnapshots) {
    platform::testing::TempDir d;
    const fs::path snaps = d.path() / "snapshots", blob = d.path() / "blobs/b";
    put_bytes(blob, "x");
    fs::create_directories(snaps / "c1/sub");
    // The link sits one folder deeper than its commit, so the walk has to go into subfolders to
    // find it. Three steps up lead from c1/sub to the folder that holds blobs.
    fs::create_symlink("../../../blobs/b", snaps / "c1/sub/f");
    // A link to a missing blob must neither count as a reference nor stop the walk.
    fs::create_symlink("../../blobs/gone", snaps / "c1/dangling");
    // The blob is passed with its links resolved, because the temporary folder may itself be
    // reached through a link and the two spellings would then differ.
    EXPECT_EQ(blob_still_referenced(snaps, fs::canonical(blob), {}), true);
    // The last argument lists entries to leave out. Leaving out the one entry that links to the
    // blob turns the answer to false, as is needed for an entry about to be deleted.
    EXPECT_EQ(blob_still_referenced(snaps, fs::canonical(blob), {snaps / "c1/sub/f"}), false);
    EXPECT_FALSE(blob_still_referenced(d.path() / "missing", blob, {}));
    // Removing a path that doesn't exist counts as success.
    EXPECT_TRUE(remove_if_exists(d.path() / "missing"));
}

}  // namespace
