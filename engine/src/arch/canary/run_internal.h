#pragma once
// What the single and the batched Canary runs share.
#include <cstdint>
#include <string>
#include <vector>

#include "canary.h"

namespace tvk::canary {

struct EncodeMessages {
    const char* context_oom;
    const char* alloc_oom;
    bool quiet;  // no messages for the scheduler, compute and shape failures
};

bool accelerator_kind(int32_t kind);
// A "canary ..." text under the model's own family name ("cohere ...").
std::string family_text(const CanaryModel& m, const char* text);
// Logs a "canary ..." message under the model's own family name.
void family_log(const CanaryModel& m, int32_t level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Replaces the compute context with an empty one of mib MiB; 7 without memory.
taleverk_status new_compute_ctx(CanarySession& s, size_t mib);
// failed (null: nothing) is logged when the scheduler cannot be had.
taleverk_status ensure_scheduler(CanarySession& s, const CanaryModel& m, const char* failed);
bool allocate(CanarySession& s, ggml_cgraph* gf);
// ggml's status of the computation (0 success).
int compute_graph(CanarySession& s, ggml_cgraph* gf);
// One utterance's encoder pass; the output [width, t_enc] copied to host.
taleverk_status encode(CanarySession& s, const CanaryModel& m, const std::vector<float>& features, int32_t frames,
                       const EncodeMessages& msg, std::vector<float>& host, int32_t& t_enc, int64_t& encode_us);
// Twelve tokens per second of audio, at least 512, within the context left.
int32_t budget_for(const CanaryModel& m, int32_t t_enc, int32_t limit, int32_t prompt_len);
// The tokens' text without special ones (unless kept), one leading space removed.
std::string decode_text(const CanaryModel& m, const std::vector<int32_t>& out, bool keep_special);
// The run's prompt; the prefix only when with_prefix. An empty prompt when a
// token has no id; 10 or 1 from the prefix encoding.
taleverk_status build_run_prompt(const CanaryModel& m, const taleverk_run_params* p, bool with_prefix,
                                 std::vector<int32_t>& prefix, std::vector<int32_t>& prompt);

}  // namespace tvk::canary

namespace tvk::canary {
// The language and translation-pair checks of a run; quiet: no messages.
taleverk_status check_languages(const CanaryModel& m, const taleverk_run_params* p, bool quiet);
bool carries_prefix(const taleverk_run_params* p);
// The fixed ten-piece prompt of the Cohere files.
inline constexpr int32_t kCoherePromptLength = 10;
taleverk_status build_prompt_cohere(const CanaryModel& m, const std::string& language, std::vector<int32_t>& out);
// 1 when the decoder context cannot hold the Cohere prompt; 0 for other files.
taleverk_status check_fixed_prompt_fits(const CanaryModel& m, int32_t n_ctx);
}  // namespace tvk::canary
