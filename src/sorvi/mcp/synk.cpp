// One pass of the minutes sync against the back end's table.
#include "sorvi/mcp/synk.h"

#include "json/salvage.h"
#include "json/strict.h"
#include "platform/base/damaged_file.h"
#include "platform/base/bounded_json.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mcp/mappe.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/privat.h"

namespace sorvi::mcp::synk {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTable = "/rest/v1/mote_referat";
// A page shorter than this is taken as the last one, so list_ids needs the server to fill its
// pages up to this size.
constexpr std::size_t kPage = 500;
constexpr std::size_t kMostRows = 100'000;
constexpr std::size_t kDeleteBatch = 50;
constexpr std::size_t kSendBatch = 10;
constexpr std::chrono::seconds kTimeout{30};

fs::path record_path(const fs::path& data) { return mcp_dir(data) / "synk.json"; }

// Sends one request to the table and sorts the outcome: no connection is nett, 401 or 403 is
// innlogging, and any other status outside 200 to 299 is server. run acts on the difference, since
// only server makes it try the rows of a batch one by one. The query is appended as it stands, so
// callers encode their values first.
std::expected<std::string, SynkFeil> request(const Backend& b, const Account& a, const std::string& method,
                                             const std::string& query,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::string body = {}) {
    auto r = send(b, method, std::string(kTable) + "?" + query, headers, std::move(body), a.access_token, kTimeout);
    if (!r) return std::unexpected(r.error() == BackendFailure::network ? SynkFeil::nett : SynkFeil::server);
    if (r->status >= 200 && r->status <= 299) return std::move(r->body);
    if (r->status == 401 || r->status == 403) return std::unexpected(SynkFeil::innlogging);
    return std::unexpected(SynkFeil::server);
}

// Gives every id or an error, never a part, because run would take a missing id for a row that has
// to be sent again. The fixed order by mote_id keeps the pages from overlapping. With 1,200 rows
// the offsets are 0, 500 and 1000, and the third page's 200 rows end the loop; with exactly 500
// rows a second, empty page does.
std::expected<std::set<std::string>, SynkFeil> list_ids(const Backend& b, const Account& a) {
    std::set<std::string> ids;
    for (std::size_t offset = 0;;) {
        auto body = request(b, a, "GET",
                            "select=mote_id&user_id=eq." + form_value(a.user_id) + "&order=mote_id&limit=" +
                                std::to_string(kPage) + "&offset=" + std::to_string(offset),
                            {});
        if (!body) return std::unexpected(body.error());
        auto v = platform::parse_json_or_discarded(*body);
        if (!v.is_array()) return std::unexpected(SynkFeil::server);
        for (const auto& row : v) {
            if (!row.is_object() || !row.contains("mote_id") || !row["mote_id"].is_string())
                return std::unexpected(SynkFeil::server);
            ids.insert(row["mote_id"].get<std::string>());
        }
        if (v.size() < kPage) return ids;
        offset += v.size();
        // Reached only after a full page, so a table of 100,000 rows or more ends the pass here,
        // before anything is deleted or sent.
        if (offset >= kMostRows) return std::unexpected(SynkFeil::server);
    }
}

// Without a list every row of the account goes; with a list, only the named ones. An empty list is
// therefore not the same as none: it deletes nothing.
std::expected<void, SynkFeil> delete_rows(const Backend& b, const Account& a,
                                          const std::optional<std::vector<std::string>>& ids) {
    std::string query = "user_id=eq." + form_value(a.user_id);
    if (ids) {
        std::string list;
        for (const auto& id : *ids) {
            // The ids are joined with commas inside in.(...) without quotes, so an id that is not
            // a valid meeting id is left out of the list.
            if (!mote::valid_meeting_id(id)) continue;
            if (!list.empty()) list += ",";
            list += id;
        }
        if (list.empty()) return {};
        query += "&mote_id=in.(" + form_value(list) + ")";
    }
    auto r = request(b, a, "DELETE", query, {{"Prefer", "return=minimal"}});
    if (!r) return std::unexpected(r.error());
    return {};
}

// One request carries the whole batch. A row with the same user_id and mote_id is merged into the
// one in the table, so sending a row twice does no harm.
std::expected<void, SynkFeil> upsert_rows(const Backend& b, const Account& a, const std::vector<const LocalRow*>& rows) {
    Json body = Json::array();
    for (const auto* r : rows) body.push_back(r->row);
    auto r = request(b, a, "POST", "on_conflict=user_id,mote_id",
                     {{"Prefer", "resolution=merge-duplicates,return=minimal"}, {"Content-Type", "application/json"}},
                     strict_json::dump(body));
    if (!r) return std::unexpected(r.error());
    return {};
}

// Loads the state again under the lock instead of saving the copy that run was given, so that
// settings changed since the cycle began are not put back.
void clear_pending_deletion(const fs::path& data) {
    std::lock_guard lk(TILSTAND_LOCK);
    McpTilstand t = McpTilstand::load(data);
    t.venter_sletting = false;
    t.venter_sletting_for.reset();
    (void)t.save(data);
}

}  // namespace

