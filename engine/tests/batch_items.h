#pragma once
// One run's results in a comparable form, from the session or from a batch
// item, for the tests that require batched runs to equal single runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "loaded_model.h"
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

// With tensor dumps going into dir, a run and a one-item batch give the
// result of the run without dumps, and every named dump file is written.
inline void expect_dumps_keep_result(taleverk_session& s, const std::string& dir,
                                     const std::function<taleverk_status()>& run,
                                     const std::function<taleverk_status()>& batch_of_one,
                                     std::initializer_list<const char*> names) {
    ASSERT_EQ(run(), 0);
    const ItemResult want = of_session(s, 0);
    ItemResult got;
    taleverk_status batch_status = -1;
    with_dumps(dir, [&] {
        got = of_session(s, run());
        batch_status = batch_of_one();
    });
    EXPECT_EQ(got, want);
    ASSERT_EQ(batch_status, 0);
    ASSERT_EQ(s.batch_results.size(), 1u);
    EXPECT_EQ(of_item(s.batch_results[0]), want);
    for (const char* name : names) EXPECT_TRUE(std::filesystem::exists(dir + "/" + name + ".f32")) << name;
}

}  // namespace tvk_test
