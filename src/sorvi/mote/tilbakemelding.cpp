/*
 * Saves a verdict on a meeting's minutes and keeps a running tally over all meetings.
 * sorvi_mote_tilbakemelding checks the meeting, reads the tally, takes the meeting's earlier
 * verdict out of it, adds the new one and writes both files. read_feedback and read_tally try to
 * rescue damaged files through the repair helpers. The tally has to be read before anything is
 * written, so that an unreadable one stops the save.
 */
#include "sorvi/mote/tilbakemelding.h"

#include <cerrno>
#include <algorithm>

#include "json/salvage.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/mapper.h"
#include "sorvi/mote/privat.h"
#include "sorvi/mote/referat/referat.h"

namespace sorvi::mote::tilbakemelding {

namespace fs = std::filesystem;

namespace {

// Taking away stops at 0; the counter is unsigned and would otherwise wrap to a huge number.
void change(std::uint64_t& counter, bool add) {
    if (add)
        ++counter;
    else if (counter > 0)
        --counter;
}

std::string pretty(const strict_json::Ordered& v) {
    // Non-ASCII text is written as it is, and invalid UTF-8 is replaced, where the library's
    // default would throw.
    return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path tally_path(const fs::path& data) { return meetings_root(data) / std::string(kTallyFile); }

}  // namespace

std::string Tilbakemelding::serialize() const { return strict_json::to_text(*this); }

// With `add` false this undoes an earlier count, so it must be given the same verdict, reason and
// engine that were counted then.
void Teller::count(const Tilbakemelding& f, bool add) {
    change(f.verdi == Verdi::opp ? opp : ned, add);
    if (f.grunn) change(grunner[*f.grunn], add);
    change(per_motor[f.motor + ":" + std::string(strict_json::enum_name(f.verdi))], add);
}

std::optional<Tilbakemelding> read_feedback(const fs::path& meeting_dir) {
    auto text = platform::read_own_file(meeting_dir / std::string(kFile));
    if (!text) return std::nullopt;
    auto f = strict_json::read_text<Tilbakemelding>(*text);
    if (f) return std::move(*f);
    // A damaged file keeps the thumb when its value still reads.
    const fs::path file = platform::own_place(meeting_dir / std::string(kFile)).path;
    const auto s = strict_json::salvage_object(*text, false);
    // The default iterator is only a placeholder: the test below looks at s.object first and does
    // not compare it when there is no object.
    const auto verdi = s.object ? s.object->find("verdi") : strict_json::Value::const_iterator{};
    if (!s.object || verdi == s.object->end() || !strict_json::read<Verdi>(*verdi)) {
        (void)platform::damaged::repair(file, "tilbakemelding", 0, std::nullopt, *text);
        return std::nullopt;
    }
    // Its reason and engine are names: one cut short is lost.
    return strict_json::repair_record<Tilbakemelding>(
        file, *text, "tilbakemelding", [](const Tilbakemelding& t) { return pretty(strict_json::write(t)); }, false);
}

std::expected<Teller, std::string> read_tally(const fs::path& data) {
    const fs::path p = tally_path(data);
    auto text = platform::read_own_file(p);
    // Only a missing file means an empty tally. Another read error is passed on, since starting
    // from zero would let the caller write over counts that still exist.
    if (!text && text.error().code == ENOENT) return Teller{};
    if (!text) return std::unexpected(text.error().message);
    auto t = strict_json::read_text<Teller>(*text);
    if (t) return std::move(*t);
    // Each count that still reads is kept; the damaged file is kept aside
    // before the counts are written in its place.
    auto kept = strict_json::repair_record<Teller>(platform::own_place(p).path, *text, "tilbakemeldinger",
                                                   [](const Teller& t) { return pretty(strict_json::write(t)); });
    if (kept) return std::move(*kept);
    // When nothing was rescued, a file still in place is reported with the first parse error; if
    // it is gone, counting starts afresh.
    if (fs::exists(p)) return std::unexpected(t.error().to_string());
    return Teller{};
}

std::expected<Tilbakemelding, std::string> sorvi_mote_tilbakemelding(const MoteApp& app, std::string_view id, Verdi verdi,
                                                                     const std::optional<std::string>& grunn,
                                                                     const std::function<bool(std::string_view)>& visible) {
    auto data = data_dir(app);
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    auto dir = meeting_dir(*data, id);
    // An empty `visible` means no filter; a hidden meeting gets the same answer as an unknown one.
    if (!dir || (visible && !visible(id))) return std::unexpected(std::string("ugyldig"));
    auto minutes = referat::load(*dir);
    if (!minutes) return std::unexpected(std::string("ingen_referat"));

    Tilbakemelding fresh;
    fresh.verdi = verdi;
    fresh.motor = minutes->motor == referat::Motor::Claude ? "claude" : "lokal";
    // A reason is kept only with Verdi::ned and only when it is listed in GRUNNER; otherwise it is
    // dropped without an error.
    if (verdi == Verdi::ned && grunn && std::find(GRUNNER.begin(), GRUNNER.end(), *grunn) != GRUNNER.end())
        fresh.grunn = *grunn;

    if (auto root = mapper::ensure_meetings_root(*data); !root) return std::unexpected(std::string("lagre"));
    auto read = read_tally(*data);
    if (!read) {
        // Never written over before it is kept aside.
        platform::log::warn(kTarget, "Feedback: the tally is unreadable ({}); nothing is saved", read.error());
        return std::unexpected(std::string("lagre"));
    }
    Teller tally = std::move(*read);
    // The old verdict must be read before the write below replaces it. Changing ned to opp with 3
    // ned and 5 opp counted gives 2 and 6, so a meeting counts once however often its verdict
    // changes.
    if (auto before = read_feedback(*dir)) tally.count(*before, false);
    tally.count(fresh, true);

    if (auto w = privat::write_private(*dir / std::string(kFile), pretty(strict_json::write(fresh))); !w)
        return std::unexpected(std::string("lagre"));
    if (auto w = privat::write_private(tally_path(*data), pretty(strict_json::write(tally))); !w)
        return std::unexpected(std::string("lagre"));
    return fresh;
}

}  // namespace sorvi::mote::tilbakemelding
