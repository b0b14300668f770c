#pragma once
// The services through which command arms reach owners whose bodies live
// outside the command layer and have no typed entry of their own yet. An
// owner registers its service as managed state at set-up; until it does,
// its arms answer the handler's state text. The arm has already checked
// every declared argument (keys and types) when run() is called, so the
// service reads them without further checks; its result or rejection goes
// to the page unchanged (texts or the owner's short codes).
#include <string>
#include <string_view>

#include "command_frame/handler.h"

namespace command_frame {

class OwnerCommands {
public:
    virtual ~OwnerCommands() = default;
    // `command` is one of the owner's command names; `args` the call's
    // argument object; `window` the calling window's label.
    virtual Answer run(std::string_view command, const Json& args, const std::string& window) = 0;
};

}  // namespace command_frame

// Word lists, corrections and suggestions.
namespace sorvi::ordliste {
class WordListService : public command_frame::OwnerCommands {};
}  // namespace sorvi::ordliste

// Notes with account sync.
namespace sorvi::notat {
class NotesService : public command_frame::OwnerCommands {};
}  // namespace sorvi::notat

// Meetings: recording, the meeting list, speaker names, folders, feedback.
namespace sorvi::mote {
class MeetingService : public command_frame::OwnerCommands {};
// Meeting search and the meeting chat.
class MeetingSearchService : public command_frame::OwnerCommands {};
}  // namespace sorvi::mote

// The context server for assistants.
namespace sorvi::mcp {
class ContextServerService : public command_frame::OwnerCommands {};
}  // namespace sorvi::mcp

// Product services: logs, feedback, news, consent, channel, cloud status,
// contact, updates and the move to the programs folder.
namespace sorvi::tjenester {
class ProductService : public command_frame::OwnerCommands {};
}  // namespace sorvi::tjenester

// The calendar connection.
namespace sorvi::kalender {
class CalendarService : public command_frame::OwnerCommands {};
}  // namespace sorvi::kalender

// The dictation latency summary.
namespace sorvi::latency {
class LatencyService : public command_frame::OwnerCommands {};
}  // namespace sorvi::latency

// Cloud dictation's status.
namespace sorvi::sky {
class CloudService : public command_frame::OwnerCommands {};
}  // namespace sorvi::sky

// Argument enumerations that the arms decode for these owners.
namespace sorvi::mote {
enum class Verdi { opp, ned };
STRICT_JSON_ENUM(Verdi, "opp", "ned")
}  // namespace sorvi::mote

namespace sorvi::kalender {
enum class Leverandor { google, microsoft };
STRICT_JSON_ENUM(Leverandor, "google", "microsoft")
}  // namespace sorvi::kalender

namespace sorvi::tjenester {
enum class SamtykkeSvar { ja, nei, tom };
STRICT_JSON_ENUM(SamtykkeSvar, "ja", "nei", "tom")
enum class SamtykkeKilde { registrering, sporsmal, innstillinger };
STRICT_JSON_ENUM(SamtykkeKilde, "registrering", "sporsmal", "innstillinger")
enum class KanalSvar { google, ki, linkedin, youtube, sosiale, kollega, jobben, foredrag, presse, annet, hopp };
STRICT_JSON_ENUM(KanalSvar, "google", "ki", "linkedin", "youtube", "sosiale", "kollega", "jobben", "foredrag", "presse",
                 "annet", "hopp")
}  // namespace sorvi::tjenester
