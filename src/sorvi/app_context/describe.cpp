// The kind of the frontmost application, for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// Builds the type description of the six application kinds by passing describe_enum the registry,
// the type's name, its documentation and a text for each value. The value names are the same
// strings as the row keys in kAppsJson, so renaming a kind means changing both.
command_frame::TypeDescription AppKind(command_frame::TypeRegistry& r) {
    return describe_enum(
        r, "AppKind",
        {"The six kinds of app Vokra tells apart (PRD C1, with «Chat» split into",
         "personal «Meldinger» and «Jobbchat», IDEBANK Idé 4). The engine knows",
         "five categories: both chats run as its chat category."},
        {{"ki_og_terminal", {"AI assistants, terminals and code editors: code-safe, no layout."}},
         {"epost", {"Mail apps: the e-mail layout."}},
         {"meldinger", {"Messenger, Snapchat, WhatsApp, Meldinger, Telegram, Signal, Discord."}},
         {"jobbchat", {"Slack, Teams, Google Chat."}},
         {"dokument", {"Word, Pages, Notes, Notion, Obsidian."}},
         {"annet", {"«Andre apper»: browsers, Vokra itself, secure input, anything else."}}});
}

}  // namespace commands::describers
