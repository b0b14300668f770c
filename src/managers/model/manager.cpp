/*
 * Keeps the table of speech models in step with the disk. Records come from fixed lists and the
 * catalogue, then from scans of the models folder and the Hugging Face cache. create() builds the
 * table, copies the bundled model, refreshes the flags and settles the selection, in that order;
 * rescan() repeats the scans on a copy and merges in what is new. Lookups hand out copies passed
 * through offered(), so the stored flags stay as sort keys. models_mu_ guards the table and
 * tokens_mu_ the tokens of running downloads; refresh_download_status() holds both. Deletion
 * removes files first and then brings the table into line.
 */
#include "managers/model/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <compare>
#include <fstream>
#include <set>

#include "managers/model/download/download.h"
#include "managers/model/gguf_metadata.h"
#include "managers/model/pin.h"
#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "utils/text.h"

namespace managers::model {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "orvik_app_lib::managers::model";

// stat() follows links, so a dangling link counts as absent, and so does a path that can't be
// examined for another reason.
bool exists_followed(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}
// Snapshot entries in the hub cache may be links to blobs; following them accepts a link whose
// target is a real file and turns down a dangling one.
bool is_regular_followed(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir_followed(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// The size of the link's target, not of the link itself, which would be a few bytes. None when
// stat() fails.
std::optional<std::uint64_t> size_followed(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}
// Shared by the two discoveries for files the catalogue doesn't list, where the file's own
// metadata is the one source for these fields.
void apply_capabilities(ModelInfo& m, const MetadataCapabilities& caps) {
    m.supported_languages = caps.supported_languages;
    m.supports_language_selection = caps.supports_language_selection;
    m.supports_translation = caps.supports_translation;
    m.supports_streaming = caps.supports_streaming;
    m.supports_language_detection = caps.supports_language_detection;
}

// Appends to the whole name, so "ggml-small.bin" gives "ggml-small.bin.partial"; replacing the
// extension would lose ".bin" and let two models share one partial name.
fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

std::string error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// One snapshot folder with its sort keys. Rank 0 is the wanted revision or the commit its ref
// names, 1 the commit of "main", 2 whatever else is there; root is the index into the list of
// cache roots, where a lower one is preferred.
struct RankedDir {
    fs::path path;
    int rank;
    std::size_t root;
};

// Collects the snapshot folders of a repository over all roots, best match first. With revision
// "main", refs/main holding "abc" and folders "abc" and "def" on disk, "abc" gets rank 0 and "def"
// rank 2; "snapshots/main" is also tried and dropped because it is no folder.
std::vector<RankedDir> ranked_snapshot_dirs(const std::vector<fs::path>& roots, std::string_view repo_id,
                                            std::string_view revision) {
    std::vector<RankedDir> kept;
    for (std::size_t r = 0; r < roots.size(); ++r) {
        const fs::path repo = roots[r] / hub_repo_folder(repo_id);
        const fs::path snapshots = repo / "snapshots";
        const std::string rev(revision);
        // A revision without a ref file is taken as the folder name itself, which is the case for
        // a commit hash.
        const std::string resolved = read_ref(repo, revision).value_or(rev);
        const std::optional<std::string> main_commit = read_ref(repo, "main");
        // The named folders are put in before the listing, so they are tried even where the
        // snapshots folder can't be listed. The listing may bring the same paths again; the
        // duplicates go after the sort.
        std::vector<fs::path> candidates = {snapshots / resolved, snapshots / rev};
        if (main_commit) candidates.push_back(snapshots / *main_commit);
        std::error_code ec;
        fs::directory_iterator it(snapshots, ec);
        if (ec) {
            // A repository that isn't in this root is the ordinary case and gives no warning.
            if (ec != std::errc::no_such_file_or_directory)
                platform::log::warn(kTarget, "Couldn't list HF snapshots at {}: {}", snapshots.string(), error_text(ec));
        } else {
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                candidates.push_back(it->path());
            }
        }
        for (const auto& c : candidates) {
            if (!is_dir_followed(c)) continue;
            const std::string name = c.filename().string();
            const int rank = (name == rev || name == resolved) ? 0 : (main_commit && name == *main_commit) ? 1 : 2;
            kept.push_back({c, rank, r});
        }
    }
    // Rank comes before root: the right revision in the second root beats another revision in the
    // first. The path as last key makes the order independent of the directory listing.
    std::stable_sort(kept.begin(), kept.end(), [](const RankedDir& a, const RankedDir& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.root != b.root) return a.root < b.root;
        return a.path < b.path;
    });
    // unique() drops neighbours only, so it relies on the sort above. The comparison covers the
    // same three keys, which puts equal entries side by side.
    kept.erase(std::unique(kept.begin(), kept.end(),
                           [](const RankedDir& a, const RankedDir& b) {
                               return a.rank == b.rank && a.root == b.root && a.path == b.path;
                           }),
               kept.end());
    return kept;
}

// The entries named filename in the ranked snapshots, with their rank. delete_model() needs the
// rank to tell the record's own revision from the others.
std::vector<std::pair<fs::path, int>> ranked_candidates(const std::vector<fs::path>& roots, std::string_view repo_id,
                                                        std::string_view revision, std::string_view filename) {
    std::vector<std::pair<fs::path, int>> out;
    for (const auto& d : ranked_snapshot_dirs(roots, repo_id, revision)) {
        const fs::path p = d.path / std::string(filename);
        std::error_code ec;
        // The entry itself is examined, not its target, so a dangling link is kept in the list.
        // Deletion must be able to find such a link; find_in_hub_cache() filters it out for
        // reading.
        const auto st = fs::symlink_status(p, ec);
        if (ec) continue;
        if (fs::is_regular_file(st) || fs::is_symlink(st)) out.emplace_back(p, d.rank);
    }
    return out;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Each built-in Whisper record gets a copy of the list.
const std::vector<std::string>& whisper_languages() {
    static const std::vector<std::string> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return codes;
}

// Makes a record from a catalogue entry and one of its files. Without a file, the id is the
// entry's default_id, the filename is empty and the size 0. The caller supplies the download
// state; nothing is looked up on disk here.
ModelInfo model_info_from_catalog(const catalog::CatalogEntry& entry, const catalog::CatalogFileRef* file,
                                  const DownloadState& state) {
    const catalog::CatalogFileRef* def = entry.default_file();
    // No file given, an entry without files, or the entry's default file all count as the default.
    // Any other file is a variant: it shows its quant in brackets after the name and is never
    // recommended.
    const bool is_default = !file || entry.files.empty() || (def && file->filename == def->filename);
    ModelInfo m;
    m.id = file ? entry.repo_id() + "/" + file->filename : entry.default_id;
    m.name = is_default || !file ? entry.name : entry.name + " (" + file->quant + ")";
    m.description = entry.description;
    m.filename = file ? file->filename : std::string();
    m.source = entry.source;
    m.size_mb = file ? size_in_mb(file->size) : 0;
    m.supported_languages = normalize_language_list(entry.languages);
    // Counted on the normalized list: with a single language there is nothing to choose from.
    m.supports_language_selection = m.supported_languages.size() > 1;
    m.supports_translation = entry.translate;
    m.supports_streaming = entry.streaming;
    m.supports_language_detection = entry.language_detection;
    m.accuracy_score = entry.accuracy_score;
    m.speed_score = entry.speed_score;
    m.is_recommended = entry.recommended && is_default;
    m.is_custom = false;
    m.partial_size = state.partial_size;
    m.is_downloaded = state.is_downloaded;
    m.is_downloading = state.is_downloading;
    return m;
}

// "org/name" becomes "models--org--name", the folder name the hub cache uses for a model
// repository.
std::string hub_repo_folder(std::string_view repo_id) {
    std::string out = "models--";
    for (char c : repo_id) {
        if (c == '/') {
            out += "--";
        } else {
            out += c;
        }
    }
    return out;
}

// Reads the commit stored in refs/<name>. The text is trimmed because the result is used as a
// folder name, and a trailing newline would make it match nothing. None when the file can't be
// opened or read; the callers then go on without a ref.
std::optional<std::string> read_ref(const fs::path& repo_dir, std::string_view name) {
    std::ifstream in(repo_dir / "refs" / std::string(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return std::string(utils::trim(text));
}

// The ranked folders without their ranks, best first. The cache discovery relies on that order to
// settle which snapshot a file name is taken from.
std::vector<fs::path> hub_snapshot_dirs(const std::vector<fs::path>& roots, std::string_view repo_id,
                                        std::string_view revision) {
    std::vector<fs::path> out;
    for (auto& d : ranked_snapshot_dirs(roots, repo_id, revision)) out.push_back(std::move(d.path));
    return out;
}

// Best match first, and still with dangling links among them, so a caller that wants to open the
// file must check the target.
std::vector<fs::path> hub_cache_candidates(const std::vector<fs::path>& roots, std::string_view repo_id,
                                           std::string_view revision, std::string_view filename) {
    std::vector<fs::path> out;
    for (auto& [p, rank] : ranked_candidates(roots, repo_id, revision, filename)) out.push_back(std::move(p));
    return out;
}

// One name found is enough, be it a file or a folder. An empty list of names gives false.
bool retired_files_present(const fs::path& models_dir, const std::vector<std::string_view>& names) {
    for (auto n : names)
        if (exists_followed(models_dir / std::string(n))) return true;
    return false;
}

// ---- construction and lookups ------------------------------------------------

ModelManager::ModelManager(ModelHost host, fs::path models_dir)
    : host_(std::move(host)), models_dir_(std::move(models_dir)) {
    // A catalogue given by the host replaces the built-in one for the whole manager. host_ is read
    // here, not the parameter, which has been moved from.
    entries_ = host_.catalogue ? catalog::entries_of(*host_.catalogue) : catalog::catalog_entries();
    // Ranks are keyed by default_id, so another quant of a curated entry has no rank and sorts
    // after the ranked records.
    for (const auto& e : entries_)
        if (e.curated_rank) ranks_[e.default_id] = *e.curated_rank;
}

const catalog::Catalog& ModelManager::catalogue() const {
    return host_.catalogue ? *host_.catalogue : catalog::catalog();
}

namespace {

// The built-in Whisper files, fetched from the product's model-file host by
// their names.
constexpr std::string_view kFileHostModels[] = {"small", "medium", "turbo", "large", "breeze-asr"};

}  // namespace

// Tells the built-in Whisper records apart from other URL records. For these ids the address
// follows the host's current setting and the checksum may come from a pin.
bool from_file_host(std::string_view id) {
    return std::find(std::begin(kFileHostModels), std::end(kFileHostModels), id) != std::end(kFileHostModels);
}

// Turns a stored record into the one shown to callers. It works on its own copy, so nothing set
// here gets back into models_.
ModelInfo ModelManager::offered(ModelInfo m, std::string_view recommended) const {
    // The curated and product flags order the list; the user is shown one
    // recommendation, the model the automatic choice would take here.
    m.is_recommended = m.id == recommended;
    if (!from_file_host(m.id)) return m;
    if (auto* u = std::get_if<UrlSource>(&m.source)) {
        // The address is built anew at each call and replaces the one stored at creation, so a
        // changed host setting takes effect without rebuilding the table. With no host set the
        // address is empty, which download_refusal() reports as NoFileHost.
        const std::string base = host_.model_file_base();
        u->url = base.empty() ? std::string() : base + "/" + m.filename;
        // A checksum already in the record wins. Failing that, the pin stored for the file in the
        // models folder supplies one, and without a pin the checksum stays unset.
        if (!u->sha256)
            if (auto pin = read_file_pin(models_dir_ / m.filename)) u->sha256 = pin->sha256;
    }
    return m;
}

// The reason a download can't start because of the file host, or none. None also covers an unknown
// id, a model already on disk and a model from elsewhere, so it is not proof that the model
// exists.
std::optional<DownloadError> ModelManager::download_refusal(std::string_view id) const {
    auto m = get_model_info(id);
    if (!m) return std::nullopt;
    const auto* u = std::get_if<UrlSource>(&m->source);
    if (!u || m->is_downloaded || !from_file_host(id)) return std::nullopt;
    const std::string base = host_.model_file_base();
    // The empty address is tested before the faulty one, so the user hears that no host is set and
    // not that the host was refused.
    if (base.empty())
        return DownloadError{user_errors::DownloadFailure::NoFileHost, "no model file host is set for " + std::string(id)};
    if (file_host_fault(base))
        return DownloadError{user_errors::DownloadFailure::FileHostRefused,
                             "the model file host \"" + base + "\" cannot be used for " + std::string(id)};
    return std::nullopt;
}

// Builds the first table from three sources: the Whisper list, the product models, the catalogue.
// An id already in the table is skipped, so the earlier source wins. The download flags are filled
// in later by refresh_download_status().
ModelTable ModelManager::built_in_records() const {
    // One row of the fixed list. Sizes here are already in megabytes, while the product models
    // below give bytes and go through size_in_mb().
    struct Whisper {
        const char* id;
        const char* name;
        const char* description;
        const char* filename;
        std::uint64_t size_mb;
        float accuracy, speed;
        bool translation;
    };
    static const Whisper whisper[] = {
        {"small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", 465, 0.6f, 0.85f, true},
        {"medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin", 469, 0.75f, 0.6f, true},
        {"turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin", 1549, 0.8f, 0.4f, false},
        {"large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", 1031, 0.85f, 0.3f, true},
        {"breeze-asr", "Breeze ASR", "Optimized for Taiwanese Mandarin. Code-switching support.", "breeze-asr-q5_k.bin",
         1030, 0.85f, 0.35f, false},
    };
    ModelTable table;
    for (const auto& w : whisper) {
        ModelInfo m;
        m.id = w.id;
        m.name = w.name;
        m.description = w.description;
        m.filename = w.filename;
        // The host may supply no checksum function, or an empty text for an id. Both become "no
        // checksum", so an empty string is never compared with a file's hash; offered() may then
        // fill in a pin.
        std::string sha = host_.addresses.whisper_sha256 ? host_.addresses.whisper_sha256(w.id) : std::string();
        m.source = UrlSource{host_.addresses.model_file_base + "/" + w.filename,
                             sha.empty() ? std::nullopt : std::optional<std::string>(sha)};
        m.size_mb = w.size_mb;
        m.accuracy_score = w.accuracy;
        m.speed_score = w.speed;
        m.supports_translation = w.translation;
        m.supported_languages = whisper_languages();
        m.supports_language_selection = true;
        m.supports_language_detection = true;
        table.emplace(m.id, std::move(m));
    }
    // The host's list, when it has one, takes the place of the built-in product list and isn't
    // added to it. auto_select_model() makes the same choice, so both see the same models.
    for (const auto& p : host_.product_models ? *host_.product_models : sorvi::models::product_models()) {
        if (table.contains(p.id)) continue;
        ModelInfo m;
        m.id = p.id;
        m.name = p.name;
        m.description = p.description;
        m.filename = p.filename;
        m.source = UrlSource{host_.addresses.hub_base + "/" + p.repo + "/resolve/" + p.revision + "/" +
                                 std::string(sorvi::models::kHubFileName),
                             p.sha256};
        m.size_mb = size_in_mb(p.bytes);
        m.accuracy_score = p.accuracy;
        m.speed_score = p.speed;
        m.supported_languages = {"no", "nn", "en"};
        m.supports_language_selection = true;
        // The two ids are the two possible answers of machine_default(). Both carry the stored
        // flag, which lifts them in the sort; offered() later leaves the flag on the one that
        // suits this machine.
        m.is_recommended = p.id == "nb-whisper-small-q5_0" || p.id == "nb-whisper-medium-verbatim-q5_0";
        table.emplace(m.id, std::move(m));
    }
    std::size_t seeded = 0;
    // Adds the default file of each entry, downloaded or not. Other quants get a record when a
    // discovery finds their file.
    for (const auto& e : entries_) {
        if (table.contains(e.default_id)) continue;
        table.emplace(e.default_id, model_info_from_catalog(e, e.default_file(), {}));
        ++seeded;
    }
    platform::log::info(kTarget, "Seeded {} catalog model(s) into the registry", seeded);
    return table;
}

// Builds a ready manager or gives the reason it can't: no data folder, or a models folder that
// can't be made. The models folder is created on first use.
std::expected<std::shared_ptr<ModelManager>, std::string> ModelManager::create(ModelHost host) {
    if (!host.app_data_dir) return std::unexpected(std::string("no application data folder"));
    auto data = host.app_data_dir();
    if (!data) return std::unexpected(data.error());
    const fs::path models_dir = *data / "models";
    std::error_code ec;
    if (!fs::exists(models_dir, ec)) {
        fs::create_directories(models_dir, ec);
        if (ec) return std::unexpected(error_text(ec));
    }
    std::shared_ptr<ModelManager> m(new ModelManager(std::move(host), models_dir));
    // The known records come first because both discoveries skip what the table already holds; the
    // other way round, a known file could be entered as a custom model.
    ModelTable table = m->built_in_records();
    // An unreadable folder costs the custom models, not the start: the rest of the table is still
    // usable.
    if (auto ok = m->discover_custom_models(models_dir, table); !ok)
        platform::log::warn(kTarget, "Failed to discover custom models: {}", ok.error());
    m->discover_hub_cache_models(table);
    // No lock is needed yet, as the manager hasn't been handed to anyone.
    m->models_ = std::move(table);
    // The copy comes before the refresh, so that the migrated file is counted as downloaded, and
    // the selection comes last because it reads those flags.
    m->migrate_bundled_model();
    m->refresh_download_status();
    m->auto_select_model();
    return m;
}

// Copies the small Whisper model shipped with the application into the models folder. Nothing
// happens when the host has no resources, the resource is missing, or the target already exists. A
// failure is logged and the start goes on.
void ModelManager::migrate_bundled_model() {
    constexpr std::string_view name = "ggml-small.bin";
    if (!host_.resolve_resource) return;
    auto source = host_.resolve_resource("resources/models/" + std::string(name));
    if (!source || !exists_followed(*source) || exists_followed(models_dir_ / name)) return;
    platform::log::info(kTarget, "Migrating bundled model {} to user directory", name);
    // Copied under a ".partial" name and synced before the rename, so a crash
    // never leaves a short file under the model's own name.
    const fs::path target = models_dir_ / name;
    const fs::path partial = with_suffix(target, ".partial");
    auto& files = host_.file_layer();
    // Ends a failed copy: logs the reason and removes the partial file. The error of the removal
    // is ignored, since the file may never have been made.
    auto fail = [&](const std::string& why) {
        platform::log::warn(kTarget, "Failed to migrate bundled model {}: {}", name, why);
        std::error_code ec;
        fs::remove(partial, ec);
    };
    std::ifstream in(*source, std::ios::binary);
    int fd = -1;
    // O_TRUNC empties a partial file left by an interrupted copy, so old bytes can't remain after
    // the end of the new ones.
    if (int e = files.open_file(partial, O_WRONLY | O_CREAT | O_TRUNC, 0666, &fd))
        return fail(download::io_error_text(e));
    std::vector<char> buf(1 << 20);
    int err = 0;
    // The last read is usually short and sets the stream's end flag, but its bytes still have to
    // be written, so the write uses gcount() and not the buffer size. A file of 2.5 MiB goes in
    // pieces of 1, 1 and 0.5 MiB.
    while (in && !err) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        err = platform::write_all(files, fd, std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end also leaves the stream in a failed state; bad() singles out a real read
    // error, which must not pass for a complete copy.
    if (!err && in.bad()) err = EIO;
    if (!err) err = files.fsync(fd);
    // Closed whatever happened before, so the descriptor doesn't leak. An error on close counts
    // only when there was none earlier, which keeps the first cause in the log.
    const int close_err = files.close(fd);
    if (!err) err = close_err;
    if (!err) err = files.rename(partial, target);
    // The rename is recorded in the folder, so the folder is synced too; syncing the file alone
    // doesn't make its new name durable.
    if (!err) err = files.fsync_dir(models_dir_);
    if (err) return fail(download::io_error_text(err));
    platform::log::info(kTarget, "Successfully migrated {}", name);
}

// Returns a copy, so the caller can use it without the lock, but it may be out of date by then.
// The machine is examined before the lock is taken, which keeps that work out of the locked
// section.
std::optional<ModelInfo> ModelManager::get_model_info(std::string_view id) const {
    const std::string recommended = machine_default();
    std::lock_guard lk(models_mu_);
    auto it = models_.find(id);
    if (it == models_.end()) return std::nullopt;
    return offered(it->second, recommended);
}

// The order of the model list: curated rank, stored recommendation, accuracy, speed, then name. Of
// "large" and "breeze-asr", if both are unranked, accuracy is equal at 0.85 and speed decides:
// 0.35 beats 0.3, so "breeze-asr" comes first.
bool ModelManager::compare_models(const ModelInfo& a, const ModelInfo& b) const {
    auto rank = [&](const ModelInfo& m) -> std::uint64_t {
        auto it = ranks_.find(m.id);
        // A record without a rank gets the largest value and so sorts behind the ranked ones.
        return it == ranks_.end() ? UINT64_MAX : it->second;
    };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a.is_recommended != b.is_recommended) return a.is_recommended;
    // strong_order() gives floats a total order, NaN included; a plain "<" would not, and the sort
    // needs a consistent comparison.
    if (auto c = std::strong_order(a.accuracy_score, b.accuracy_score); c != 0) return c > 0;
    if (auto c = std::strong_order(a.speed_score, b.speed_score); c != 0) return c > 0;
    return a.name < b.name;
}

// The records are copied under the lock and then sorted and completed outside it, so a slow pin
// read doesn't hold up other users of the table.
std::vector<ModelInfo> ModelManager::get_available_models() const {
    const std::string recommended = machine_default();
    std::vector<ModelInfo> out;
    {
        std::lock_guard lk(models_mu_);
        for (const auto& [id, m] : models_) out.push_back(m);
    }
    // Sorted by the stored flags, then offered with the one recommendation.
    std::stable_sort(out.begin(), out.end(), [this](const ModelInfo& a, const ModelInfo& b) { return compare_models(a, b); });
    for (auto& m : out) m = offered(std::move(m), recommended);
    return out;
}

// Runs change on the stored record, not on an offered copy, with models_mu_ held. The callback
// should be short, must not call back into methods that take that lock, and must leave the id
// alone, since the map's key wouldn't follow. False for an unknown id.
bool ModelManager::update_model(std::string_view id, const std::function<void(ModelInfo&)>& change) {
    std::lock_guard lk(models_mu_);
    auto it = models_.find(id);
    if (it == models_.end()) return false;
    change(it->second);
    return true;
}

// The cache folders to search, the preferred one first. A portable installation may have its own
// HF_HOME, so the cache the user had at launch is added as a second place to look.
std::vector<fs::path> ModelManager::hub_cache_roots() const {
    const auto& env = host_.environment();
    std::vector<fs::path> roots = {hf_home(env) / "hub"};
    if (host_.portable) {
        // Holds just the launch HF_HOME and HOME, so hf_home() works out the folder as it would
        // have been without the portable setting.
        platform::system::FakeEnvironment launch;
        if (host_.launch_hf_home) launch.set("HF_HOME", *host_.launch_hf_home);
        if (auto home = env.get("HOME")) launch.set("HOME", *home);
        fs::path second = hf_home(launch) / "hub";
        // The same folder must not be listed twice: its entries would carry different root
        // indexes, and the duplicate removal in ranked_snapshot_dirs() would keep both.
        if (second != roots.front()) roots.push_back(std::move(second));
    }
    return roots;
}

// The first candidate that leads to a real file. A dangling link of the right revision is passed
// over, and the search falls back to the commit of "main" and then to other snapshots, so the
// result may belong to another revision than the one asked for.
std::optional<fs::path> ModelManager::find_in_hub_cache(std::string_view repo_id, std::string_view revision,
                                                        std::string_view filename) const {
    for (auto& p : hub_cache_candidates(hub_cache_roots(), repo_id, revision, filename))
        if (is_regular_followed(p)) return p;
    return std::nullopt;
}

// The file to load for a model. The flags in the record are checked first, then the disk, since
// the file may have gone after the last refresh; in that case the record is corrected through
// mark_unavailable() before the error is returned.
std::expected<fs::path, std::string> ModelManager::get_model_path(std::string_view id) {
    auto record = get_model_info(id);
    const std::string sid(id);
    if (!record) return std::unexpected("Model not found: " + sid);
    if (!record->is_downloaded) return std::unexpected("Model not available: " + sid);
    if (record->is_downloading) return std::unexpected("Model is currently downloading: " + sid);
    const fs::path file = models_dir_ / record->filename;
    const fs::path partial = with_suffix(file, ".partial");
    if (const auto* hf = hugging_face(record->source)) {
        // The cache is preferred for a hub model, and the copy in the models folder is the
        // fallback.
        if (auto cached = find_in_hub_cache(hf->repo_id, hf->revision, record->filename)) return *cached;
        if (!exists_followed(file)) {
            mark_unavailable(id);
            return std::unexpected("Complete model file not found in HF cache or models dir: " + sid);
        }
        std::error_code ec;
        // A complete file is there, so a leftover partial of a hub model is just cleared away. For
        // the other sources below, a partial beside the file means the model is not ready and is
        // an error.
        fs::remove(partial, ec);
        return file;
    }
    if (!exists_followed(file)) {
        mark_unavailable(id);
        return std::unexpected("Complete model file not found: " + sid);
    }
    if (exists_followed(partial)) return std::unexpected("Model file is incomplete: " + sid);
    return file;
}

// Looks where get_model_path() looks: the cache first for a hub model, then the models folder. The
// test for an empty name matters, because joining an empty name gives the models folder itself,
// which exists.
bool ModelManager::is_downloaded_on_disk(const ModelInfo& m) const {
    if (const auto* hf = hugging_face(m.source))
        if (find_in_hub_cache(hf->repo_id, hf->revision, m.filename)) return true;
    return !m.filename.empty() && exists_followed(models_dir_ / m.filename);
}

// None when there is no partial file or the record has no filename; refresh_download_status()
// stores that as 0.
std::optional<std::uint64_t> ModelManager::partial_size_of(const ModelInfo& m) const {
    if (m.filename.empty()) return std::nullopt;
    return size_followed(with_suffix(models_dir_ / m.filename, ".partial"));
}

// True when the catalogue lists the file for this repository and it isn't the entry's default.
// Such a record exists because its file was found, so it goes when the file goes, while a default
// stays in the table as an offer. A repository or file the catalogue doesn't know gives false.
bool ModelManager::is_non_default_catalog_quant(std::string_view repo_id, std::string_view filename) const {
    for (const auto& e : entries_) {
        if (e.repo_id() != repo_id) continue;
        if (!e.file_named(filename)) continue;
        const auto* def = e.default_file();
        return !def || def->filename != filename;
    }
    return false;
}

// Brings the flags of the whole table into line with the disk and the running downloads, and drops
// discovered records whose file has gone. Takes both locks, so it must be called with neither
// held.
void ModelManager::refresh_download_status() {
    // The tokens are held throughout: a download that ends between reading
    // them and writing the flags would be marked running again for good.
    std::scoped_lock lk(tokens_mu_, models_mu_);
    std::set<std::string, std::less<>> running;
    for (const auto& [id, t] : download_tokens_) running.insert(id);
    // Collected first and erased after the loop, because erasing inside a range loop would
    // invalidate the iterator it stands on.
    std::vector<std::string> vanished;
    for (auto& [id, m] : models_) {
        m.is_downloaded = is_downloaded_on_disk(m);
        // A record is downloading exactly while its download holds a token.
        m.is_downloading = running.contains(id);
        m.partial_size = partial_size_of(m).value_or(0);
        // A running download keeps its record even with no finished file yet; otherwise fetching
        // an extra quant would remove its own entry.
        if (m.is_downloaded || running.contains(id)) continue;
        const auto* hf = hugging_face(m.source);
        if (m.is_custom || (hf && is_non_default_catalog_quant(hf->repo_id, m.filename))) vanished.push_back(id);
    }
    for (const auto& id : vanished) models_.erase(id);
}

// The same rule as in refresh_download_status(), for one record whose file was found missing: a
// custom model or extra quant is erased, another record stays and loses its downloaded flag.
void ModelManager::mark_unavailable(std::string_view id) {
    std::string line;
    {
        std::lock_guard lk(models_mu_);
        auto it = models_.find(id);
        if (it == models_.end()) return;
        const auto* hf = hugging_face(it->second.source);
        if (it->second.is_custom || (hf && is_non_default_catalog_quant(hf->repo_id, it->second.filename))) {
            models_.erase(it);
            line = "Removing vanished discovered model '" + std::string(id) + "'";
        } else {
            it->second.is_downloaded = false;
            line = "Marking model '" + std::string(id) + "' as unavailable on disk";
        }
    }
    // The lock is released by now, so neither the log nor whatever the event sets off runs under
    // models_mu_.
    platform::log::info(kTarget, "{}", line);
    host_.emit_event("models-updated", nullptr);
}

// ---- discovery ------------------------------------------------------------------

std::expected<void, std::string> ModelManager::discover_custom_models(const fs::path& dir, ModelTable& table) const {
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec) return {};
    // File names, not ids: a known model's file differs from its id ("small" is stored as
    // "ggml-small.bin"), so ids alone wouldn't recognize it.
    std::set<std::string, std::less<>> filenames;
    for (const auto& [id, m] : table) filenames.insert(m.filename);
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            platform::log::warn(kTarget, "Failed to read directory entry: {}", error_text(ec));
            break;
        }
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        // Hidden files are skipped, and names that aren't valid UTF-8 too, since the name becomes
        // part of the id and of texts. Partial downloads drop out below because they end in
        // ".partial".
        if (!utils::is_valid_utf8(name) || name.starts_with('.')) continue;
        const bool bin = name.ends_with(".bin"), gguf = name.ends_with(".gguf");
        if ((!bin && !gguf) || !is_regular_followed(path) || filenames.contains(name)) continue;

        const catalog::CatalogEntry* owner = nullptr;
        const catalog::CatalogFileRef* file = nullptr;
        // A plain file carries no repository, so the first catalogue entry that lists its name is
        // taken as its owner. file_named() gives null on a miss, which lets the search go on.
        for (const auto& e : entries_)
            if ((file = e.file_named(name))) {
                owner = &e;
                break;
            }
        if (owner) {
            ModelInfo m = model_info_from_catalog(*owner, file, {0, true, false});
            if (table.contains(m.id)) continue;
            platform::log::info(kTarget, "Discovered catalog quant in models dir: {} ({})", m.id, name);
            table.emplace(m.id, std::move(m));
            continue;
        }
        // The id is the name without its ending, 4 characters for ".bin" and 5 for ".gguf":
        // "my-model.gguf" becomes "my-model". An id that is taken is skipped, so a file called
        // "small.bin" can't replace the built-in "small".
        const std::string id = name.substr(0, name.size() - (bin ? 4 : 5));
        if (table.contains(id)) continue;
        std::uint64_t size = 0;
        if (auto s = size_followed(path)) {
            size = *s;
        } else {
            platform::log::warn(kTarget, "Failed to get metadata for {}: {}", name, download::io_error_text(errno));
        }
        // Only GGUF files are read for metadata. A .bin file gets the defaults, and its display
        // name is made from the file stem.
        const GgufMetadata meta = gguf ? read_gguf_metadata(path) : GgufMetadata{};
        const auto caps = capabilities_from_metadata(meta);
        ModelInfo m;
        m.id = id;
        m.name = display_name_from_metadata(meta).value_or(display_name_from_file_stem(id));
        m.description = "Not officially supported";
        m.filename = name;
        m.source = LocalSource{};
        m.size_mb = size_in_mb(size);
        m.is_downloaded = true;
        m.is_custom = true;
        apply_capabilities(m, caps);
        platform::log::info(kTarget, "Discovered custom model: {} ({}, {} MB, streaming: {})", id, name, m.size_mb,
                            m.supports_streaming);
        table.emplace(id, std::move(m));
    }
    return {};
}

// Adds GGUF files from the hub cache, where other programs may have put them. A root, repository
// or snapshot that can't be listed is skipped without an error, as the cache is an extra source.
void ModelManager::discover_hub_cache_models(ModelTable& table) const {
    for (const auto& root : hub_cache_roots()) {
        if (!is_dir_followed(root)) continue;
        // Collected again for each root, so files found in the first root are known when the
        // second is searched.
        std::set<std::pair<std::string, std::string>> known;
        for (const auto& [id, m] : table)
            if (const auto* hf = hugging_face(m.source)) known.emplace(hf->repo_id, m.filename);
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string folder = it->path().filename().string();
            if (!folder.starts_with("models--")) continue;
            // The reverse of hub_repo_folder(): the 8 characters of "models--" are cut off and
            // "--" turned back into "/", so "models--org--name" gives "org/name". Each replacement
            // removes one "--", so the loop ends.
            std::string repo_id = folder.substr(8);
            for (std::size_t p; (p = repo_id.find("--")) != std::string::npos;) repo_id.replace(p, 2, "/");
            // Snapshots come with the commit of "main" first. When several hold the same file
            // name, the first one gets the id and the later ones are skipped as duplicates.
            for (const auto& snap : hub_snapshot_dirs({root}, repo_id, "main")) {
                if (!utils::is_valid_utf8(snap.filename().string())) continue;
                std::error_code lec;
                fs::directory_iterator files(snap, lec);
                if (lec) continue;
                for (; files != fs::directory_iterator(); files.increment(lec)) {
                    if (lec) break;
                    const fs::path path = files->path();
                    const std::string name = path.filename().string();
                    if (!name.ends_with(".gguf") || !is_regular_followed(path)) continue;
                    if (known.contains({repo_id, name})) continue;
                    const std::string id = repo_id + "/" + name;
                    if (table.contains(id)) continue;
                    const catalog::CatalogEntry* owner = nullptr;
                    const catalog::CatalogFileRef* file = nullptr;
                    // Here the repository is known, so it must match as well as the file name,
                    // unlike in the models folder.
                    for (const auto& e : entries_)
                        if (e.repo_id() == repo_id && (file = e.file_named(name))) {
                            owner = &e;
                            break;
                        }
                    if (owner) {
                        ModelInfo m = model_info_from_catalog(*owner, file, {0, true, false});
                        platform::log::info(kTarget, "Discovered catalog quant in HF cache: {} ({})", m.id, repo_id);
                        table.emplace(m.id, std::move(m));
                        continue;
                    }
                    const GgufMetadata meta = read_gguf_metadata(path);
                    // The shared cache can hold GGUF files of quite other kinds of model, so a
                    // file with an unsupported architecture is left out. The models folder has no
                    // such test: a file there is listed whatever its architecture.
                    if (!meta.architecture_supported) continue;
                    const auto caps = capabilities_from_metadata(meta);
                    ModelInfo m;
                    m.id = id;
                    m.name = display_name_from_metadata(meta).value_or(name.substr(0, name.size() - 5));
                    m.description = "From Hugging Face cache: " + repo_id;
                    m.filename = name;
                    // The snapshot's folder name is kept as the revision, so a later lookup gives
                    // this very snapshot rank 0.
                    m.source = HuggingFaceSource{repo_id, snap.filename().string()};
                    m.size_mb = size_in_mb(size_followed(path).value_or(0));
                    m.is_downloaded = true;
                    apply_capabilities(m, caps);
                    platform::log::info(kTarget, "Discovered HF cache model: {} ({})", id, repo_id);
                    table.emplace(id, std::move(m));
                }
            }
        }
    }
}

