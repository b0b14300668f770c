// What a downloaded model file must begin with to be kept: each format's
// header, and the files a host may send in its place.
#include <gtest/gtest.h>

#include <random>

#include "managers/model/file_format.h"
#include "model_file_bytes.h"
#include "platform/base/private_file.h"
#include "temp_dir.h"

namespace {

using managers::model::ModelFormat;

// The fixed seed gives the same bytes on every run, so a failing case can be repeated; two calls
// differ only in length. The cast keeps the low eight bits of each number drawn.
std::string random_bytes(std::size_t n) {
    std::mt19937 rng(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// Works on its own copy of b, so one good header can serve many cases. The four bytes at offset
// `at` are overwritten in little-endian order; `at` must lie within b, or replace throws.
std::string with_u32(std::string b, std::size_t at, std::uint32_t v) {
    std::string put;
    test::put_u32(put, v);
    return b.replace(at, 4, put);
}

TEST(ModelFileFormat, OnlyAFileOfTheFormatPasses) {
    const std::string whisper = test::whisper_bin_bytes(4096), gguf = test::gguf_file_bytes(4096),
                      onnx = test::onnx_file_bytes(4096);
    // Offsets follow the builders' order: in the Whisper header the magic is at 0, the vocabulary
    // at 4, the mel bands at 40 and the filter width at 52; in GGUF the version is at 4 and the
    // key count starts at 16. Each altered case thus breaks one field of an otherwise good file.
    const struct {
        const char* what;
        std::string bytes;
        ModelFormat format;
        bool ok;
    } cases[] = {
        {"a Whisper file", whisper, ModelFormat::speech, true},
        {"a GGUF speech model", gguf, ModelFormat::speech, true},
        {"random bytes", random_bytes(300'000), ModelFormat::speech, false},
        {"an error page", "<!doctype html><title>404</title>" + std::string(4096, ' '), ModelFormat::speech, false},
        {"empty", "", ModelFormat::speech, false},
        {"Whisper's magic alone", whisper.substr(0, 4), ModelFormat::speech, false},
        {"a Whisper file with no mel bands", with_u32(whisper, 40, 0), ModelFormat::speech, false},
        {"a Whisper file whose filter bank is not 201 wide", with_u32(whisper, 52, 200), ModelFormat::speech, false},
        {"a Whisper file of no vocabulary", with_u32(whisper, 4, 0), ModelFormat::speech, false},
        {"GGUF of version 1", with_u32(gguf, 4, 1), ModelFormat::speech, false},
        {"GGUF of version 4", with_u32(gguf, 4, 4), ModelFormat::gguf, false},
        {"GGUF with no keys", with_u32(gguf, 16, 0), ModelFormat::gguf, false},
        {"GGUF", gguf, ModelFormat::gguf, true},
        {"a Whisper file where GGUF is read", whisper, ModelFormat::gguf, false},
        {"ONNX", onnx, ModelFormat::onnx, true},
        {"ONNX of IR version 0", std::string("\x08\x00", 2) + "xx", ModelFormat::onnx, false},
        {"GGUF where ONNX is read", gguf, ModelFormat::onnx, false},
        {"random bytes where ONNX is read", random_bytes(1000).replace(0, 1, "\x12"), ModelFormat::onnx, false},
    };
    test::TempDir dir("model-format");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto in_memory = managers::model::wrong_format(c.bytes, c.format);
        // The result is an optional reason for refusal, so an empty one means the bytes passed.
        EXPECT_EQ(!in_memory, c.ok) << in_memory.value_or("");
        // All cases share one path. Without the stop here, a failed write would leave the previous
        // case's bytes to be checked below.
        ASSERT_TRUE(platform::write_private_file(dir.path() / "model", c.bytes));
        // Compares the reasons too, so the file check may not word a refusal differently from the
        // in-memory one.
        EXPECT_EQ(managers::model::wrong_file_format(dir.path() / "model", c.format), in_memory);
    }
    // A file that cannot be opened must give a reason, since an empty result would read as a good
    // model.
    EXPECT_TRUE(managers::model::wrong_file_format(dir.path() / "missing", ModelFormat::speech));
}

}  // namespace
