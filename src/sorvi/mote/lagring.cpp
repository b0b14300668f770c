/*
 * Turns the record, notes and transcript of one meeting into bytes and back. A record leaves
 * through meta_file_text and write_meta and returns through read_meta and parse_meta, where the
 * hand-written Status codec picks its fields by `steg`. read_meta and read_user_notes can also
 * write: broken UTF-8 is repaired on disk in the course of a read. Neither read_meta nor
 * write_meta takes a lock, so a caller that changes a record holds MEETING_FILE_LOCK across both.
 */
#include "sorvi/mote/lagring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "json/salvage.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/privat.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace sorvi::mote {

// MoteMeta's defaulted comparison goes through here. Two `skriver` at 40 and 41 differ, while two
// `ferdig` are equal even if one still carries an old `feil`.
bool Status::operator==(const Status& o) const {
    if (steg != o.steg) return false;
    switch (steg) {
        case Steg::skriver: return prosent == o.prosent;
        case Steg::feilet: return feil == o.feil;
        case Steg::venter: return grunn == o.grunn;
        default: return true;
    }
}

strict_json::Status FiniteCodec::read(const strict_json::Value& v, double& out) {
    auto st = strict_json::Codec<double>::read(v, out);
    if (!st) return st;
    // `out` has already been written when this check fails, so only the returned status tells
    // whether the value counts.
    if (!std::isfinite(out)) return std::unexpected(strict_json::invalid_value(v, "a finite f64"));
    return {};
}

}  // namespace sorvi::mote

namespace strict_json {

namespace {
Status read_text_field(const Value& v, std::string_view key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(missing_field(key));
    auto st = Codec<std::string>::read(*it, out);
    if (!st) return std::unexpected(at(std::move(st.error()), key));
    return {};
}
}  // namespace

// `steg` is read first because it decides which other key is required: {"steg":"skriver"} fails
// for want of `prosent`, while a `feil` beside "ferdig" is not looked at. Fields of other variants
// in `out` keep what they held.
Status Codec<sorvi::mote::Status>::read(const Value& v, sorvi::mote::Status& out) {
    using sorvi::mote::Steg;
    if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum Status"));
    auto tag = v.find("steg");
    if (tag == v.end()) return std::unexpected(missing_field("steg"));
    auto st = NameOnly<Steg>::read(*tag, out.steg);
    if (!st) return std::unexpected(at(std::move(st.error()), "steg"));
    switch (out.steg) {
        case Steg::skriver: {
            auto it = v.find("prosent");
            if (it == v.end()) return std::unexpected(missing_field("prosent"));
            auto p = Codec<std::uint8_t>::read(*it, out.prosent);
            if (!p) return std::unexpected(at(std::move(p.error()), "prosent"));
            return {};
        }
        case Steg::feilet: return read_text_field(v, "feil", out.feil);
        case Steg::venter: return read_text_field(v, "grunn", out.grunn);
        default: return {};
    }
}

Ordered Codec<sorvi::mote::Status>::write(const sorvi::mote::Status& s) {
    using sorvi::mote::Steg;
    Ordered o = Ordered::object();
    o["steg"] = NameOnly<Steg>::write(s.steg);
    if (s.steg == Steg::skriver) o["prosent"] = s.prosent;
    if (s.steg == Steg::feilet) o["feil"] = s.feil;
    if (s.steg == Steg::venter) o["grunn"] = s.grunn;
    return o;
}

}  // namespace strict_json