// ---- automatic choice and rescan ---------------------------------------------------

std::string ModelManager::machine_default() const {
    const auto machine = host_.machine ? host_.machine() : sorvi::models::machine_info();
    return sorvi::models::qualifies_for_medium(machine) ? "nb-whisper-medium-verbatim-q5_0" : "nb-whisper-small-q5_0";
}

// Clears a selection whose model is gone and, once onboarding is complete, picks a new one: the
// machine's default if it is usable, else the first downloaded model in list order. Does nothing
// without settings.
void ModelManager::auto_select_model() {
    if (!host_.settings) return;
    const settings::AppSettings s = settings::get_settings(*host_.settings);
    std::string selected = s.selected_model;
    // Each write changes the selection only while it is still what was read,
    // through the settings lock, so another writer's change survives.
    auto store = [&](const std::string& from, const std::string& to) {
        (void)settings::update_settings_if(*host_.settings, [&](settings::AppSettings& cur) {
            if (cur.selected_model != from) return false;
            cur.selected_model = to;
            return true;
        });
    };
    if (!selected.empty()) {
        bool available = false;
        {
            std::lock_guard lk(models_mu_);
            auto it = models_.find(selected);
            available = it != models_.end() && it->second.is_downloaded;
        }
        // A retired model has no need of a record in the table: its selection is kept while any of
        // its files is still in the models folder.
        if (const auto* retired = find_retired(selected); retired && !available)
            available = retired_files_present(models_dir_, retired->names);
        if (!available) {
            platform::log::info(kTarget, "Selected model '{}' is not available on disk; clearing selection", selected);
            store(selected, "");
            selected.clear();
        }
    }
    // This comes after the clearing, so a stale selection is removed even before onboarding is
    // complete; choosing a new model waits.
    if (!s.onboarding_completed) {
        platform::log::debug(kTarget, "Skipping model auto-selection until onboarding is complete.");
        return;
    }
    if (!selected.empty()) return;
    const std::string def = machine_default();
    // The id in the default's marks field. Where there is one, that model must be downloaded as
    // well before the default counts as usable.
    std::optional<std::string> partner;
    for (const auto& p : host_.product_models ? *host_.product_models : sorvi::models::product_models())
        if (p.id == def) {
            partner = p.marks;
            break;
        }
    bool usable = false;
    {
        // The block ends before get_available_models() is called below, which takes the same lock
        // itself.
        std::lock_guard lk(models_mu_);
        auto downloaded = [&](const std::string& id) {
            auto it = models_.find(id);
            return it != models_.end() && it->second.is_downloaded;
        };
        usable = downloaded(def) && (!partner || downloaded(*partner));
    }
    if (usable) {
        platform::log::info(kTarget, "Auto-selecting the Vokra default for this Mac: {}", def);
        // Written only if the selection is still empty. If the user chose a model in the meantime,
        // that choice stays.
        store("", def);
        return;
    }
    // The list is already sorted by compare_models(), so the first downloaded model is the best
    // one available.
    for (const auto& m : get_available_models()) {
        if (!m.is_downloaded) continue;
        platform::log::info(kTarget, "Auto-selecting model: {} ({})", m.id, m.name);
        store("", m.id);
        platform::log::info(kTarget, "Successfully auto-selected model: {}", m.id);
        return;
    }
}

