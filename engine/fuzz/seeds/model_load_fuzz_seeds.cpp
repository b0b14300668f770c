// Writes the seeds of model_load_fuzz into the folder given: small model
// files of each kind the loader reads, made by the test-model writers. The
// GGUF files are the smallest geometries the loaders accept; the legacy
// files have a fixed, large geometry: the Whisper one stops after its first
// tensor record, the Silero one is cut inside its first.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "silero_vad_writer.h"
#include "whisper_bin_writer.h"
#include "whisper_model.h"

namespace fs = std::filesystem;
using namespace tvk::fixtures;

namespace {

constexpr size_t kSileroCut = 4096;

void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);

    WhisperDims d;
    d.n_vocab = 4;
    d.d_model = 2;
    d.n_heads = 1;
    d.n_mels = 1;
    d.audio_ctx = 2;
    d.text_ctx = 2;
    GgufBuilder whisper = whisper_gguf(d, whisper_tensors(d, seeded_weights(1)));
    whisper.remove("general.languages");
    whisper.write((dir / "whisper.gguf").string());

    // The header, the fixed filterbank, a short vocabulary and one tensor record.
    put(dir / "whisper-legacy.bin", whisper_bin_bytes(WhisperBinDesc{}));

    tvk::silero_vad::Hparams hp;
    hp.n_fft = 2;
    hp.hop_length = 1;
    hp.frame_samples = 2;
    hp.context_samples = 0;
    hp.reflect_pad = 0;
    hp.encoder_channels = {2, 1, 1, 1, 1};
    hp.lstm_hidden = 8;
    if (const char* why = hp.validate()) {
        std::fprintf(stderr, "silero seed geometry: %s\n", why);
        return 1;
    }
    silero_gguf(hp, silero_weights(hp, 3)).write((dir / "silero.gguf").string());
    const tvk::silero_vad::Hparams legacy = tvk::silero_vad::legacy_hparams();
    put(dir / "silero-legacy-cut.bin",
        silero_bin_bytes(silero_bin_layout(rounded_to_f16(silero_weights(legacy, 4)), 1)).substr(0, kSileroCut));
    return 0;
}
