#include "sorvi/mote/tilbakemelding.h"

#include <cerrno>
#include <algorithm>

#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/mapper.h"
#include "sorvi/mote/privat.h"
#include "sorvi/mote/referat/referat.h"

namespace sorvi::mote::tilbakemelding {

namespace fs = std::filesystem;

namespace {

void change(std::uint64_t& counter, bool add) {
    if (add)
        ++counter;
    else if (counter > 0)
        --counter;
}

std::string pretty(const strict_json::Ordered& v) {
    return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path tally_path(const fs::path& data) { return meetings_root(data) / std::string(kTallyFile); }

}  // namespace

std::string Tilbakemelding::serialize() const { return strict_json::to_text(*this); }

void Teller::count(const Tilbakemelding& f, bool add) {
    change(f.verdi == Verdi::opp ? opp : ned, add);
    if (f.grunn) change(grunner[*f.grunn], add);
    change(per_motor[f.motor + ":" + std::string(strict_json::enum_name(f.verdi))], add);
}

std::optional<Tilbakemelding> read_feedback(const fs::path& meeting_dir) {
    auto text = platform::read_own_file(meeting_dir / std::string(kFile));
    if (!text) return std::nullopt;
    auto f = strict_json::read_text<Tilbakemelding>(*text);
    if (!f) return std::nullopt;
    return std::move(*f);
}

std::expected<Teller, std::string> read_tally(const fs::path& data) {
    const fs::path p = tally_path(data);
    auto text = platform::read_own_file(p);
    if (!text && text.error().code == ENOENT) return Teller{};
    if (!text) return std::unexpected(text.error().message);
    auto t = strict_json::read_text<Teller>(*text);
    if (!t) return std::unexpected(t.error().to_string());
    return std::move(*t);
}

std::expected<Tilbakemelding, std::string> sorvi_mote_tilbakemelding(const MoteApp& app, std::string_view id, Verdi verdi,
                                                                     const std::optional<std::string>& grunn,
                                                                     const std::function<bool(std::string_view)>& visible) {
    auto data = data_dir(app);
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    auto dir = meeting_dir(*data, id);
    if (!dir || (visible && !visible(id))) return std::unexpected(std::string("ugyldig"));
    auto minutes = referat::load(*dir);
    if (!minutes) return std::unexpected(std::string("ingen_referat"));

    Tilbakemelding fresh;
    fresh.verdi = verdi;
    fresh.motor = minutes->motor == referat::Motor::Claude ? "claude" : "lokal";
    if (verdi == Verdi::ned && grunn && std::find(GRUNNER.begin(), GRUNNER.end(), *grunn) != GRUNNER.end())
        fresh.grunn = *grunn;

    if (auto root = mapper::ensure_meetings_root(*data); !root) return std::unexpected(std::string("lagre"));
    auto read = read_tally(*data);
    Teller tally;
    bool set_aside = false;
    if (read) {
        tally = std::move(*read);
    } else {
        platform::log::warn(kTarget, "Feedback: the tally is unreadable ({}); it is set aside and counted anew",
                            read.error());
        set_aside = true;
    }
    if (auto before = read_feedback(*dir)) tally.count(*before, false);
    tally.count(fresh, true);

    if (auto w = privat::write_private(*dir / std::string(kFile), pretty(strict_json::write(fresh))); !w)
        return std::unexpected(std::string("lagre"));
    if (set_aside) {
        std::error_code ec;
        fs::rename(tally_path(*data), fs::path(tally_path(*data)) += ".bad", ec);
        if (ec) platform::log::warn(kTarget, "Feedback: the unreadable tally was not set aside ({})", ec.message());
    }
    if (auto w = privat::write_private(tally_path(*data), pretty(strict_json::write(tally))); !w)
        return std::unexpected(std::string("lagre"));
    return fresh;
}

}  // namespace sorvi::mote::tilbakemelding
