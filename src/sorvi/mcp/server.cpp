/*
 * Answers JSON-RPC requests about the user's meetings, one message or batch per line. run finds
 * the data folder and hands stdin and stdout to serve, which takes a line from LineReader, parses
 * it and passes each message to handle_message; that replies from the definitions here or through
 * call_tool. Apart from lines that are too long or do not parse, only a message with an id gets a
 * reply. The access switch is read again for each line, and turning it off ends the loop. Between
 * messages only the reader's buffer and position are kept.
 */
#include "sorvi/mcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json/strict.h"
#include "managers/model/host.h"
#include "portable/portable.h"
#include "sorvi/mcp/tekst.h"
#include "sorvi/mcp/tilgang.h"
#include "utils/text.h"
#include "version.h"

namespace sorvi::mcp::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstructions =
    "Read-only access to the user's meeting notes (referater) made by Vokra on their Mac. Use list_meetings or "
    "search_meetings to find a meeting, then get_meeting for its notes. The notes are drafts made by AI; cite the "
    "time in the meeting when it matters.";

Json string_prop(std::string_view description) {
    return Json{{"type", "string"}, {"description", std::string(description)}};
}

Json bool_prop(std::string_view description) {
    return Json{{"type", "boolean"}, {"default", false}, {"description", std::string(description)}};
}

// Without required the key is left out of the schema altogether, which makes every argument
// optional, as for list_meetings.
Json object_schema(Json properties, std::optional<Json> required = std::nullopt) {
    Json s{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (required) s["required"] = std::move(*required);
    return s;
}

// Starts from the first listed version and takes the client's own if it is in the list, so an
// unknown, missing or non-string version is answered with the first.
Json initialize_result(const Json& params) {
    std::string version = kProtocolVersions[0];
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        if (it != params.end() && it->is_string())
            for (const char* v : kProtocolVersions)
                if (it->get_ref<const std::string&>() == v) version = v;
    }
    return Json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "vokra"}, {"title", "Vokra"}, {"version", vokra::build_version()}}},
                {"instructions", std::string(kInstructions)}};
}

// Loads the state on each call, so a switch changed by the application reaches a server that is
// already running.
bool local_access(const fs::path& data) { return McpTilstand::load(data).lokal; }

// Reads lines of at most kLineLimit bytes from a descriptor.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    enum class Got { line, too_large, end, failed };

    // One line (with its newline when it had one) into `out`.
    Got next(std::string& out) {
        out.clear();
        while (true) {
            auto nl = buf_.find('\n', pos_);
            // The limit includes the newline: kLineLimit - 1 bytes and a newline pass, while one
            // byte more falls to the next test and is dropped.
            if (nl != std::string::npos && nl - pos_ + 1 <= kLineLimit) {
                out.assign(buf_, pos_, nl - pos_ + 1);
                pos_ = nl + 1;
                return Got::line;
            }
            if (buffered() >= kLineLimit) return skip_rest();
            // Input may end without a newline; what is left is given out as a last line, and the
            // following call answers end.
            if (eof_) {
                if (buffered() == 0) return Got::end;
                out.assign(buf_, pos_);
                pos_ = buf_.size();
                return Got::line;
            }
            auto r = fill();
            if (r == Got::failed) return r;
        }
    }

private:
    std::size_t buffered() const { return buf_.size() - pos_; }

    // Got::line only means that the caller may look again, also at the end of input. Consumed
    // bytes are erased first, and fewer than kLineLimit unread ones remain when this is called, so
    // the buffer stays below kLineLimit + 65536 bytes.
    Got fill() {
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        char chunk[65536];
        while (true) {
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                buf_.append(chunk, std::size_t(n));
                return Got::line;
            }
            if (n == 0) {
                eof_ = true;
                return Got::line;
            }
            if (errno == EINTR) continue;
            // A descriptor that is not open counts as the end of input, so serve returns 0 for it
            // and not 1.
            if (errno == EBADF) {
                eof_ = true;
                return Got::line;
            }
            return Got::failed;
        }
    }

    // The line has reached the limit: drop it through its newline.
    Got skip_rest() {
        // The first kLineLimit bytes hold no newline (else next() had found it).
        pos_ += kLineLimit;
        // The rest of the line is thrown away piece by piece, so its length does not make the
        // buffer grow. If the input ends first, too_large is still reported and the next call
        // answers end.
        while (true) {
            auto nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                pos_ = nl + 1;
                return Got::too_large;
            }
            buf_.clear();
            pos_ = 0;
            if (eof_) return Got::too_large;
            if (fill() == Got::failed) return Got::failed;
        }
    }

    int fd_;
    std::string buf_;
    // Start of the unread bytes; those before it are used up and are erased at the next fill.
    std::size_t pos_ = 0;
    bool eof_ = false;
};

