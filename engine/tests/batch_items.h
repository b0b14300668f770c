#pragma once
// One run's results in a comparable form, from the session or from a batch
// item, for the tests that require batched runs to equal single runs.
#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace tvk_test {

struct ItemResult {
    std::vector<int32_t> ids;
    std::vector<int64_t> token_t0;
    std::string text, raw, language;
    int64_t end_ms = -1;
    taleverk_status status = 0;
    bool operator==(const ItemResult&) const = default;
};

template <typename R>
ItemResult item_result(const R& r, taleverk_status status) {
    ItemResult out;
    for (const auto& t : r.tokens) {
        out.ids.push_back(t.id);
        out.token_t0.push_back(t.t0_ms);
    }
    out.text = r.full_text, out.raw = r.raw_text, out.language = r.detected_language;
    if (!r.segments.empty()) out.end_ms = r.segments[0].t1_ms;
    out.status = status;
    return out;
}

inline ItemResult of_session(const taleverk_session& s, taleverk_status st) { return item_result(s, st); }
inline ItemResult of_item(const tvk::BatchItemResult& b) { return item_result(b, b.status); }

}  // namespace tvk_test
