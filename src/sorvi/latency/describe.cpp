// The latency summary's records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

command_frame::TypeDescription Percentile(command_frame::TypeRegistry& r) {
    return describe_enum(r, "Percentile", {}, {{"no_data"}, {"miss"}, {"ms", {}, {{"", "f64"}}, true}});
}

// These spellings must stay equal to the ones bucket_name() returns, since the summary puts that
// text straight into the `bucket` field.
command_frame::TypeDescription LengthBucket(command_frame::TypeRegistry& r) {
    return describe_enum(r, "LengthBucket",
                         {"The length buckets of research 04 §5.3, so numbers compare with",
                          "the outside data set they were measured on."},
                         {{"under5s"}, {"from5_to10s"}, {"from10_to30s"}, {"from30_to60s"}, {"from60_to120s"},
                          {"over120s"}});
}

// `count` includes the misses, so 10 records with 2 misses give count 10, misses 2 and miss_share
// 0.2. An empty bucket is still sent, with share 0 and three "no_data" percentiles.
command_frame::TypeDescription BucketSummary(command_frame::TypeRegistry& r) {
    return describe_record(r, "BucketSummary", {},
                           {{"bucket", "LengthBucket"},
                            {"count", "u32"},
                            {"misses", "u32",
                             {"Records without `paste_read` (legacy paste, no reader, focus fallback,",
                              "failed paste). Counted as slower than every target."}},
                            {"miss_share", "f64"},
                            {"p50", "Percentile"},
                            {"p90", "Percentile"},
                            {"p99", "Percentile"}});
}


// A stage is null when no measured record carries both of its marks. The first six keys are the
// names in kStages, so a stage renamed there must be renamed here too.
command_frame::TypeDescription StageMedians(command_frame::TypeRegistry& r) {
    return describe_record(r, "StageMedians", {"Median per stage («hvor tiden går»), in ms."},
                           {{"key_up_to_stop", "f64 | null"},
                            {"stop_to_samples", "f64 | null"},
                            {"samples_to_asr", "f64 | null"},
                            {"asr_to_text", "f64 | null"},
                            {"text_to_chord", "f64 | null"},
                            {"chord_to_read", "f64 | null"},
                            {"non_asr_overhead", "f64 | null",
                             {"key-up → paste read minus the ASR stage (gate: p50 ≤ 40 ms)."}}});
}

// The four keys must match the object that summary() writes under `ble_feil`.
command_frame::TypeDescription BleFeilCounts(command_frame::TypeRegistry& r) {
    return describe_record(r, "BleFeilCounts", {"«Ble feil» reasons, read from history metadata; never sent by the app."},
                           {{"feil_ord", "u32"}, {"manglet_tekst", "u32"}, {"limt_inn_feil_sted", "u32"}, {"for_treg", "u32"}});
}

// Apart from `dictations`, which leaves synthetic records out, these count over all records in
// memory. `model_loads_in_session` is a sum of the records' own numbers and so can exceed the
// number of records.
command_frame::TypeDescription Counters(command_frame::TypeRegistry& r) {
    return describe_record(r, "Counters", {"Content-free counters (ARCHITECTURE §3.3)."},
                           {{"dictations", "u32"},
                            {"cancelled", "u32"},
                            {"synthetic", "u32"},
                            {"paste_ok", "u32"},
                            {"paste_no_receipt", "u32"},
                            {"paste_focus_fallback", "u32"},
                            {"paste_legacy", "u32"},
                            {"esc_after_key_up", "u32"},
                            {"mis_press_cancels", "u32"},
                            {"worker_restarts", "u32"},
                            {"model_loads_in_session", "u32"},
                            {"runaway_guard_fires", "u32"},
                            {"truncation_guard_fires", "u32"},
                            {"possible_content_loss_flags", "u32"},
                            {"ble_feil", "BleFeilCounts"}});
}

// `records` counts everything passed to summary(), while the buckets and stages take in measured
// records alone, so the bucket counts may add up to less than `records`.
command_frame::TypeDescription LatencySummary(command_frame::TypeRegistry& r) {
    return describe_record(r, "LatencySummary",
                           {"Aggregates only: numbers and enum values from a fixed set, never a free",
                            "string (so «Kopier sammendrag» can never leak text)."},
                           {{"records", "u32"},
                            {"buckets", "BucketSummary[]"},
                            {"stages", "StageMedians"},
                            {"counters", "Counters"}});
}

}  // namespace commands::describers
