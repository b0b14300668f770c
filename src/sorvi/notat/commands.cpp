/*
 * Carries out the window's note commands on the current owner's folder and hands the sync commands
 * to synk. The file commands first resolve that folder with app_notes_dir; those that write hold
 * NOTES_LOCK from first read to last write, and save, delete and undo wake the sync after
 * releasing it. These three also move the note's time past the state they replace, even when the
 * clock runs behind, because the sync settles conflicts by comparing times.
 */
#include "sorvi/notat/commands.h"

#include <algorithm>
#include <mutex>

#include "platform/base/log.h"
#include "sorvi/konto/konto.h"
#include "sorvi_text/unicode.h"

namespace fs = std::filesystem;

namespace sorvi::notat {

namespace {
std::mutex g_press_mu;
CoordinatorPress& press_slot() {
    static CoordinatorPress p;
    return p;
}

using Graves = std::map<std::string, std::int64_t>;

// Keeps the 5,000 latest tombstones (the id order among equal times).
void cap(Graves& g) {
    // A deletion dropped here is forgotten: if the account still holds that note live, the next
    // sync fetches it again. With 5,001 entries the one with the earliest time goes.
    if (g.size() <= kMaxTombstones) return;
    std::vector<std::pair<std::string, std::int64_t>> v(g.begin(), g.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    v.resize(kMaxTombstones);
    g = Graves(v.begin(), v.end());
}
}  // namespace

std::expected<std::vector<NotatKort>, std::string> sorvi_notat_liste(const NotesApp& app) {
    auto dir = app_notes_dir(app);
    if (!dir) return std::unexpected(dir.error());
    std::vector<NotatKort> out;
    for (const auto& n : list_notes(*dir)) out.push_back(NotatKort::from_notat(n));
    return out;
}

// The empty note is on disk at once, but the sync is not woken, since sync_rest uploads no blank
// note that the account lacks.
std::expected<Notat, std::string> sorvi_notat_ny(const NotesApp& app) {
    auto dir = app_notes_dir(app);
    if (!dir) return std::unexpected(dir.error());
    const auto now = now_ms();
    Notat n{new_note_id(), "", now, now};
    std::lock_guard lk(NOTES_LOCK);
    if (auto w = write_note(*dir, n); !w) return std::unexpected(w.error());
    return n;
}

std::expected<Notat, std::string> sorvi_notat_lagre(const NotesApp& app, const std::string& id,
                                                    const std::string& tekst) {
    auto dir = app_notes_dir(app);
    if (!dir) return std::unexpected(dir.error());
    Notat out;
    {
        std::lock_guard lk(NOTES_LOCK);
        const auto now = now_ms();
        if (sorvi_text::char_count(tekst) > kMaxNoteChars) return std::unexpected(std::string("for_langt"));
        auto graves = synk::read_tombstones(*dir);
        auto stored = read_note(*dir, id);
        // Saving the same text keeps the old time, so it does not count as a newer edit in the
        // sync.
        if (stored && stored->tekst == tekst) {
            out = *stored;
        } else {
            if (stored) {
                // One past the stored time when the clock lags: stored 5000 and now 4000 give
                // 5001, so the account's copy from 5000 loses.
                out = {stored->id, tekst, stored->opprettet, std::max(now, stored->endret + 1)};
            } else {
                // The note was deleted or never stored. It is made again with a time after its
                // tombstone (900 gives at least 901), so that the account's deletion does not win
                // over it.
                auto g = graves.find(id);
                out = {id, tekst, now, std::max(now, g != graves.end() ? g->second + 1 : std::int64_t{1})};
            }
            if (auto w = write_note(*dir, out); !w) return std::unexpected(w.error());
        }
    }
    synk::wake(true);
    return out;
}

std::expected<std::optional<Notat>, std::string> sorvi_notat_hent(const NotesApp& app, const std::string& id) {
    auto dir = app_notes_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return read_note(*dir, id);
}

std::expected<std::optional<Notat>, std::string> sorvi_notat_slett(const NotesApp& app, const std::string& id) {
    auto dir = app_notes_dir(app);
    if (!dir) return std::unexpected(dir.error());
    std::optional<Notat> was;
    {
        std::lock_guard lk(NOTES_LOCK);
        const auto now = now_ms();
        was = read_note(*dir, id);
        if (!was) return std::optional<Notat>{};
        if (auto d = delete_note(*dir, id); !d) return std::unexpected(d.error());
        auto graves = synk::read_tombstones(*dir);
        // Were the clock behind, a plain now could lie before the account's copy (4000 against
        // 5000), and the sync would fetch the note back; 5001 makes the deletion the later event.
        graves[id] = std::max(now, was->endret + 1);
        cap(graves);
        if (auto w = synk::write_tombstones(*dir, graves); !w) return std::unexpected(w.error());
    }
    synk::wake(true);
    return was;
}

std::expected<Notat, std::string> sorvi_notat_angre(const NotesApp& app, const Notat& notat) {
    auto dir = app_notes_dir(app);
    if (!dir) return std::unexpected(dir.error());
    Notat back;
    {
        std::lock_guard lk(NOTES_LOCK);
        const auto now = now_ms();
        if (!is_valid_note_id(notat.id)) return std::unexpected(std::string("ugyldig_id"));
        auto graves = synk::read_tombstones(*dir);
        std::optional<std::int64_t> removed;
        if (auto g = graves.find(notat.id); g != graves.end()) {
            removed = g->second;
            graves.erase(g);
        }
        // With a tombstone at 5001 and the clock at 4000, the restored note gets 5002.
        const std::int64_t floor = std::max(removed.value_or(0), notat.endret);
        // A record at the very end of the range cannot get a later time.
        const std::int64_t next = floor == std::numeric_limits<std::int64_t>::max() ? floor : floor + 1;
        back = {notat.id, notat.tekst, notat.opprettet, std::max(now, next)};
        // The note goes first: if the tombstones then fail to be written, note and tombstone stand
        // side by side, and sync_rest lets the note decide.
        if (auto w = write_note(*dir, back); !w) return std::unexpected(w.error());
        if (removed)
            if (auto w = synk::write_tombstones(*dir, graves); !w) return std::unexpected(w.error());
    }
    synk::wake(true);
    return back;
}

void register_coordinator_press(CoordinatorPress press) {
    std::lock_guard lk(g_press_mu);
    press_slot() = std::move(press);
}

void sorvi_notat_dikter() {
    CoordinatorPress press;
    {
        std::lock_guard lk(g_press_mu);
        // A copy is called after the lock is released, so a press that registers another one does
        // not deadlock.
        press = press_slot();
    }
    if (!press) {
        platform::log::warn("orvik_app_lib::signal_handle", "TranscriptionCoordinator not initialized");
        return;
    }
    press("transcribe", "notat");
}

NotatSynkStatus sorvi_notat_synk_status(const synk::SynkApp& app) {
    try {
        NotatSynkStatus s;
        std::optional<std::string> owner;
        if (app.konto) {
            app.konto->ensure_loaded(app.konto->now());
            if (auto o = app.konto->owner()) owner = o->user_id;
        }
        s.innlogget = owner.has_value();
        if (owner && app.data_dir)
            if (auto data = app.data_dir()) s.pa = synk::read_switch(notes_dir(*data, owner));
        // Taken only now: read_switch above may lock the same mutex when it meets a damaged switch
        // file.
        std::lock_guard lk(synk::SYNK_STATE.mu);
        s.sist = synk::SYNK_STATE.state.sist;
        s.feil = synk::SYNK_STATE.state.feil;
        return s;
    } catch (const std::exception&) {
        return {};
    }
}

bool sorvi_notat_sett_synk(const synk::SynkApp& app, bool pa) {
    try {
        if (!app.konto) return false;
        auto& k = *app.konto;
        k.fresh_access_token();
        k.ensure_loaded(k.now());
        auto owner = k.owner();
        if (!owner || !owner->access_token || owner->access_token->empty()) return false;
        // The account is changed first; a failed request leaves the local switch file as it was.
        auto a = k.backend().request("PUT", k.backend().url("/auth/v1/user"),
                                     nlohmann::json{{"data", {{"vokra_notat_synk", pa}}}}, owner->access_token);
        if (!a || a->status < 200 || a->status > 299) return false;
        if (app.data_dir)
            if (auto data = app.data_dir()) synk::write_switch(notes_dir(*data, owner->user_id), pa);
        {
            // The answer just given counts as a fresh reading, so run does not ask the account
            // again for the next minute.
            std::lock_guard lk(synk::SYNK_STATE.mu);
            synk::SYNK_STATE.state.switch_read = std::make_pair(owner->user_id, platform::default_clock()->now());
            synk::SYNK_STATE.state.feil.reset();
        }
        if (pa) synk::wake(false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool sorvi_notat_synk(const synk::SynkApp& app) {
    {
        std::lock_guard lk(synk::SYNK_STATE.mu);
        const auto& start = synk::SYNK_STATE.state.latest_start;
        if (start) {
            const auto since = platform::default_clock()->now() - *start;
            if (since < std::chrono::seconds(15)) return false;
        }
    }
    try {
        auto r = synk::run(app);
        // r alone only says that the run succeeded; its value says whether notes changed.
        return r && *r;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace sorvi::notat
