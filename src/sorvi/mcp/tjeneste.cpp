/*
 * Dispatches the page's commands by exact name to the assistant functions or the team folder cache
 * and wraps what they return as answers. Both application bundles are moved in at construction and
 * live as long as the service. The calls run on the calling thread, so a team refresh holds its
 * command until the back end has answered or failed.
 */
#include "sorvi/mcp/tjeneste.h"

namespace sorvi::mcp {

namespace {

using command_frame::Answer;
using command_frame::Json;

Answer reply(const std::expected<McpStatus, std::string>& r) {
    if (!r) return command_frame::fail(Json(r.error()));
    return command_frame::value(*r);
}

// An absent or non-boolean argument counts as false, so a malformed call switches off rather than
// on.
bool flag(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

class ContextCommands final : public ContextServerService {
public:
    ContextCommands(McpApp app, team::TeamApp team_app) : app_(std::move(app)), team_(std::move(team_app)) {}

    Answer run(std::string_view command, const Json& args, const std::string&) override {
        if (command == "sorvi_mcp_status") return command_frame::value(status(app_));
        if (command == "sorvi_mcp_set_lokal") return reply(set_lokal(app_, flag(args, "pa")));
        if (command == "sorvi_mcp_set_synk") return reply(set_synk(app_, flag(args, "synk"), flag(args, "transkript")));
        if (command == "sorvi_mcp_koble_claude") return reply(koble_claude(app_));
        if (command == "sorvi_mcp_fjern_claude") return reply(fjern_claude(app_));
        if (command == "sorvi_team_list") return command_frame::value(team::cached_team_list(team_));
        if (command == "sorvi_team_oppdater") {
            auto r = team::refresh(team_);
            // A failed refresh is not reported to the page; it gets the list from the cache
            // instead.
            return command_frame::value(r ? *r : team::cached_team_list(team_));
        }
        return command_frame::fail(Json(command_frame::unknown_command_text(command)));
    }

private:
    McpApp app_;
    team::TeamApp team_;
};

}  // namespace

std::shared_ptr<ContextServerService> make_context_service(McpApp app, team::TeamApp team_app) {
    return std::make_shared<ContextCommands>(std::move(app), std::move(team_app));
}

}  // namespace sorvi::mcp
