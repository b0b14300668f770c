#pragma once
// The shell's updater: asks the release manifest whether a newer version
// exists, downloads its archive, checks the archive's minisign signature and
// installs it in place of the running install folder (platform/system/
// bundle.h).
//
// The manifest ("latest.json"):
//   {"version": "1.4.0", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign signature text>"}}}
// The archive is a tar.gz holding one folder, the new install folder. Its
// signature's trusted comment names what was signed: "vokra <version>
// <platform>". A release is installed only when that names the manifest's
// version and this platform and the version is newer than the running one,
// so that an older, properly signed release cannot be served again.
//
// The manifest is read whole, at most kManifestLimit bytes; the archive is
// written as it arrives into a private file beside the install folder (at
// most kPackageLimit bytes), checked and unpacked from there, and removed.
//
// Installing unpacks the archive beside the install folder, checks that it
// is one ("VERSION" with the signed version, "bin/vokra"), and swaps the two
// folders by rename; the old copy is removed afterwards. A failed step
// leaves the running folder as it was.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/bundle.h"

namespace platform::shell::updater {

namespace fs = std::filesystem;

// A minisign public key: its id (as minisign prints it, the little-endian
// value of the stored bytes) and its Ed25519 key.
struct PublicKey {
    std::uint64_t id = 0;
    std::array<unsigned char, 32> key{};
};

// Reads a minisign public-key file's text (comment line, key line).
std::expected<PublicKey, std::string> read_public_key(std::string_view text);
// Checks a minisign signature file's text over `data`: the key id, the
// signature ("ED": over the BLAKE2b-512 of the data; "Ed": over the data)
// and the global signature of the trusted comment. Gives the trusted
// comment.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view signature_text);

// verify over the file open at `fd`, read from its start.
std::expected<std::string, std::string> verify_file(const PublicKey& key, int fd, std::string_view signature_text);

// Unpacks a tar.gz held in memory into the folder `dest`, which must not
// exist yet. Refuses absolute names, "..", writes through links and entry
// kinds other than files, folders and symbolic links.
std::expected<void, std::string> unpack_tar_gz(std::string_view archive, const fs::path& dest);
// The same, read from the file open at `fd` from its start.
std::expected<void, std::string> unpack_tar_gz_file(int fd, const fs::path& dest);

// The most a release manifest may hold: a version, notes and a few platforms' entries.
inline constexpr std::size_t kManifestLimit = 256u << 10;
// The most a release archive may hold.
inline constexpr std::uint64_t kPackageLimit = 512ull << 20;

// Fetches the manifest: the body of a 2xx answer (kManifestLimit bytes at
// most), or an error text.
using Fetch = std::function<std::expected<std::string, std::string>(const std::string& url, std::chrono::milliseconds timeout)>;
// Writes the body of a 2xx answer from `url` into the file open at `fd`
// as it arrives (kPackageLimit bytes at most), or gives an error text.
using Download =
    std::function<std::expected<void, std::string>(const std::string& url, std::chrono::milliseconds timeout, int fd)>;
// Whether `candidate` is a newer version than `running`.
using IsNewer = std::function<bool(std::string_view candidate, std::string_view running)>;

struct Config {
    std::vector<std::string> endpoints;  // manifest addresses, tried in order
    std::string pubkey;                  // base64 of a minisign public-key text
    std::string product = "vokra";
    std::string platform = "linux-x86_64";
    std::string running_version;
    fs::path install_folder;
    std::chrono::milliseconds timeout{600'000};
};

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

struct CheckError {
    bool no_build_for_platform = false;
    std::string text;
};

// Why a newer release was not installed: it could not be fetched, its
// signature was refused (a wrong key, a broken or mismatched signature, or a
// signed version that is not the newer one), or unpacking it failed.
struct InstallError {
    enum class Step { download, signature, install };
    Step step = Step::install;
    std::string text;
};

class Updater {
public:
    // Fails when the configuration has no endpoint or its key is unreadable.
    static std::expected<Updater, std::string> build(Config config, Fetch fetch, Download download, IsNewer newer,
                                                     platform::system::Bundles& bundles);

    // None when the manifest offers nothing newer.
    std::expected<std::optional<Release>, CheckError> check() const;
    std::expected<void, InstallError> download_and_install(const Release& release) const;

private:
    Updater(Config c, PublicKey k, Fetch f, Download d, IsNewer n, platform::system::Bundles& b)
        : config_(std::move(c)), key_(k), fetch_(std::move(f)), download_(std::move(d)), newer_(std::move(n)),
          bundles_(&b) {}
    std::expected<void, std::string> install(int archive_fd, const std::string& version) const;

    Config config_;
    PublicKey key_;
    Fetch fetch_;
    Download download_;
    IsNewer newer_;
    platform::system::Bundles* bundles_;
};

}  // namespace platform::shell::updater
