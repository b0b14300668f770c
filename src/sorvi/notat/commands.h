#pragma once
// The Notes window's commands. Each body blocks on the disk (the command
// dispatch runs it on the runtime's blocking pool) and answers with a value
// or an error text; none of them talks to the network except the sync
// switch, and none emits an event.
//
//   sorvi_notat_liste, _ny, _lagre(id, tekst), _hent(id), _slett(id),
//   _angre(notat), _dikter (synchronous), _synk_status, _sett_synk(pa), _synk
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.h"
#include "sorvi/notat/notat.h"
#include "sorvi/notat/synk.h"

namespace sorvi::notat {

STRICT_JSON_RECORD(Notat, SJ_FIELD(id).required(), SJ_FIELD(tekst).required(), SJ_FIELD(opprettet).required(),
                   SJ_FIELD(endret).required())
STRICT_JSON_RECORD(NotatKort, SJ_FIELD(id), SJ_FIELD(tittel), SJ_FIELD(utdrag), SJ_FIELD(opprettet),
                   SJ_FIELD(endret))

// For the window: is the switch on, and how the last run went.
struct NotatSynkStatus {
    bool innlogget = false;
    // «Synk notater» on for the account, as last known.
    bool pa = false;
    // Unix ms of the last run that went through.
    std::optional<std::int64_t> sist;
    // `nett`, `server`, `innlogging`, `ingen_tabell` or null.
    std::optional<std::string> feil;
    bool operator==(const NotatSynkStatus&) const = default;
};
STRICT_JSON_RECORD(NotatSynkStatus, SJ_FIELD(innlogget), SJ_FIELD(pa), SJ_FIELD(sist), SJ_FIELD(feil))

inline constexpr std::size_t kMaxNoteChars = 400'000;
inline constexpr std::size_t kMaxTombstones = 5'000;

std::expected<std::vector<NotatKort>, std::string> sorvi_notat_liste(const NotesApp& app);
std::expected<Notat, std::string> sorvi_notat_ny(const NotesApp& app);
std::expected<Notat, std::string> sorvi_notat_lagre(const NotesApp& app, const std::string& id,
                                                    const std::string& tekst);
std::expected<std::optional<Notat>, std::string> sorvi_notat_hent(const NotesApp& app, const std::string& id);
std::expected<std::optional<Notat>, std::string> sorvi_notat_slett(const NotesApp& app, const std::string& id);
std::expected<Notat, std::string> sorvi_notat_angre(const NotesApp& app, const Notat& notat);

// The press that starts a hands-free dictation: (binding id, source label),
// sent to the transcription coordinator once one is registered.
using CoordinatorPress = std::function<void(const std::string& binding, const std::string& source)>;
void register_coordinator_press(CoordinatorPress press);
// «Snakk videre»: the press "transcribe" from "notat"; before a coordinator
// exists only a warning is logged.
void sorvi_notat_dikter();

// The window's view: no network.
NotatSynkStatus sorvi_notat_synk_status(const synk::SynkApp& app);
// The switch: kept with the account, so every device follows. False when
// it did not reach the server (signed out, offline).
bool sorvi_notat_sett_synk(const synk::SynkApp& app, bool pa);
// The window came back or Notater opened: one run, unless one started in
// the last 15 s. True when notes here changed.
bool sorvi_notat_synk(const synk::SynkApp& app);

}  // namespace sorvi::notat