// Searches both places again and adds what is new. False means that another scan was running and
// nothing was done; failures inside the scan are logged and still give true.
bool ModelManager::rescan() {
    // exchange() sets the flag and tells its old value in one step, so two callers can't both see
    // it clear.
    if (rescan_in_progress_.exchange(true)) {
        platform::log::debug(kTarget, "Model rescan already in progress; skipping");
        return false;
    }
    // Clears the flag on any way out, an exception included; otherwise a single failure would
    // block later scans.
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{rescan_in_progress_};
    // The scan lists folders and reads file headers, which can be slow, so it works on a copy
    // while the real table stays open to others.
    ModelTable copy;
    {
        std::lock_guard lk(models_mu_);
        copy = models_;
    }
    if (auto ok = discover_custom_models(models_dir_, copy); !ok)
        platform::log::warn(kTarget, "Rescan: failed to discover custom models: {}", ok.error());
    discover_hub_cache_models(copy);
    std::size_t added = 0;
    {
        std::lock_guard lk(models_mu_);
        // emplace() leaves an existing record as it is, so flags changed during the scan aren't
        // overwritten by the older copy. Just the records that are new to the table are counted.
        for (auto& [id, m] : copy)
            if (models_.emplace(id, std::move(m)).second) ++added;
    }
    // The refresh corrects the merged records, including one whose file was deleted during the
    // scan, and must run before the selection, which reads the flags.
    refresh_download_status();
    auto_select_model();
    if (added > 0) platform::log::info(kTarget, "Model rescan discovered {} new model(s)", added);
    host_.emit_event("models-updated", nullptr);
    return true;
}