std::string_view text_of(SynkFeil f) {
    switch (f) {
        case SynkFeil::nett: return "nett";
        case SynkFeil::innlogging: return "innlogging";
        default: return "server";
    }
}

namespace {

// Accepts only a wholly sound record: a repeated name or a value of the wrong type gives none,
// which sends load_kept on to salvage. A missing member is no damage, so "{}" reads as an empty
// record.
std::optional<Record> read_whole(std::string_view text) {
    auto v = strict_json::parse(text, {.refuse_duplicates = true});
    if (!v || !v->is_object()) return std::nullopt;
    Record r;
    if (auto it = v->find("user_id"); it != v->end()) {
        if (!it->is_string()) return std::nullopt;
        r.user_id = it->get<std::string>();
    }
    if (auto it = v->find("rader"); it != v->end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [k, fp] : it->items()) {
            if (!fp.is_string()) return std::nullopt;
            r.rader[k] = fp.get<std::string>();
        }
    }
    return r;
}

}  // namespace

Record Record::load(const fs::path& data) { return load_kept(data).value_or(Record{}); }

// Tries the strict reading first and salvages only when that fails. A file that cannot be read
// counts as an empty record, whereas none tells run to stop.
std::optional<Record> Record::load_kept(const fs::path& data) {
    auto text = platform::read_own_file(record_path(data));
    if (!text) return Record{};
    if (auto whole = read_whole(*text)) return *whole;
    // Of a damaged record, the account it names and each meeting's row
    // whose fingerprint still reads: those decide as before. A meeting
    // whose row was lost is sent again and never deleted on the account on
    // its say. Without the account's name nothing of it is the account's.
    const auto members = strict_json::salvage_object(*text, false);
    Record r;
    if (members.object)
        if (auto id = strict_json::readable_string(*members.object, "user_id")) {
            r.user_id = *id;
            r.rader = strict_json::readable_digests(*members.object, "rader");
        }
    const bool any = !r.user_id.empty();
    // The salvaged text is offered as the new content only when the account's name was read;
    // otherwise there is nothing to put in its place.
    auto kept = platform::damaged::repair(platform::own_place(record_path(data)).path, "motesynk", r.rader.size(),
                                          any ? std::optional<std::string>(r.to_text()) : std::nullopt, *text);
    if (kept) return r;
    platform::log::warn(kLogTarget, "Notes sync: the damaged {} was not repaired ({})", record_path(data).string(),
                        kept.error().message);
    // Written anew since it was read: what it holds now.
    text = platform::read_own_file(record_path(data));
    if (text)
        if (auto now = read_whole(*text)) return now;
    return std::nullopt;
}

