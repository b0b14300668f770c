/*
 * Answers HTTP requests from an in-memory map, so that client code can run against a back end
 * whose replies and failures the test chooses. The constructor routes GET, DELETE and POST to
 * list, remove and upsert. These take the mutex and then go through user_of, which records the
 * request, spends a queued failure if there is one, and reads the caller from the token. The
 * test's thread sets up rows and failures and reads back what arrived through the public methods,
 * under the same mutex.
 */
#pragma once
// The back end's minutes table "/rest/v1/mote_referat" on 127.0.0.1: rows
// keyed by (user, mote_id), the user taken from the bearer token
// ("tok-<user>"); `eq.` and `in.()` filters, order, limit, offset, upsert on
// (user_id, mote_id); a row it refuses, and scripted 401 and 500 answers.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net_test_server.h"

namespace backend_fake {

class MinutesTable {
public:
    MinutesTable() {
        auto& r = server_.routes();
        r.Get("/rest/v1/mote_referat", [this](const httplib::Request& q, httplib::Response& a) { list(q, a); });
        r.Delete("/rest/v1/mote_referat", [this](const httplib::Request& q, httplib::Response& a) { remove(q, a); });
        r.Post("/rest/v1/mote_referat", [this](const httplib::Request& q, httplib::Response& a) { upsert(q, a); });
        server_.start();
    }
    std::string base() const { return server_.url(""); }

    // (user, mote_id) -> the row as sent.
    std::map<std::pair<std::string, std::string>, nlohmann::json> rows() const {
        std::lock_guard lk(mu_);
        return rows_;
    }
    void put(const std::string& user, const std::string& id) {
        std::lock_guard lk(mu_);
        // Goes straight into the map with the two key fields: refused ids are not looked at, and
        // nothing is added to seen().
        rows_[{user, id}] = nlohmann::json{{"user_id", user}, {"mote_id", id}};
    }
    void erase(const std::string& user, const std::string& id) {
        std::lock_guard lk(mu_);
        rows_.erase({user, id});
    }
    // Any upsert holding this meeting id is answered 400.
    void refuse(const std::string& id) {
        std::lock_guard lk(mu_);
        refused_.insert(id);
    }
    // The next request is answered with this status.
    void fail_next(int status) {
        std::lock_guard lk(mu_);
        // Calls queue up: fail_next(500) and then fail_next(401) answer the next two requests in
        // that order, whatever their method.
        fail_.push_back(status);
    }
    // The next listing is answered 200 with this body.
    void answer_next_listing(std::string body) {
        std::lock_guard lk(mu_);
        // Queued like the failures, but spent by a listing that has passed the token and user
        // checks; a scripted 401 leaves it waiting.
        listings_.push_back(std::move(body));
    }
    struct Seen {
        std::string method, query;
        std::size_t rows = 0;  // rows in an upsert
    };
    std::vector<Seen> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }
    void forget() {
        std::lock_guard lk(mu_);
        seen_.clear();
    }

private:
    // The caller, or none (answered 401).
    std::optional<std::string> user_of(const httplib::Request& q, httplib::Response& a) {
        // The callers hold mu_ already and the mutex is not recursive, so this must not lock.
        // Recording comes first so that failed requests show in seen() too. Without a '?', npos +
        // 1 wraps to 0 and the whole target is kept.
        seen_.push_back({q.method, q.target.substr(q.target.find('?') + 1)});
        if (!fail_.empty()) {
            a.status = fail_.front();
            fail_.pop_front();
            return std::nullopt;
        }
        const auto auth = q.get_header_value("Authorization");
        if (auth.rfind("Bearer tok-", 0) != 0) {
            a.status = 401;
            return std::nullopt;
        }
        // 11 is the length of "Bearer tok-", so "Bearer tok-ann" gives "ann".
        return auth.substr(11);
    }
    // The filter's value after `eq.`; the caller's own rows only.
    static bool owns(const httplib::Request& q, const std::string& user) {
        return q.get_param_value("user_id") == "eq." + user;
    }

    // The caller when the filter names it; else answered 401 or 400.
    std::optional<std::string> owner_of(const httplib::Request& q, httplib::Response& a) {
        auto user = user_of(q, a);
        if (user && !owns(q, *user)) {
            a.status = 400;
            return std::nullopt;
        }
        return user;
    }

    void list(const httplib::Request& q, httplib::Response& a) {
        std::lock_guard lk(mu_);
        auto user = owner_of(q, a);
        if (!user) return;
        if (!listings_.empty()) {
            a.set_content(listings_.front(), "application/json");
            listings_.pop_front();
            return;
        }
        std::vector<std::string> ids;
        for (const auto& [k, v] : rows_)
            if (k.first == *user) ids.push_back(k.second);  // the map keeps mote_id order
        const std::size_t offset = std::stoul(q.get_param_value("offset"));
        const std::size_t limit = std::stoul(q.get_param_value("limit"));
        nlohmann::json out = nlohmann::json::array();
        // With three ids, offset 2 and limit 2 give just the third; an offset at or past the end
        // gives an empty array.
        for (std::size_t i = offset; i < ids.size() && i < offset + limit; ++i) out.push_back({{"mote_id", ids[i]}});
        a.set_content(out.dump(), "application/json");
    }

    void remove(const httplib::Request& q, httplib::Response& a) {
        std::lock_guard lk(mu_);
        auto user = owner_of(q, a);
        if (!user) return;
        std::optional<std::set<std::string>> only;
        if (q.has_param("mote_id")) {
            std::string v = q.get_param_value("mote_id");
            if (v.rfind("in.(", 0) != 0 || v.back() != ')') {
                a.status = 400;
                return;
            }
            // "in.(a,b)" has 8 characters, so 3 are kept from index 4: "a,b".
            v = v.substr(4, v.size() - 5);
            only.emplace();
            // For "a,b" s goes 0, 2, 4 and the loop ends. The <= gives "in.()" one pass, which
            // puts an empty id in the set; the delete then matches that id instead of all the
            // caller's rows.
            for (std::size_t s = 0; s <= v.size();) {
                auto e = v.find(',', s);
                if (e == std::string::npos) e = v.size();
                only->insert(v.substr(s, e - s));
                s = e + 1;
            }
        }
        std::erase_if(rows_, [&](const auto& kv) {
            return kv.first.first == *user && (!only || only->contains(kv.first.second));
        });
        a.status = 204;
    }

    void upsert(const httplib::Request& q, httplib::Response& a) {
        std::lock_guard lk(mu_);
        auto user = user_of(q, a);
        if (!user) return;
        // With exceptions off, a body that is not JSON becomes a discarded value, which is no
        // array and gets the 400 below.
        auto body = nlohmann::json::parse(q.body, nullptr, false);
        if (q.get_param_value("on_conflict") != "user_id,mote_id" || !body.is_array()) {
            a.status = 400;
            return;
        }
        seen_.back().rows = body.size();
        // The whole batch is checked before a row is stored, so one refused row leaves the table
        // as it was.
        for (const auto& row : body)
            if (row.value("user_id", "") != *user || refused_.contains(row.value("mote_id", ""))) {
                a.status = 400;
                return;
            }
        for (const auto& row : body) rows_[{*user, row["mote_id"].get<std::string>()}] = row;
        a.status = 201;
    }

    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, nlohmann::json> rows_;
    std::set<std::string> refused_;
    std::deque<int> fail_;
    std::deque<std::string> listings_;
    std::vector<Seen> seen_;
    // Declared last so that it is destroyed first, while the state its handlers use still exists.
    net_test::Server server_;
};

}  // namespace backend_fake