// ---- deletion ------------------------------------------------------------------------

std::expected<void, std::string> remove_if_exists(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected("couldn't remove " + path.string() + ": " + error_text(ec));
}

// Looks through the snapshots for another link to the blob, leaving out the entries about to be
// deleted. The blob path must be canonical, as it is compared with canonical targets. If snapshots
// "a" and "b" link to one blob and "a" is being deleted, the link in "b" gives true and the blob
// stays.
std::expected<bool, std::string> blob_still_referenced(const fs::path& folder, const fs::path& blob,
                                                       const std::vector<fs::path>& ignored) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(error_text(ec));
        const fs::path e = it->path();
        if (std::find(ignored.begin(), ignored.end(), e) != ignored.end()) continue;
        const auto st = fs::symlink_status(e, ec);
        if (ec) return std::unexpected(error_text(ec));
        // Tested before the folder case, so a link to a folder is resolved and compared but not
        // walked into.
        if (fs::is_symlink(st)) {
            auto target = fs::canonical(e, ec);
            if (ec) {
                // A dangling link refers to no blob and is passed over. Another error might hide a
                // reference, so it is returned and the caller keeps the blob.
                if (ec == std::errc::no_such_file_or_directory) {
                    ec.clear();
                    continue;
                }
                return std::unexpected(error_text(ec));
            }
            if (target == blob) return true;
        } else if (fs::is_directory(st)) {
            auto inner = blob_still_referenced(e, blob, ignored);
            // Stops at the first reference and also at the first error, since "no" is valid only
            // after a complete search.
            if (!inner || *inner) return inner;
        }
    }
    return false;
}

