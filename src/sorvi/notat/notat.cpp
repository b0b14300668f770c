#include "sorvi/notat/notat.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "json/strict.h"
#include "json/salvage.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/eier/delete_owner.h"
#include "sorvi/konto/konto.h"
#include "sorvi/mote/privat.h"
#include "sorvi_text/unicode.h"
#include "user_errors/user_errors.h"

namespace fs = std::filesystem;

namespace sorvi::notat {

std::mutex NOTES_LOCK;

namespace {


std::optional<std::int64_t> int64_of(const nlohmann::json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

constexpr std::string_view kNotesTarget = "orvik_app_lib::sorvi::notat";

// A file the notes could not keep: the page words the code, the log has
// what and why.
std::unexpected<std::string> not_kept(const fs::path& what, int e) {
    platform::log::warn(kNotesTarget, "Notater: {} could not be written ({})", what.string(), std::strerror(e));
    return std::unexpected(std::string(user_errors::save_failure_code(e)));
}

}  // namespace

// The notes write through the one layer of the private files.
void set_file_layer(std::shared_ptr<platform::FileLayer> layer) { sorvi::mote::privat::set_file_layer(std::move(layer)); }
platform::FileLayer* file_layer() { return sorvi::mote::privat::file_layer(); }

bool is_valid_note_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

fs::path notes_dir(const fs::path& data_dir, const std::optional<std::string>& owner) {
    fs::path base = data_dir / "notater";
    if (!owner || owner->empty()) return base / "uten-konto";
    // The word lists' file rule, except that an account whose id reads
    // "uten-konto" must not share the folder of the notes made without one.
    if (*owner == "uten-konto") return base / eier::sha256_hex(*owner);
    return base / eier::owner_file_stem(*owner);
}

std::optional<fs::path> note_path(const fs::path& dir, std::string_view id) {
    if (!is_valid_note_id(id)) return std::nullopt;
    return dir / "n" / (std::string(id) + ".json");
}

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string note_json(const Notat& n) {
    return "{\"id\":" + json_string(n.id) + ",\"tekst\":" + json_string(n.tekst) +
           ",\"opprettet\":" + std::to_string(n.opprettet) + ",\"endret\":" + std::to_string(n.endret) + "}";
}

std::optional<Notat> parse_note(std::string_view text) {
    strict_json::ParseOptions opt;
    opt.refuse_duplicates = true;
    auto v = strict_json::parse(text, opt);
    if (!v) return std::nullopt;
    Notat n;
    if (v->is_array()) {
        if (v->size() != 4 || !(*v)[0].is_string() || !(*v)[1].is_string()) return std::nullopt;
        auto a = int64_of((*v)[2]), b = int64_of((*v)[3]);
        if (!a || !b) return std::nullopt;
        return Notat{(*v)[0].get<std::string>(), (*v)[1].get<std::string>(), *a, *b};
    }
    if (!v->is_object()) return std::nullopt;
    auto id = v->find("id"), tekst = v->find("tekst"), opp = v->find("opprettet"), end = v->find("endret");
    if (id == v->end() || tekst == v->end() || opp == v->end() || end == v->end()) return std::nullopt;
    if (!id->is_string() || !tekst->is_string()) return std::nullopt;
    auto a = int64_of(*opp), b = int64_of(*end);
    if (!a || !b) return std::nullopt;
    return Notat{id->get<std::string>(), tekst->get<std::string>(), *a, *b};
}

namespace {

// The file's change time in Unix milliseconds; 0 when it cannot be read.
std::int64_t changed_ms(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// A note file that does not read whole (cut, garbled, a byte that is no
// UTF-8): what of its text still reads, under the id its name gives, its
// creation where it reads (else the file's change time), its last change
// older than the one it had. The file is kept aside as it was before the note
// read is written in its place; none when no text could be read (the
// damaged file then goes once it is kept) or it could not be kept.
std::optional<Notat> salvage_note(const fs::path& file, std::string_view id, std::string_view text) {
    const auto s = strict_json::salvage_object(text);
    std::optional<Notat> note;
    if (s.object) {
        const auto& o = *s.object;
        auto t = o.find("tekst");
        if (t != o.end() && t->is_string()) {
            auto time = [&](const char* key) {
                auto v = o.find(key);
                return v == o.end() ? std::nullopt : int64_of(*v);
            };
            const auto made = time("opprettet"), changed = time("endret");
            // Its last change a millisecond earlier, or as old as the note
            // where that time is lost: a whole copy the account holds is
            // newer, and the next sync brings it back instead of taking
            // this part for a later edit.
            note = Notat{std::string(id), t->get<std::string>(), made.value_or(changed_ms(file)),
                         changed ? std::max<std::int64_t>(*changed - 1, 0) : made.value_or(0)};
        }
    }
    const fs::path own = platform::own_place(file).path;
    auto kept = platform::damaged::repair(own, "notat", note ? 1 : 0,
                                          note ? std::optional<std::string_view>(note_json(*note)) : std::nullopt, text);
    if (!kept) {
        platform::log::warn("sorvi::notat", "A damaged note could not be kept aside ({})", kept.error().message);
        return std::nullopt;
    }
    return note;
}

}  // namespace

std::optional<Notat> read_note(const fs::path& dir, std::string_view id) {
    auto p = note_path(dir, id);
    if (!p) return std::nullopt;
    auto text = platform::read_own_file(*p, platform::TakeBack::no, {});
    if (!text) return std::nullopt;
    auto n = parse_note(*text);
    if (!n) return salvage_note(*p, id, *text);
    if (n->id != id) return std::nullopt;
    return n;
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        // Every missing folder is made 0700.
        std::vector<fs::path> missing;
        for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return not_kept(*it, errno);
    }
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
        mote::privat::warn_mode_not_changed(std::unexpected(std::error_code(errno, std::generic_category())));
        return {};
    }
    if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700) {
        if (::chmod(dir.c_str(), 0700) != 0)
            mote::privat::warn_mode_not_changed(std::unexpected(std::error_code(errno, std::generic_category())));
    } else if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return not_kept(dir, ENOTDIR);
    }
    return {};
}

