// A model download on a disk that fills up, through the real program: the
// model hub's cache on a small tmpfs of its own, the loopback hub serving a
// catalogue model larger than the disk. The download fails with the disk's
// error at its first try (another try would only fill the disk again) and
// leaves no partial file behind: the disk has its room again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "catalog/catalog.h"
#include "fakes/fake_hub.h"
#include "headless_program.h"
#include "platform/testing/eventually.h"
#include "test_skips.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A tmpfs of `size` mounted on a folder for the test's life.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
        fs::create_directories(at);
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) mounted_ = true;
        else why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::uint64_t free_bytes() const {
        struct statvfs st {};
        return ::statvfs(at_.c_str(), &st) == 0 ? std::uint64_t(st.f_bavail) * st.f_frsize : 0;
    }
    // Every file on the disk with its size.
    std::map<std::string, std::uintmax_t> files() const {
        std::map<std::string, std::uintmax_t> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(at_, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) out[fs::relative(it->path(), at_).string()] = it->file_size(ec);
        return out;
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

// The default file of the first speech model the catalogue keeps on the hub.
struct HubModel {
    std::string id, repo, revision, filename;
};
std::optional<HubModel> a_hub_model() {
    for (const auto& m : catalog::catalog().models) {
        if (m.role != "asr" || m.repository.empty() || !catalog::is_usable_speech_model(m)) continue;
        if (auto f = m.files.find(m.quant); f != m.files.end())
            return HubModel{m.repository + "/" + f->second.filename, m.repository, m.revision, f->second.filename};
    }
    return std::nullopt;
}

TEST(FullDisk, AModelDownloadThatFillsTheDiskRemovesItsPartialFile) {
    platform::testing::TempDir scratch("vokra-full-disk");
    SmallDisk disk(scratch.path() / "hf", "1m");
    if (!disk.mounted()) VOKRA_SKIP_HERE() << "a tmpfs cannot be mounted here (" << disk.why() << "): run as root";
    const auto model = a_hub_model();
    ASSERT_TRUE(model);
    fakes::FakeHub hub;
    fakes::HubFile file;
    file.repo = model->repo;
    file.revision = model->revision;
    file.commit = model->revision;
    file.filename = model->filename;
    file.content = std::string(3u << 20, 'm');  // three times the disk
    hub.add(file);
    const std::uint64_t room = disk.free_bytes();

    test::HeadlessProgram vokra(test::HeadlessProgram::Options{
        .env = {{"HF_HOME", (scratch.path() / "hf").string()}, {"HF_ENDPOINT", hub.endpoint()}}});
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page);
    const auto asked = std::chrono::steady_clock::now();
    auto r = page->call_args("download_model", Json{{"modelId", model->id}}, 180s);
    EXPECT_NE(r.status, 200) << r.text;
    Json failed;
    ASSERT_TRUE(page->wait_event(
        [&](const Json& e) {
            if (e.value("event", "") != "model-download-failed") return false;
            failed = e["payload"];
            return true;
        },
        60s));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_NE(failed.value("error", "").find("No space left on device"), std::string::npos) << failed;
    EXPECT_NE(failed.value("error", "").find("after 1 attempt(s)"), std::string::npos) << failed;
    EXPECT_EQ(vokra.log().find("HF download attempt 2/"), std::string::npos) << vokra.log();
    // The first retry alone would wait 2 s.
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_GE(hub.blob_requests(), 1) << "the hub was never asked for the file";
    // Nothing of the failed download is left but its empty lock file.
    for (const auto& [name, size] : disk.files()) {
        EXPECT_FALSE(name.ends_with(".sync.part") || name.ends_with(".sync.ranges")) << name << ": " << size << " bytes";
        EXPECT_EQ(size, 0u) << name;
    }
    EXPECT_EQ(disk.free_bytes(), room);
    EXPECT_NE(vokra.log().find("Removed the partial download of " + model->id), std::string::npos) << vokra.log();
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0");
}

}  // namespace