namespace sorvi::mote::lagring {

// Not recursive: remove_meeting_dir takes it itself and must not be called with it held.
std::mutex MEETING_FILE_LOCK;

std::string meta_file_text(const MoteMeta& meta) {
    // `false` leaves letters such as å unescaped, and the replace handler turns a bad byte into
    // U+FFFD where the default one would throw.
    return strict_json::write(meta).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string meta_compact_text(const MoteMeta& meta) { return strict_json::to_text(meta); }

std::optional<MoteMeta> parse_meta(std::string_view text) {
    auto v = strict_json::parse(text, {.refuse_duplicates = true});
    if (!v || !v->is_object()) return std::nullopt;
    auto m = strict_json::read<MoteMeta>(*v);
    if (!m) return std::nullopt;
    return std::move(*m);
}

std::optional<MoteMeta> read_meta(const fs::path& meeting_dir) {
    auto text = platform::read_own_file(meeting_dir / kMetaFile);
    if (!text) return std::nullopt;
    if (auto meta = parse_meta(*text)) return meta;
    // Bytes that are no UTF-8 cost their own characters: the record is kept
    // aside as it was, then written with U+FFFD in their place. Any other
    // damage leaves it to the damaged listing.
    bool replaced = false;
    const std::string repaired = strict_json::valid_utf8(*text, &replaced);
    auto meta = replaced ? parse_meta(repaired) : std::nullopt;
    // The id must still equal the folder's name after the replacement, so a record whose id itself
    // was damaged is not written back.
    if (!meta || meta->id != meeting_dir.filename().string()) return std::nullopt;
    const fs::path file = platform::own_place(meeting_dir / kMetaFile).path;
    // If the repair fails the caller gets none, although a readable record is at hand;
    // read_user_notes is more lenient and returns its text anyway.
    if (!platform::damaged::repair(file, "mote", 1, meta_file_text(*meta), *text)) return std::nullopt;
    return meta;
}

std::expected<void, platform::FileError> write_meta(const fs::path& meeting_dir, const MoteMeta& meta) {
    return privat::write_private(meeting_dir / kMetaFile, meta_file_text(meta));
}

std::expected<void, std::error_code> remove_meeting_dir(const fs::path& meeting_dir) {
    std::lock_guard lock(MEETING_FILE_LOCK);
    std::error_code ec;
    auto st = fs::symlink_status(meeting_dir, ec);
    if (ec || st.type() == fs::file_type::not_found) return {};
    // remove_all does not follow links: if the path is itself a link, the link goes and the folder
    // it points to stays.
    fs::remove_all(meeting_dir, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

std::string read_user_notes(const fs::path& meeting_dir) {
    auto text = platform::read_own_file(meeting_dir / kNotesFile);
    if (!text) return {};
    if (utils::is_valid_utf8(*text)) return std::move(*text);
    // A byte that is no UTF-8 (or a file cut inside a character) costs its
    // own character: the notes are kept aside as they were, then written
    // with U+FFFD in its place.
    std::string repaired = strict_json::valid_utf8(*text);
    const fs::path file = platform::own_place(meeting_dir / kNotesFile).path;
    if (auto r = platform::damaged::repair(file, "motenotater", 1, repaired, *text); !r)
        platform::log::warn(mote::kTarget, "Meeting: damaged notes in {} could not be kept aside ({})", file.string(),
                            r.error().message);
    return repaired;
}

std::vector<TranskriptLinje> parse_transcript(std::string_view text) {
    std::vector<TranskriptLinje> out;
    TranscriptCursor cursor{text};
    while (auto line = next_transcript_line(cursor)) out.push_back(std::move(*line));
    return out;
}

std::string join_transcript_lines(const std::vector<TranskriptLinje>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Breaks go between the lines and the last one follows the loop: "a" and "b" give
        // "a\nb\n", and an empty list gives a single "\n".
        if (i) out += '\n';
        out += lines[i].line;
    }
    out += '\n';
    return out;
}

std::expected<void, platform::FileError> write_owner_only(const fs::path& path, std::string_view bytes,
                                                          platform::FileLayer* layer) {
    platform::FileLayer& l = layer ? *layer : *privat::file_layer();
    auto fail = [&](const char* what, int code) {
        return std::unexpected(platform::FileError{
            std::string("failed to ") + what + " " + path.string() + ": " + std::strerror(code), code});
    };
    int fd = -1;
    // O_TRUNC empties an existing file at once, so its old content is gone even if a later step
    // fails.
    if (int e = l.open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd)) return fail("open", e);
    // The mode given to open counts for a new file alone; an existing one keeps its own until this
    // call. A failure here is logged and the write goes on.
    if (::fchmod(fd, 0600) != 0)
        privat::warn_mode_not_changed(std::unexpected(std::error_code(errno, std::generic_category())));
    if (int e = platform::write_all(l, fd, bytes)) {
        l.close(fd);
        return fail("write", e);
    }
    // Some file systems report a failed write at close, so its result decides success too.
    if (int e = l.close(fd)) return fail("close", e);
    return {};
}

}  // namespace sorvi::mote::lagring