std::string Record::to_text() const {
    strict_json::Ordered o = strict_json::Ordered::object();
    o["user_id"] = user_id;
    o["rader"] = strict_json::Ordered::object();
    for (const auto& [k, v] : rader) o["rader"][k] = v;
    return o.dump(2);
}

void Record::save(const fs::path& data, const Record& r) {
    ensure_mcp_dir(data);
    (void)mote::privat::write_private(record_path(data), r.to_text());
}

// A row is left out only when the table has it and the record holds the same fingerprint. A row
// that vanished from the table is thus sent again though nothing changed here, and so is one whose
// record entry was lost.
std::vector<std::string> rows_to_send(const std::vector<LocalRow>& local, const std::set<std::string>& in_table,
                                      const std::map<std::string, std::string>& rader) {
    std::vector<std::string> out;
    for (const auto& r : local) {
        auto it = rader.find(r.mote_id);
        if (in_table.contains(r.mote_id) && it != rader.end() && it->second == r.fingerprint) continue;
        out.push_back(r.mote_id);
    }
    return out;
}

std::vector<std::string> ids_to_delete(const std::set<std::string>& in_table, const std::set<std::string>& local,
                                       const std::map<std::string, std::string>& rader) {
    // With a, b and c in the table, only a here, and a and b in the record, b is deleted; c stays
    // because this computer never sent it.
    std::vector<std::string> out;
    for (const auto& id : in_table)
        if (!local.contains(id) && rader.contains(id)) out.push_back(id);
    return out;  // the set keeps them in ascending byte order
}

// Settles a pending deletion first, then lists the table, deletes what is gone here and sends what
// is new or changed. The record is saved after the deletions and after each batch, so a pass that
// breaks off is taken up by the next one from there.
std::expected<Pass, SynkFeil> run(const Backend& b, const Account& a, const fs::path& data, const McpTilstand& state) {
    // A pending deletion that names no account counts for whichever one is signed in; one that
    // names another account is left waiting.
    const bool mine = !a.user_id.empty() && state.venter_sletting &&
                      (!state.venter_sletting_for || *state.venter_sletting_for == a.user_id);
    if (mine) {
        if (!state.synk) {
            // The rows go before the mark is cleared. If the request fails, the mark stays and the
            // next cycle tries again.
            if (auto d = delete_rows(b, a, std::nullopt); !d) return std::unexpected(d.error());
            clear_pending_deletion(data);
            Record::save(data, {});
            platform::log::info(kLogTarget, "Notes sync: off, every row deleted");
            return Pass{0};
        }
        // The sync is on again, so the deletion is dropped and the rows stay in the table.
        clear_pending_deletion(data);
    } else if (!state.synk) {
        return std::unexpected(SynkFeil::innlogging);
    }

    auto loaded = Record::load_kept(data);
    // Going on would reach the saves below and write over a damaged record that could not be kept
    // aside.
    if (!loaded) return std::unexpected(SynkFeil::server);
    Record rec = std::move(*loaded);
    // Another account's record says nothing about this one's rows. Starting empty sends every
    // local row and deletes none.
    if (rec.user_id != a.user_id) rec = {a.user_id, {}};
    const auto local = build_rows(data, a.user_id, state.synk_transkript);
    auto in_table = list_ids(b, a);
    if (!in_table) return std::unexpected(in_table.error());
    const auto to_send = rows_to_send(local, *in_table, rec.rader);
    std::set<std::string> local_ids;
    std::map<std::string, const LocalRow*> by_id;
    for (const auto& r : local) {
        local_ids.insert(r.mote_id);
        // The pointers stay good because local is never changed after this. Every id in to_send
        // comes from local, so the lookups below find their row.
        by_id[r.mote_id] = &r;
    }
    const auto to_delete = ids_to_delete(*in_table, local_ids, rec.rader);
    // 120 ids go as 50, 50 and 20. If a batch fails, the record still names all of them, so the
    // next pass deletes those left in the table.
    for (std::size_t i = 0; i < to_delete.size(); i += kDeleteBatch) {
        std::vector<std::string> batch(to_delete.begin() + i,
                                       to_delete.begin() + std::min(to_delete.size(), i + kDeleteBatch));
        if (auto d = delete_rows(b, a, batch); !d) return std::unexpected(d.error());
    }
    // Must come after the deletions: an id dropped from the record can no longer be chosen by
    // ids_to_delete.
    std::erase_if(rec.rader, [&](const auto& kv) { return !local_ids.contains(kv.first); });
    Record::save(data, rec);

    std::size_t refused = 0;
    for (std::size_t i = 0; i < to_send.size(); i += kSendBatch) {
        std::vector<const LocalRow*> batch;
        for (std::size_t j = i; j < std::min(to_send.size(), i + kSendBatch); ++j) batch.push_back(by_id[to_send[j]]);
        auto sent = upsert_rows(b, a, batch);
        if (sent) {
            for (const auto* r : batch) rec.rader[r->mote_id] = r->fingerprint;
            Record::save(data, rec);
            continue;
        }
        // A server refusal may be due to a single row, so the batch is tried again row by row.
        // Network and sign-in failures would meet the other rows too and end the pass.
        if (sent.error() != SynkFeil::server) return std::unexpected(sent.error());
        for (const auto* r : batch) {
            auto one = upsert_rows(b, a, {r});
            if (one) {
                rec.rader[r->mote_id] = r->fingerprint;
            } else if (one.error() == SynkFeil::server) {
                // The record is left as it was for a refused row, so the next pass sends it again.
                ++refused;
            } else {
                // Keeps the rows of this batch that were accepted before the failure from being
                // sent again.
                Record::save(data, rec);
                return std::unexpected(one.error());
            }
        }
        Record::save(data, rec);
    }
    platform::log::info(kLogTarget, "Notes sync: {} up, {} refused, {} deleted, {} here", to_send.size() - refused,
                        refused, to_delete.size(), local.size());
    // With 40 local rows, 12 to send and 2 refused, the log says 10 up and the count is 38.
    return Pass{local.size() - refused};
}

}  // namespace sorvi::mcp::synk