// Forgets the checksum pinned for a model from the file host. offered() then finds no pin, and a
// record without a checksum of its own is offered without one. Models from elsewhere are refused,
// as they have no such pin.
std::expected<void, std::string> ModelManager::renew_pin(std::string_view id) {
    auto record = get_model_info(id);
    if (!record) return std::unexpected("Model not found: " + std::string(id));
    if (!from_file_host(id)) return std::unexpected("Model has no pin of its first download: " + std::string(id));
    const fs::path own = platform::own_place(pin_path(models_dir_ / record->filename)).path;
    std::error_code ec;
    // remove() gives false without an error when there was no pin; that counts as success, just
    // without the log line.
    if (own.empty() || !fs::remove(own, ec)) {
        if (ec) return std::unexpected(error_text(ec));
        return {};
    }
    platform::log::warn(kTarget, "The pin of {} was renewed by the user: its next download is taken as it is", id);
    return {};
}

// Removes a model's files and then updates the table. URL and local models live in the models
// folder; hub models live in the cache, possibly with a copy in the models folder. Missing files
// are no error: the record is then just brought up to date. A failed removal returns at once,
// before the table is touched.
std::expected<void, std::string> ModelManager::delete_model(std::string_view id) {
    platform::log::debug(kTarget, "ModelManager: delete_model called for: {}", id);
    auto record = get_model_info(id);
    if (!record) return std::unexpected("Model not found: " + std::string(id));
    platform::log::debug(kTarget, "ModelManager: Found model info: {}", debug_text(*record));
    const fs::path model_path = models_dir_ / record->filename;
    const fs::path partial_path = with_suffix(model_path, ".partial");
    auto remove_file = [](const fs::path& p) -> std::expected<void, std::string> {
        std::error_code ec;
        fs::remove(p, ec);
        if (ec) return std::unexpected(error_text(ec));
        return {};
    };

    const auto* hf = hugging_face(record->source);
    if (!hf) {
        platform::log::debug(kTarget, "ModelManager: Model path: {}", model_path.string());
        platform::log::debug(kTarget, "ModelManager: Partial path: {}", partial_path.string());
        bool found = false;
        if (exists_followed(model_path)) {
            platform::log::info(kTarget, "Deleting model file at: {}", model_path.string());
            if (auto ok = remove_file(model_path); !ok) return ok;
            platform::log::info(kTarget, "Model file deleted successfully");
            found = true;
        }
        if (exists_followed(partial_path)) {
            platform::log::info(kTarget, "Deleting partial file at: {}", partial_path.string());
            if (auto ok = remove_file(partial_path); !ok) return ok;
            platform::log::info(kTarget, "Partial file deleted successfully");
            found = true;
        }
        if (!found)
            platform::log::debug(kTarget, "ModelManager: no files found on disk for {}; clearing stale entry", id);
        // A custom record stands for its file and goes with it. A built-in or catalogue model
        // stays in the table, and the refresh marks it as not downloaded, so it can be fetched
        // again.
        if (record->is_custom) {
            {
                std::lock_guard lk(models_mu_);
                models_.erase(std::string(id));
            }
            platform::log::debug(kTarget, "ModelManager: removed custom model from available models");
        } else {
            refresh_download_status();
            platform::log::debug(kTarget, "ModelManager: download status updated");
        }
        host_.emit_event("model-deleted", std::string(id));
        return {};
    }

    // Only this record's own entry goes: the one of its revision, else the
    // one it resolves to; other revisions another program fetched stay.
    std::vector<fs::path> deleting;
    // Rank 0 includes dangling links and may match in more than one root; all of those entries go.
    for (auto& [p, rank] : ranked_candidates(hub_cache_roots(), hf->repo_id, hf->revision, record->filename))
        if (rank == 0) deleting.push_back(p);
    if (deleting.empty())
        if (auto resolved = find_in_hub_cache(hf->repo_id, hf->revision, record->filename)) deleting.push_back(*resolved);

    bool removed = false;
    for (const auto& p : deleting) {
        std::error_code ec;
        // A link needs its blob looked after first. A regular file in the snapshot holds the data
        // itself and is simply removed below.
        const bool link = fs::is_symlink(fs::symlink_status(p, ec));
        if (link) {
            fs::path repo_root;
            // Climbs from the entry to its repository folder: from
            // ".../models--org--name/snapshots/abc/model.gguf" over "abc" and "snapshots" to
            // "models--org--name". Without such a folder the blob is left alone.
            for (fs::path a = p.parent_path(); !a.empty() && a != a.root_path(); a = a.parent_path())
                if (a.filename().string().starts_with("models--")) {
                    repo_root = a;
                    break;
                }
            if (!repo_root.empty()) {
                std::error_code rec;
                // The blob must be found while the link still exists, so the link is removed last.
                // When two entries share a blob, the first pass removes it and the second finds
                // its link dangling.
                const fs::path blob = fs::canonical(p, rec);
                if (rec == std::errc::no_such_file_or_directory) {
                    // A dangling link: no blob to look after.
                } else if (rec) {
                    platform::log::warn(kTarget, "Keeping HF cache blob for {}: {}", p.string(), error_text(rec));
                } else if (const fs::path blobs = fs::canonical(repo_root / "blobs", rec); rec) {
                    platform::log::warn(kTarget, "Keeping HF cache blob for {}: {}", p.string(), error_text(rec));
                } else if (blob.parent_path() == blobs) {
                    // Reached only for a target directly in this repository's blobs folder; a link
                    // that leads elsewhere loses the link and not its target. The whole deletion
                    // list is ignored in the search, so entries about to go don't keep the blob.
                    auto referenced = blob_still_referenced(repo_root / "snapshots", blob, deleting);
                    // When the search can't be completed, the blob stays, as another snapshot
                    // might need it. The link itself is still removed.
                    if (!referenced) {
                        platform::log::warn(kTarget, "Keeping HF cache blob for {}: {}", p.string(), referenced.error());
                    } else if (!*referenced) {
                        platform::log::info(kTarget, "Deleting HF cache blob at: {}", blob.string());
                        if (auto ok = remove_if_exists(blob); !ok) return ok;
                        removed = true;
                    }
                }
            }
        }
        platform::log::info(kTarget, "Deleting HF cache file at: {}", p.string());
        if (auto ok = remove_if_exists(p); !ok) return ok;
        removed = true;
    }
    // get_model_path() falls back to a copy in the models folder, so that copy and its partial
    // must go too, or the model would still count as downloaded.
    for (const auto& p : {model_path, partial_path}) {
        if (!exists_followed(p)) continue;
        platform::log::info(kTarget, "Deleting model file at: {}", p.string());
        if (auto ok = remove_file(p); !ok) return ok;
        removed = true;
    }
    if (!removed)
        platform::log::debug(kTarget, "ModelManager: no HF cache/model files found on disk for {}; clearing stale entry", id);
    // An extra quant loses its record with its file. The lock ends with this block, before the
    // refresh below takes it again.
    if (is_non_default_catalog_quant(hf->repo_id, record->filename)) {
        std::lock_guard lk(models_mu_);
        models_.erase(std::string(id));
    }
    refresh_download_status();
    host_.emit_event("model-deleted", std::string(id));
    return {};
}

