// Counts in a model file that size the loader's per-layer lists, and the
// front-end sizes it divides by, are checked against what the file holds
// before anything is sized by them: each small file below is refused with
// the file status and the line that names the count, without a large
// allocation on the way.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "family_files.h"
#include "gigaam_model.h"
#include "medasr_model.h"
#include "moonshine_model.h"
#include "parakeet_model.h"
#include "process_memory.h"
#include "sensevoice_model.h"
#include "temp_dir.h"

using namespace tvk::fixtures;
using tvk_test::Keys;
using tvk_test::set_u32;

namespace {

// The tensors and keys of a loadable file of one family.
struct Family {
    // Both members are functions, so the case table holds no weights; a family's tensors are built
    // when the loop reaches its case.
    std::function<std::vector<TensorDesc>()> tensors;
    std::function<GgufBuilder(const std::vector<TensorDesc>&)> gguf;
};

// With ctc false the file serves the prediction-layer case, whose count the ctc cases leave alone.
// The lambdas copy d because they run after this function has returned.
Family gigaam(bool ctc) {
    GigaamDims d;
    d.ctc = ctc;
    return {[d] { return gigaam_tensors(d, seeded_weights(3)); },
            [d](const std::vector<TensorDesc>& ts) { return gigaam_gguf(d, ts); }};
}

// Both lambdas must start from the same default dims, or the keys would disagree with the tensors
// even before a case's edit.
Family medasr() {
    return {[] { return medasr_tensors(MedAsrDims{}, seeded_weights(3)); },
            [](const std::vector<TensorDesc>& ts) { return medasr_gguf(MedAsrDims{}, ts); }};
}

Family moonshine() {
    return {[] { return moonshine_tensors(MoonshineDims{}, seeded_weights(3)); },
            [](const std::vector<TensorDesc>& ts) { return moonshine_gguf(MoonshineDims{}, ts); }};
}

Family sensevoice() {
    return {[] { return sensevoice_tensors(SenseVoiceDims{}, seeded_weights(3)); },
            [](const std::vector<TensorDesc>& ts) { return sensevoice_gguf(SenseVoiceDims{}, ts); }};
}

// The cases pass "tdt" for the encoder count and "rnnt" for the prediction count. The head is set
// before d is copied into the lambdas, so tensors and keys agree on it.
Family parakeet(const char* head) {
    ParakeetDims d;
    d.head = head;
    return {[d] { return parakeet_tensors(d, parakeet_seeded(3)); },
            [d](const std::vector<TensorDesc>& ts) { return parakeet_gguf(d, ts); }};
}

TEST(LayerCounts, CountsTheFileCannotHoldAreRefusedBeforeUse) {
    const struct Case {
        const char* what;
        Family family;
        // Changes a single key and leaves the tensors of the small model in place, so the stated
        // count contradicts what the file holds.
        Keys edit;
        // Layer count times tensors per layer: 2000000 GigaAM layers of 36 give 72000000. The
        // 2^31-1 cases need a 64-bit product, as 2147483647 * 36 = 77309411292. SenseVoice's
        // 2000000 blocks are reported as 1999999 encoder layers, and 1999999 * 13 = 25999987. The
        // text stops before the number of tensors held, which depends on the fixture.
        std::string message;  // the start of the refusal's line
    } cases[] = {
        {"GigaAM, two million encoder layers", gigaam(true), set_u32("stt.gigaam.encoder.n_layers", 2000000),
         "gigaam: 2000000 encoder layers need 72000000 tensors; the file holds "},
        {"GigaAM, 2^31-1 encoder layers", gigaam(true), set_u32("stt.gigaam.encoder.n_layers", 0x7fffffff),
         "gigaam: 2147483647 encoder layers need 77309411292 tensors; the file holds "},
        {"GigaAM, two million prediction layers", gigaam(false), set_u32("stt.gigaam.predictor.n_layers", 2000000),
         "gigaam: 2000000 prediction layers need 6000000 tensors; the file holds "},
        {"GigaAM, a hop of 0", gigaam(true), set_u32("stt.frontend.hop_length", 0),
         "gigaam: frontend dimensions must be positive"},
        {"GigaAM, a window of 0", gigaam(false), set_u32("stt.frontend.win_length", 0),
         "gigaam: frontend dimensions must be positive"},
        {"MedASR, two million layers", medasr(), set_u32("stt.medasr.encoder.n_layers", 2000000),
         "medasr: 2000000 encoder layers need 40000000 tensors; the file holds "},
        {"MedASR, 2^31-1 layers", medasr(), set_u32("stt.medasr.encoder.n_layers", 0x7fffffff),
         "medasr: 2147483647 encoder layers need 42949672940 tensors; the file holds "},
        {"Moonshine, two million encoder layers", moonshine(), set_u32("stt.moonshine.encoder.n_layers", 2000000),
         "moonshine: 2000000 encoder layers need 20000000 tensors; the file holds "},
        {"Moonshine, 2^31-1 decoder layers", moonshine(), set_u32("stt.moonshine.decoder.n_layers", 0x7fffffff),
         "moonshine: 2147483647 decoder layers need 32212254705 tensors; the file holds "},
        {"SenseVoice, two million blocks", sensevoice(), set_u32("stt.sensevoice.encoder.n_blocks", 2000000),
         "sensevoice: 1999999 encoder layers need 25999987 tensors; the file holds "},
        {"SenseVoice, 2^31-1 time-pooling blocks", sensevoice(),
         set_u32("stt.sensevoice.encoder.tp_blocks", 0x7fffffff),
         "sensevoice: 2147483647 time-pooling layers need 27917287411 tensors; the file holds "},
        {"Parakeet, two million encoder layers", parakeet("tdt"), set_u32("stt.parakeet.encoder.n_layers", 2000000),
         "parakeet: 2000000 encoder layers need 52000000 tensors; the file holds "},
        {"Parakeet, two million prediction layers", parakeet("rnnt"),
         set_u32("stt.parakeet.predictor.n_layers", 2000000),
         "parakeet: 2000000 prediction layers need 6000000 tensors; the file holds "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The file is written before the peak is reset, so that building its tensors does not
        // count towards the load's memory.
        const std::string path = tvk_test::write_edited(dir.file("m.gguf"), c.family.tensors(), c.family.gguf, {}, c.edit);
        tvk_test::reset_peak_rss();
        // Read after the reset and before the load, so the difference below is the growth during
        // the refusal alone.
        const long before = tvk_test::peak_rss_mib();
        tvk_test::expect_refused(path, c.message, c.what);
        // The peak also shows a list that was allocated and freed again before the refusal, which
        // current memory use would miss. The limit is in MiB: one 8-byte pointer for each of
        // 72000000 tensors would already take about 549.
        EXPECT_LT(tvk_test::peak_rss_mib() - before, 64);
    }
}

}  // namespace
