#include "platform/base/bounded_json.h"
#include "platform/shell/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

namespace platform::shell::updater {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<std::string> base64(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::uint64_t le64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::string hex_id(std::uint64_t id) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(id));
    return buf;
}

bool ed25519_ok(const unsigned char* sig, std::string_view msg, const PublicKey& key) {
    return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                       key.key.data()) == 0;
}

struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
    archive* a = archive_write_disk_new();
    ~ArchiveWriter() { archive_write_free(a); }
};

bool safe_name(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    fs::path p(name);
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium did not start"));
    auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment: "))
        return std::unexpected(std::string("not a minisign public key"));
    auto raw = base64(lines[1]);
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return std::unexpected(std::string("not a minisign Ed25519 public key"));
    PublicKey k;
    k.id = le64(raw->data() + 2);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

namespace {
// A minisign signature text, read and matched to the key.
struct Signature {
    bool prehashed = false;  // "ED": over the BLAKE2b-512 of the data
    std::string sig;         // the 64 signature bytes
    std::string trusted;
    std::string global;      // the trusted comment's signature
};

std::expected<Signature, std::string> read_signature(const PublicKey& key, std::string_view signature_text) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium did not start"));
    auto lines = lines_of(signature_text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(kTrustedPrefix))
        return std::unexpected(std::string("not a minisign signature"));
    auto sig = base64(lines[1]);
    if (!sig || sig->size() != 74) return std::unexpected(std::string("not a minisign signature"));
    const std::string alg = sig->substr(0, 2);
    if (alg != "ED" && alg != "Ed") return std::unexpected("unknown signature algorithm " + alg);
    const std::uint64_t id = le64(sig->data() + 2);
    if (id != key.id)
        return std::unexpected("signed by key " + hex_id(id) + ", not by the release key " + hex_id(key.id));
    auto global = base64(lines[3]);
    if (!global || global->size() != 64) return std::unexpected(std::string("the trusted comment has no signature"));
    return Signature{alg == "ED", sig->substr(10, 64), std::string(lines[2].substr(kTrustedPrefix.size())),
                     std::move(*global)};
}

// Checks the signature over `message` (the data, or its hash when
// prehashed) and the trusted comment's; gives the trusted comment.
std::expected<std::string, std::string> check_signature(const PublicKey& key, const Signature& s,
                                                        std::string_view message) {
    if (!ed25519_ok(reinterpret_cast<const unsigned char*>(s.sig.data()), message, key))
        return std::unexpected(std::string("the signature does not match the archive"));
    if (!ed25519_ok(reinterpret_cast<const unsigned char*>(s.global.data()), s.sig + s.trusted, key))
        return std::unexpected(std::string("the trusted comment's signature does not match"));
    return s.trusted;
}

// A read-only mapping of a file, unmapped when it goes.
struct Mapping {
    void* at = MAP_FAILED;
    size_t size = 0;
    ~Mapping() {
        if (at != MAP_FAILED) ::munmap(at, size);
    }
};
}  // namespace

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view signature_text) {
    auto s = read_signature(key, signature_text);
    if (!s) return std::unexpected(s.error());
    if (!s->prehashed) return check_signature(key, *s, data);
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return check_signature(key, *s, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

std::expected<std::string, std::string> verify_file(const PublicKey& key, int fd, std::string_view signature_text) {
    auto s = read_signature(key, signature_text);
    if (!s) return std::unexpected(s.error());
    const auto io_error = [](const char* what) { return std::unexpected(std::string(what) + ": " + std::strerror(errno)); };
    if (!s->prehashed) {
        // The legacy form signs the data itself: the file is mapped, not read into memory.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return io_error("could not read the archive");
        Mapping m;
        m.size = static_cast<size_t>(st.st_size);
        if (m.size == 0) return check_signature(key, *s, {});
        m.at = ::mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m.at == MAP_FAILED) return io_error("could not read the archive");
        return check_signature(key, *s, std::string_view(static_cast<const char*>(m.at), m.size));
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(1u << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error("could not read the archive");
        if (n == 0) break;
        crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
        at += n;
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return check_signature(key, *s, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

namespace {
std::expected<void, std::string> unpack(ArchiveReader& in, const fs::path& dest);
}

std::expected<void, std::string> unpack_tar_gz(std::string_view bytes, const fs::path& dest) {
    std::error_code ec;
    if (!fs::create_directory(dest, ec)) return std::unexpected("could not make " + dest.string() + ": " + ec.message());
    ArchiveReader in;
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected(std::string("not a tar.gz archive: ") + archive_error_string(in.a));
    return unpack(in, dest);
}

std::expected<void, std::string> unpack_tar_gz_file(int fd, const fs::path& dest) {
    std::error_code ec;
    if (!fs::create_directory(dest, ec)) return std::unexpected("could not make " + dest.string() + ": " + ec.message());
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(std::string("could not read the archive: ") + std::strerror(errno));
    ArchiveReader in;
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    if (archive_read_open_fd(in.a, fd, 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(std::string("not a tar.gz archive: ") + archive_error_string(in.a));
    return unpack(in, dest);
}

namespace {
std::expected<void, std::string> unpack(ArchiveReader& in, const fs::path& dest) {
    ArchiveWriter out;
    // Names are joined to `dest` here, so the library's own checks cannot
    // tell an absolute name or a link in the way; safe_name and `links` do.
    archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    std::set<std::string> links;  // the archive's symbolic links so far
    archive_entry* e = nullptr;
    for (;;) {
        int r = archive_read_next_header(in.a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return std::unexpected(std::string("broken archive: ") + archive_error_string(in.a));
        const char* name = archive_entry_pathname(e);
        const std::string n = name ? name : "";
        const auto type = archive_entry_filetype(e);
        if (!safe_name(n)) return std::unexpected("unsafe name in the archive: " + n);
        if ((type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) || archive_entry_hardlink(e))
            return std::unexpected("unsupported entry in the archive: " + n);
        // Nothing is written through (or over) a link the archive made.
        fs::path prefix;
        for (const auto& part : fs::path(n).lexically_normal()) {
            if (part.empty() || part == ".") continue;
            prefix /= part;
            if (links.contains(prefix.string())) return std::unexpected("entry written through a link: " + n);
        }
        if (type == AE_IFLNK) links.insert(prefix.string());
        const std::string target = (dest / n).string();
        archive_entry_set_pathname(e, target.c_str());
        if (archive_write_header(out.a, e) != ARCHIVE_OK)
            return std::unexpected("could not write " + n + ": " + archive_error_string(out.a));
        const void* buf;
        size_t size;
        la_int64_t off;
        while ((r = archive_read_data_block(in.a, &buf, &size, &off)) == ARCHIVE_OK)
            if (archive_write_data_block(out.a, buf, size, off) != ARCHIVE_OK)
                return std::unexpected("could not write " + n + ": " + archive_error_string(out.a));
        if (r != ARCHIVE_EOF) return std::unexpected(std::string("broken archive: ") + archive_error_string(in.a));
        if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
            return std::unexpected("could not write " + n + ": " + archive_error_string(out.a));
    }
    return {};
}
}  // namespace

std::expected<Updater, std::string> Updater::build(Config config, Fetch fetch, Download download, IsNewer newer,
                                                   platform::system::Bundles& bundles) {
    if (config.endpoints.empty()) return std::unexpected(std::string("no update endpoint configured"));
    if (!fetch || !download || !newer) return std::unexpected(std::string("no transport"));
    auto text = base64(config.pubkey);
    if (!text) return std::unexpected(std::string("the update public key is not base64"));
    auto key = read_public_key(*text);
    if (!key) return std::unexpected("the update public key: " + key.error());
    return Updater(std::move(config), *key, std::move(fetch), std::move(download), std::move(newer), bundles);
}

std::expected<std::optional<Release>, CheckError> Updater::check() const {
    std::string last;
    for (const auto& url : config_.endpoints) {
        auto body = fetch_(url, config_.timeout);
        if (!body) {
            last = body.error();
            continue;
        }
        const auto j = platform::parse_json_or_discarded(*body);
        auto str = [&j](const char* k) -> const nlohmann::json* {
            auto it = j.find(k);
            return it != j.end() && it->is_string() ? &*it : nullptr;
        };
        if (!j.is_object() || !str("version"))
            return std::unexpected(CheckError{false, "the release manifest could not be read"});
        Release r;
        r.version = str("version")->get<std::string>();
        if (auto n = str("notes")) r.notes = n->get<std::string>();
        if (!newer_(r.version, config_.running_version)) return std::optional<Release>();
        auto ps = j.find("platforms");
        if (ps == j.end() || !ps->is_object() || !ps->contains(config_.platform))
            return std::unexpected(CheckError{true, "the release manifest has no build for " + config_.platform});
        const auto& p = (*ps)[config_.platform];
        if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
            !p["signature"].is_string())
            return std::unexpected(CheckError{false, "the release manifest's " + config_.platform + " entry is incomplete"});
        r.url = p["url"].get<std::string>();
        r.signature = p["signature"].get<std::string>();
        return std::optional<Release>(std::move(r));
    }
    return std::unexpected(CheckError{false, last});
}

namespace {
// The private file beside the install folder the archive is written into;
// gone once the install is over, whatever its outcome.
struct PackageFile {
    fs::path path;
    int fd = -1;
    ~PackageFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};
}  // namespace

std::expected<void, InstallError> Updater::download_and_install(const Release& release) const {
    using Step = InstallError::Step;
    const auto fail = [](Step step, std::string text) { return std::unexpected(InstallError{step, std::move(text)}); };
    const fs::path dir = config_.install_folder;
    PackageFile package;
    package.path = dir.parent_path() / ("." + dir.filename().string() + ".pakke-" + std::to_string(bundles_->pid()));
    ::unlink(package.path.c_str());  // an earlier run's with this pid
    package.fd = ::open(package.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (package.fd < 0) {
        const std::string why = "could not make " + package.path.string() + ": " + std::strerror(errno);
        package.path.clear();  // not this run's to remove
        return fail(Step::download, why);
    }
    if (auto got = download_(release.url, config_.timeout, package.fd); !got)
        return fail(Step::download, "download failed: " + got.error());
    auto trusted = verify_file(key_, package.fd, release.signature);
    if (!trusted) return fail(Step::signature, trusted.error());
    const std::string wanted = config_.product + " " + release.version + " " + config_.platform;
    if (*trusted != wanted)
        return fail(Step::signature, "the signature is for \"" + *trusted + "\", not \"" + wanted + "\"");
    if (!newer_(release.version, config_.running_version))
        return fail(Step::signature, release.version + " is not newer than " + config_.running_version);
    if (auto r = install(package.fd, release.version); !r) return fail(Step::install, r.error());
    return {};
}

std::expected<void, std::string> Updater::install(int archive_fd, const std::string& version) const {
    auto& b = *bundles_;
    const fs::path dir = config_.install_folder;
    const fs::path parent = dir.parent_path();
    const std::string name = dir.filename().string();
    const std::string pid = std::to_string(b.pid());
    const fs::path staging = parent / ("." + name + ".ny-" + pid);
    const fs::path old = parent / ("." + name + ".gammel-" + pid);
    (void)b.remove_all(staging);
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        (void)b.remove_all(staging);
        return std::unexpected(std::move(why));
    };
    if (auto r = unpack_tar_gz_file(archive_fd, staging); !r) return fail(r.error());
    // The archive holds one folder: the new install folder.
    std::optional<fs::path> top;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(staging, ec)) {
        if (top || !e.is_directory()) return fail("the archive does not hold one install folder");
        top = e.path();
    }
    if (!top) return fail("the archive is empty");
    if (b.version_of(*top) != version || !fs::is_regular_file(*top / "bin" / "vokra", ec))
        return fail("the archive is not the install folder of " + version);
    if (auto r = b.rename(dir, old); !r) return fail("could not set the running copy aside: " + r.error().message());
    if (auto r = b.rename(*top, dir); !r) {
        (void)b.rename(old, dir);
        return fail("could not put the new copy in place: " + r.error().message());
    }
    (void)b.remove_all(old);
    (void)b.remove_all(staging);
    return {};
}

}  // namespace platform::shell::updater