// Removes the finished, partial and half-unpacked forms of each name of a retired model. The first
// failure ends the run; calling again goes on from there, since names already gone are skipped.
std::expected<void, std::string> ModelManager::delete_retired_model(std::string_view id) {
    const RetiredModelFiles* row = find_retired(id);
    if (!row) return std::unexpected("Not a retired model: " + std::string(id));
    for (auto name : row->names) {
        for (std::string_view ending : {"", ".partial", ".extracting"}) {
            const fs::path p = models_dir_ / (std::string(name) + std::string(ending));
            std::error_code ec;
            // The entry itself is examined, so a dangling link is still seen as existing and gets
            // removed.
            const auto st = fs::symlink_status(p, ec);
            if (ec || !fs::exists(st)) continue;
            // A link is removed as a link, never followed; inside a folder
            // remove_all removes links without following them either.
            if (fs::is_directory(st)) {
                fs::remove_all(p, ec);
            } else {
                fs::remove(p, ec);
            }
            if (ec) return std::unexpected(error_text(ec));
            platform::log::info(kTarget, "Deleted retired model files at {}", p.string());
        }
    }
    return {};
}

// Lists the retired models with at least one finished file or folder in the models folder. A
// leftover with just a ".partial" or ".extracting" ending doesn't count here, though
// delete_retired_model() would remove it.
std::vector<RetiredModel> ModelManager::retired_models_present() const {
    std::vector<RetiredModel> out;
    for (const auto& row : retired_model_files())
        if (retired_files_present(models_dir_, row.names)) out.push_back(row.record());
    return out;
}

// ---- downloads --------------------------------------------------------------------------

bool ModelManager::cancel_download_token(std::string_view id) {
    std::lock_guard lk(tokens_mu_);
    auto it = download_tokens_.find(id);
    if (it == download_tokens_.end()) return false;
    it->second.cancel();
    return true;
}

// The answer holds for the moment of the call: a download may start or end as soon as the lock is
// released.
bool ModelManager::has_download_token(std::string_view id) const {
    std::lock_guard lk(tokens_mu_);
    return download_tokens_.contains(id);
}

}  // namespace managers::model
