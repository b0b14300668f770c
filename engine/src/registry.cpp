// The architecture registry: the built families' tables, then the families
// not yet built, listed by name only (their files are refused with 2).
#include <algorithm>
#include <mutex>
#include <vector>

#include "arch.h"
#include "arch/canary/canary.h"
#include "arch/canary_qwen/canary_qwen.h"
#include "arch/cohere/cohere.h"
#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/funasr_nano/funasr_nano.h"
#include "arch/gigaam/gigaam.h"
#include "arch/granite/granite.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite_nar/granite_nar.h"
#include "arch/medasr/medasr.h"
#include "arch/moonshine/moonshine.h"
#include "arch/moss/moss.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/sensevoice/sensevoice.h"
#include "arch/parakeet/parakeet.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/sortformer/sortformer.h"
#include "arch/voxtral/voxtral.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/whisper/whisper.h"

namespace tvk {
namespace {

// Members not set here take their default value, so the entry states nothing but a name.
#define TVK_NAMED(n) taleverk_arch_ops{.name = n}
// Searched after everything else, so a name that a built family also reports resolves to the built
// family's table.
const taleverk_arch_ops kNamed[] = {
    TVK_NAMED("gigaam"),
    TVK_NAMED("granite_speech5_ctc"),
};
#undef TVK_NAMED

struct Registry {
    // Guards extra and legacy; the built tables and kNamed are read without it.
    std::mutex mu;
    // Borrowed pointers, newest first: a table must stay alive until it is unregistered.
    std::vector<const taleverk_arch_ops*> extra;
    LegacyLoaders legacy{&whisper::load_legacy_bin, &silero_vad::load_legacy_bin};
};

Registry& R() {
    // Built on the first call, under the language's thread-safe initialisation of local statics,
    // so it is ready even for a caller that runs before main.
    static Registry r;
    return r;
}

}  // namespace

// Tables registered for testing come first, then the built families, then the names listed without
// operations; null means the name is unknown.
const taleverk_arch_ops* find_architecture(std::string_view name) {
    Registry& r = R();
    {
        // Held for the search of extra alone. The pointer returned is used after the lock is gone,
        // so the lock does not protect the table itself.
        std::lock_guard lock(r.mu);
        for (const taleverk_arch_ops* ops : r.extra)
            if (name == ops->name) return ops;
    }
    if (name == silero_vad::arch_ops().name) return &silero_vad::arch_ops();
    if (name == whisper::whisper_ops().name) return &whisper::whisper_ops();
    if (name == sensevoice::sensevoice_ops().name) return &sensevoice::sensevoice_ops();
    if (name == medasr::medasr_ops().name) return &medasr::medasr_ops();
    if (name == gigaam::gigaam_ops().name) return &gigaam::gigaam_ops();
    if (name == granite::granite_ops().name) return &granite::granite_ops();
    if (name == granite5_ctc::granite5_ctc_ops().name) return &granite5_ctc::granite5_ctc_ops();
    if (name == granite_nar::granite_nar_ops().name) return &granite_nar::granite_nar_ops();
    if (name == parakeet::parakeet_ops().name) return &parakeet::parakeet_ops();
    if (name == ecapa_tdnn::ecapa_tdnn_ops().name) return &ecapa_tdnn::ecapa_tdnn_ops();
    if (name == sortformer::sortformer_ops().name) return &sortformer::sortformer_ops();
    if (name == qwen3_asr::qwen3_asr_ops().name) return &qwen3_asr::qwen3_asr_ops();
    if (name == moss::moss_ops().name) return &moss::moss_ops();
    if (name == voxtral::voxtral_ops().name) return &voxtral::voxtral_ops();
    if (name == funasr_nano::funasr_nano_ops().name) return &funasr_nano::funasr_nano_ops();
    if (name == canary_qwen::canary_qwen_ops().name) return &canary_qwen::canary_qwen_ops();
    if (name == voxtral_realtime::voxtral_realtime_ops().name) return &voxtral_realtime::voxtral_realtime_ops();
    if (name == canary::canary_ops().name) return &canary::canary_ops();
    if (name == cohere::cohere_ops().name) return &cohere::cohere_ops();
    if (name == moonshine::moonshine_ops().name) return &moonshine::moonshine_ops();
    if (name == moonshine_streaming::moonshine_streaming_ops().name)
        return &moonshine_streaming::moonshine_streaming_ops();
    for (const taleverk_arch_ops& ops : kNamed)
        if (name == ops.name) return &ops;
    return nullptr;
}

void register_architecture_for_testing(const taleverk_arch_ops* ops) {
    Registry& r = R();
    std::lock_guard lock(r.mu);
    // Front insertion makes the newest table win over an older one, and over a built family, of
    // the same name.
    r.extra.insert(r.extra.begin(), ops);
}

void unregister_architecture_for_testing(const taleverk_arch_ops* ops) {
    Registry& r = R();
    std::lock_guard lock(r.mu);
    // Compares addresses, not names: another table of the same name stays, a table registered
    // twice goes entirely, and an unknown pointer changes nothing.
    std::erase(r.extra, ops);
}

LegacyLoaders legacy_loaders() {
    Registry& r = R();
    std::lock_guard lock(r.mu);
    // A copy made under the lock, so the caller can run a loader without holding the mutex.
    return r.legacy;
}

void set_legacy_loaders_for_testing(LegacyLoaders loaders) {
    Registry& r = R();
    std::lock_guard lock(r.mu);
    // Null restores the built-in loader, separately per field: {nullptr, f} gives whisper its
    // default and silero f.
    r.legacy.whisper = loaders.whisper != nullptr ? loaders.whisper : &whisper::load_legacy_bin;
    r.legacy.silero = loaders.silero != nullptr ? loaders.silero : &silero_vad::load_legacy_bin;
}

}  // namespace tvk