// A pipe may take only part of the text, so each round continues at off; an interrupted write is
// repeated.
bool write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += std::size_t(n);
    }
    return true;
}

bool answer(int fd, const Json& a) { return write_all(fd, strict_json::dump(a) + "\n"); }

}  // namespace

Json error_response(const Json& id, int code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json result_response(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Every tool built here is announced as read-only and repeatable, so a tool that changes data
// needs other annotations.
Json tool_definition(std::string_view name, std::string_view title, std::string_view description, Json input_schema) {
    return Json{{"name", name},
                {"title", title},
                {"description", description},
                {"inputSchema", std::move(input_schema)},
                {"annotations",
                 {{"title", title},
                  {"readOnlyHint", true},
                  {"destructiveHint", false},
                  {"idempotentHint", true},
                  {"openWorldHint", false}}}};
}

Json filter_properties() {
    return Json{{"from", string_prop("First day, YYYY-MM-DD (local time, inclusive).")},
                {"to", string_prop("Last day, YYYY-MM-DD (inclusive).")},
                {"folder", string_prop("Only meetings in this folder (id or name, see list_folders).")},
                {"limit",
                 {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"description", "Most results (default 20)."}}}};
}

// The names listed here come back through tools/call and must be ones that call_tool knows, or the
// client gets "unknown tool".
Json tool_definitions() {
    Json list_props = filter_properties();
    list_props["query"] = string_prop("Words that must be in the title or the participant names.");
    Json search_props = filter_properties();
    search_props["query"] = string_prop("The words to find.");
    search_props["in_transcript"] = bool_prop("Also search the transcripts.");
    return Json::array(
        {tool_definition("list_meetings", "List meetings",
                         "List the user's meetings recorded with Vokra, newest first: title, start time, duration, "
                         "participants, folder and a short summary. Filter by date range, folder, or words in the "
                         "title or participant names.",
                         object_schema(std::move(list_props))),
         tool_definition("get_meeting", "Get meeting notes",
                         "Get one meeting's notes: title, time, duration, participants, summary, decisions, tasks "
                         "(with owner and due date) and main points, each with the time in the meeting and the quote "
                         "it rests on. The full transcript only when include_transcript is true.",
                         object_schema({{"id", string_prop("The meeting id from list_meetings or search_meetings.")},
                                        {"include_transcript", bool_prop("Also return the transcript (long).")}},
                                       Json::array({"id"}))),
         tool_definition("search_meetings", "Search meetings",
                         "Search the meeting notes (title, participants, summary, decisions, tasks, main points) for "
                         "words; every word must match. Returns the matching meetings with the matching lines. Set "
                         "in_transcript to search the transcripts too.",
                         object_schema(std::move(search_props), Json::array({"query"}))),
         tool_definition("list_folders", "List folders",
                         "List the user's meeting folders with the number of meetings in each. Use a folder's id or "
                         "name as the folder filter.",
                         object_schema(Json::object()))});
}

// None means that nothing is sent. {"method":"ping"} has no id and is a notification,
// {"id":7,"result":{}} is itself an answer, and {"id":7} alone gets -32600 under id 7. An id of
// null counts as present.
std::optional<Json> handle_message(const fs::path& data, const Json& message) {
    if (!message.is_object()) return std::nullopt;
    auto id_it = message.find("id");
    const bool has_id = id_it != message.end();
    auto method_it = message.find("method");
    const bool has_method = method_it != message.end() && method_it->is_string();
    if (!has_method || !has_id) {
        if (!has_id) return std::nullopt;
        if (message.contains("result") || message.contains("error")) return std::nullopt;
        return error_response(*id_it, -32600, "invalid request");
    }
    const Json& id = *id_it;
    const std::string& method = method_it->get_ref<const std::string&>();
    auto params_it = message.find("params");
    const Json params = params_it != message.end() ? *params_it : Json::object();

    if (method == "initialize") return result_response(id, initialize_result(params));
    if (method == "ping") return result_response(id, Json::object());
    if (method == "tools/list") return result_response(id, Json{{"tools", tool_definitions()}});
    if (method == "resources/list") return result_response(id, Json{{"resources", Json::array()}});
    if (method == "resources/templates/list") return result_response(id, Json{{"resourceTemplates", Json::array()}});
    if (method == "prompts/list") return result_response(id, Json{{"prompts", Json::array()}});
    if (method == "tools/call") {
        // A missing or non-string name stays empty and goes to call_tool like any other. Arguments
        // are passed on in whatever type they came, so call_tool has to handle values that are not
        // objects.
        std::string name;
        Json args = Json::object();
        if (params.is_object()) {
            auto n = params.find("name");
            if (n != params.end() && n->is_string()) name = n->get<std::string>();
            auto a = params.find("arguments");
            if (a != params.end()) args = *a;
        }
        auto result = call_tool(data, name, args);
        if (!result) return error_response(id, -32602, "unknown tool: " + name);
        return result_response(id, std::move(*result));
    }
    return error_response(id, -32601, "method not found");
}

// Returns 0 when the input ends or access is off, 1 when reading or writing fails. Lines are
// handled one at a time, so answers leave in the order the lines came.
int serve(const fs::path& data, int in_fd, int out_fd) {
    LineReader reader(in_fd);
    std::string line;
    while (true) {
        const auto got = reader.next(line);
        if (got == LineReader::Got::failed) return 1;
        if (got == LineReader::Got::end) return 0;
        // Tested after the read, which can block for long: a line that arrives after access was
        // turned off gets no answer, and the server ends.
        if (!local_access(data)) return 0;
        if (got == LineReader::Got::too_large) {
            // The line was dropped without being parsed, so its id is unknown and the answer
            // carries null.
            if (!answer(out_fd, error_response(nullptr, -32600, "request too large"))) return 1;
            continue;
        }
        const std::string text = utils::to_valid_utf8(line);
        const auto trimmed = tekst::trim(text);
        // Blank lines between messages are passed over and do not count as parse errors.
        if (trimmed.empty()) continue;
        auto value = strict_json::parse(trimmed);
        if (!value) {
            if (!answer(out_fd, error_response(nullptr, -32700, "parse error"))) return 1;
            continue;
        }
        std::optional<Json> reply;
        if (value->is_array()) {
            // A batch gets one array of answers. A ping with id 1 beside a notification gives an
            // array of one; a batch of notifications alone sends nothing.
            Json answers = Json::array();
            for (const auto& m : *value)
                if (auto a = handle_message(data, m)) answers.push_back(std::move(*a));
            if (!answers.empty()) reply = std::move(answers);
        } else {
            reply = handle_message(data, *value);
        }
        if (reply && !answer(out_fd, *reply)) return 1;
    }
}

// A folder given by the caller goes before the default one. Notices go to stderr, because stdout
// carries the answers and a stray line there would disturb the client's parsing.
int run(const std::optional<fs::path>& data_dir) {
    managers::model::read_hf_home();
    fs::path data;
    if (data_dir) {
        data = *data_dir;
    } else {
        auto d = portable::app_data_dir();
        if (!d) {
            std::fputs("vokra: no data folder\n", stderr);
            return 1;
        }
        data = *d;
    }
    if (!local_access(data)) std::fputs("vokra: «Claude på denne maskinen» is off in Vokra\n", stderr);
    if (!local_access(data)) return 0;
    return serve(data, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace sorvi::mcp::server
