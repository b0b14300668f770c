/*
 * Moves the minutes between memory, their JSON file in the meeting directory, and JSON text for a
 * view. The record tables list the fields of each type once, and the reading and writing below
 * both go through them. save and load are a pair on the same file name: load tries a strict read
 * first and turns to repair only if that fails. File text is indented, while view text is one
 * compact line, either the whole record or a single member of it.
 */
#include "sorvi/mote/referat/referat.h"

#include "json/salvage.h"
#include "platform/base/own_file.h"
#include "sorvi/mote/privat.h"
#include "sorvi/mote/referat/oppsett.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace sorvi::mote::referat {

namespace sj = strict_json;

// Enumerations are read from their exact lower-case name only.
template <class E>
using Name = sj::NameOnly<E>;

// A field marked required() must be present for the record to read; the others may be missing. An
// object with only "tekst" can thus be a Linje but not a Punkt, and a Referat reads without "tldr"
// but not without "logg".
STRICT_JSON_RECORD(Punkt, sj::field<Name<Typ>>("type", &R::type).required(), SJ_FIELD(tekst).required(),
                   SJ_FIELD(hvem).required(), SJ_FIELD(frist).required(), SJ_FIELD(sitat).required(),
                   sj::field<Name<QuoteStatus>>("sitat_status", &R::sitat_status).required(),
                   SJ_FIELD(kilde_segment).required(), SJ_FIELD(tid).required(), SJ_FIELD(flagg).required())
STRICT_JSON_RECORD(Linje, SJ_FIELD(tekst), SJ_FIELD(beslutning), SJ_FIELD(tidligere), SJ_FIELD(under),
                   SJ_FIELD(kilde_segment), SJ_FIELD(tid), SJ_FIELD(sitat), SJ_FIELD(flagg))
STRICT_JSON_RECORD(Seksjon, SJ_FIELD(tittel), SJ_FIELD(punkter))
STRICT_JSON_RECORD(Steg, SJ_FIELD(hvem), SJ_FIELD(tekst), SJ_FIELD(frist), SJ_FIELD(kilde_segment), SJ_FIELD(tid),
                   SJ_FIELD(sitat))
STRICT_JSON_RECORD(Logg, SJ_FIELD(blokker), SJ_FIELD(vedtak_vinduer), SJ_FIELD(map_punkter), SJ_FIELD(poeng_inn),
                   SJ_FIELD(poeng_ut), SJ_FIELD(omtypet), SJ_FIELD(fjernet), SJ_FIELD(omskrevet), SJ_FIELD(hvem_tomt),
                   SJ_FIELD(kall), SJ_FIELD(kall_feil), SJ_FIELD(map_s), SJ_FIELD(vedtak_s), SJ_FIELD(omskriving_s),
                   SJ_FIELD(sammendrag_s), SJ_FIELD(total_s), SJ_FIELD(sky_fjernet), SJ_FIELD(sky_inn_tokens),
                   SJ_FIELD(sky_ut_tokens), SJ_FIELD(prompt), SJ_FIELD(tema), SJ_FIELD(apne), SJ_FIELD(tema_s),
                   SJ_FIELD(til_oppgave), SJ_FIELD(dobbel), SJ_FIELD(prat), SJ_FIELD(tema_flettet),
                   SJ_FIELD(paastand))
STRICT_JSON_RECORD(Referat, SJ_FIELD(sammendrag).required(), SJ_FIELD(beslutninger).required(),
                   SJ_FIELD(oppgaver).required(), SJ_FIELD(poeng).required(), SJ_FIELD(logg).required(),
                   SJ_FIELD(tldr), SJ_FIELD(kort), SJ_FIELD(seksjoner), SJ_FIELD(besluttet), SJ_FIELD(neste_steg),
                   SJ_FIELD(apne), SJ_FIELD(oppsett), sj::field<Name<Motor>>("motor", &R::motor))

std::string_view display(Motor m) { return m == Motor::Claude ? "Claude" : "Lokal"; }