#include "sorvi/mcp/mcp.h"

namespace sorvi::mcp::synk {

// Without a data folder, or with neither sync nor deletion wanted, only the team refresh runs.
void cycle(const SyncApp& app) {
    auto data = app.team.data_dir ? app.team.data_dir() : std::unexpected(std::string("ingen_mappe"));
    if (data) {
        const McpTilstand state = McpTilstand::load(*data);
        if (state.synk || state.venter_sletting) {
            // Comes before the account is read, so that the account carries the renewed token.
            if (app.fresh_access_token) app.fresh_access_token();
            auto account = app.account ? app.account() : std::nullopt;
            if (!account) {
                std::lock_guard lk(SYNK_INFO_LOCK);
                SYNK_INFO.feil = "ikke_innlogget";
            } else {
                // SYNK_INFO_LOCK is not held during the pass, only while its outcome is written,
                // so readers do not wait for the network.
                auto r = run(app.team.backend, *account, *data, state);
                if (r) {
                    std::lock_guard lk(SYNK_INFO_LOCK);
                    SYNK_INFO = {app.team.now_ms ? app.team.now_ms() : 0, std::uint32_t(r->count), std::nullopt};
                } else {
                    platform::log::info(kLogTarget, "Notes sync: run failed ({})", text_of(r.error()));
                    std::lock_guard lk(SYNK_INFO_LOCK);
                    // Only the error is set; the time and count of the last good pass stay. A good
                    // pass replaces all three and so clears the error.
                    SYNK_INFO.feil = std::string(text_of(r.error()));
                }
            }
        }
    }
    (void)team::refresh(app.team);
}

}  // namespace sorvi::mcp::synk