std::expected<void, std::string> write_private(const fs::path& path, std::string_view bytes) {
    auto w = platform::write_private_file(path, bytes, file_layer());
    if (!w) return not_kept(path, w.error().code);
    return {};
}

std::expected<void, std::string> write_note(const fs::path& dir, const Notat& note) {
    auto p = note_path(dir, note.id);
    if (!p) return std::unexpected(std::string("ugyldig_id"));
    if (auto d = make_private_dir(dir / "n"); !d) return d;
    return write_private(*p, note_json(note));
}

std::expected<void, std::string> delete_note(const fs::path& dir, std::string_view id) {
    auto p = note_path(dir, id);
    if (!p) return std::unexpected(std::string("ugyldig_id"));
    // A stranger's entry under the note's name stays; the note is the file beside it.
    const fs::path own = platform::own_place(*p).path;
    if (own.empty()) return {};
    int e = file_layer()->unlink(own);
    if (e == 0 || e == ENOENT) return {};
    return not_kept(own, e);
}

namespace {
// A file kept for note `id` holds that note: a file named like a kept one
// that holds another note is that note's own.
platform::EarlierKept holds_note(std::string id) {
    return [id = std::move(id)](const fs::path& file) {
        auto text = platform::read_own_file(file, platform::TakeBack::no, {});
        auto n = text ? parse_note(*text) : std::nullopt;
        return n && n->id == id;
    };
}

// A note kept in the file `stem`.json beside its own name while a stranger's
// entry held that name: back under its name once the name is free again.
std::optional<Notat> take_back_note(const fs::path& dir, const std::string& stem) {
    auto text = platform::read_own_file(dir / "n" / (stem + ".json"), platform::TakeBack::no, {});
    auto n = text ? parse_note(*text) : std::nullopt;
    if (!n || n->id == stem) return std::nullopt;
    auto p = note_path(dir, n->id);
    if (!p) return std::nullopt;
    auto what = platform::take_back_own_file(*p, {}, holds_note(n->id));
    if (!what) return std::nullopt;
    platform::log::warn("sorvi::notat", "{}", *what);
    return read_note(dir, n->id);
}
}  // namespace

std::vector<Notat> list_notes(const fs::path& dir) {
    std::vector<Notat> out;
    std::vector<std::string> stems;
    std::error_code ec;
    fs::directory_iterator it(dir / "n", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() <= 5 || !name.ends_with(".json")) continue;
        stems.push_back(name.substr(0, name.size() - 5));
    }
    for (const std::string& stem : stems) {
        auto n = read_note(dir, stem);
        if (!n) n = take_back_note(dir, stem);
        if (n && std::ranges::none_of(out, [&](const Notat& o) { return o.id == n->id; })) out.push_back(std::move(*n));
    }
    std::sort(out.begin(), out.end(), [](const Notat& a, const Notat& b) {
        if (a.opprettet != b.opprettet) return a.opprettet > b.opprettet;
        return a.id < b.id;
    });
    return out;
}

NotatKort NotatKort::from_notat(const Notat& n) {
    std::string_view t = sorvi_text::trim(n.tekst);
    std::string_view first = t, rest;
    if (auto lf = t.find('\n'); lf != std::string_view::npos) {
        first = t.substr(0, lf);
        rest = t.substr(lf + 1);
    }
    NotatKort k;
    k.id = n.id;
    k.tittel = std::string(sorvi_text::char_prefix(sorvi_text::trim(first), 120));
    std::string joined;
    for (auto w : sorvi_text::split_whitespace(rest)) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    k.utdrag = std::string(sorvi_text::char_prefix(joined, 160));
    k.opprettet = n.opprettet;
    k.endret = n.endret;
    return k;
}

std::int64_t to_ms(platform::Clock::system_time t) {
    auto d = t.time_since_epoch();
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t now_ms() { return to_ms(platform::default_clock()->system_now()); }

std::string new_note_id() {
    unsigned char b[9];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        auto ms = static_cast<std::uint64_t>(now_ms());
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * i));
        b[8] = 0;
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::expected<fs::path, std::string> app_notes_dir(const NotesApp& app) {
    auto data = app.data_dir ? app.data_dir() : std::expected<fs::path, std::string>(std::unexpected("no data folder"));
    if (!data) return std::unexpected(data.error());
    std::optional<std::string> owner;
    if (app.konto) {
        app.konto->ensure_loaded(app.konto->now());
        if (auto o = app.konto->owner()) owner = o->user_id;
    }
    return notes_dir(*data, owner);
}

}  // namespace sorvi::notat