std::string to_file_text(const Referat& r) {
    // Two-space indent, plain UTF-8 (invalid bytes become U+FFFD, so the
    // write cannot fail), doubles in their shortest round-trip form.
    return sj::write(r).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {
std::string compact(const sj::Ordered& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
// Gives a bare member such as "seksjoner":[] with no braces around it, so the caller has to place
// it inside an object.
template <class T>
std::string view_member(std::string_view key, const T& v) {
    return compact(sj::Ordered(std::string(key))) + ":" + compact(sj::write(v));
}
}  // namespace

// Lists of Punkt and Linje occur under several names in a Referat, so the caller gives the key;
// the overloads without a key have a fixed one.
std::string serialize_view(std::string_view key, const std::vector<Punkt>& items) { return view_member(key, items); }
std::string serialize_view(std::string_view key, const std::vector<Linje>& bullets) {
    return view_member(key, bullets);
}
std::string serialize_view(const std::vector<Seksjon>& sections) { return view_member("seksjoner", sections); }
std::string serialize_view(const std::vector<Steg>& rows) { return view_member("neste_steg", rows); }
std::string serialize_view(Motor m) { return view_member("motor", m); }

// Takes its own copy, so what fyll_oppsett fills in does not reach the caller's record. It must
// run before the write to be part of the text.
std::string view_text(Referat r) {
    oppsett::fyll_oppsett(r);
    return compact(sj::write(r));
}

// A key that occurs twice in one object makes the read fail instead of one value silently winning.
std::optional<Referat> from_file_text(std::string_view text) {
    auto r = sj::read_text<Referat>(text, sj::ParseOptions{.refuse_duplicates = true});
    if (!r) return std::nullopt;
    return std::move(*r);
}

// An empty result means that the file could not be read or that repair found nothing to keep; the
// caller cannot tell which.
std::optional<Referat> load(const std::filesystem::path& meeting_dir) {
    auto bytes = platform::read_own_file(meeting_dir / kFileName);
    if (!bytes) return std::nullopt;
    if (auto r = from_file_text(*bytes)) return r;
    // Damaged minutes keep each of their parts that still reads; nothing
    // read leaves no minutes (a new run writes them).
    return sj::repair_record<Referat>(platform::own_place(meeting_dir / kFileName).path, *bytes, "referat",
                                      [](const Referat& r) { return to_file_text(r); });
}

std::expected<void, platform::FileError> save(const std::filesystem::path& meeting_dir, const Referat& r,
                                              platform::FileLayer* layer) {
    return platform::write_private_file(meeting_dir / kFileName, to_file_text(r), layer);
}

// nlohmann::json sorts its keys by name, so the field order of the tables above is not kept here
// as it is in the file text.
nlohmann::json cli_value(const Referat& r) { return sj::to_value(r); }

std::expected<void, std::error_code> write_text_file(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::expected<void, std::error_code> mode;
    // open applies 0600 only to a file it creates; one that already exists keeps its mode until
    // this call. A failure here is passed on as a warning and does not stop the write.
    if (::fchmod(fd, 0600) != 0) mode = std::unexpected(std::error_code(errno, std::generic_category()));
    privat::warn_mode_not_changed(mode);
    std::expected<void, std::error_code> result;
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
    // from offset 4. Empty content skips the loop and leaves an empty file.
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            // An interrupted call wrote nothing, so done stays put and the same bytes are offered
            // again.
            if (errno == EINTR) continue;
            result = std::unexpected(std::error_code(errno, std::generic_category()));
            break;
        }
        done += std::size_t(n);
    }
    // close runs after a failed write too, but its error is kept only if there is none yet, so the
    // first cause is reported.
    if (::close(fd) != 0 && result) result = std::unexpected(std::error_code(errno, std::generic_category()));
    return result;
}

}  // namespace sorvi::mote::referat

namespace sorvi::mote {

// Has the same form as the members built by view_member: one line, no outer braces, invalid bytes
// replaced.
std::string serialize_view(const std::vector<Taler>& speakers) {
    return "\"talere\":" + strict_json::write(speakers).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace sorvi::mote
