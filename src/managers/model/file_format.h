#pragma once
// What a downloaded model file must begin with for the program to read it,
// checked before the file is kept or pinned: a file of another kind (an
// error page, a file the host swapped for something else) is refused.
//
// - GGUF: "GGUF", a u32 version 2 or 3, a u64 tensor count and a u64
//   key-value count within the reader's bounds (gguf_header.h).
// - The older ggml form of a Whisper file: the u32 0x67676d6c ("lmgg" on
//   disk), eleven i32 hyper-parameters (vocabulary, audio and text sizes,
//   mel bands, file type), then the mel filter bank's band count (the same)
//   and its 201 frequency bins.
// - ONNX: a protobuf ModelProto, which begins with its IR version (field 1,
//   a varint).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace managers::model {

enum class ModelFormat {
    speech,  // what the speech engine reads: GGUF, or a Whisper file of the older ggml form
    gguf,    // GGUF only (the polish and minutes models)
    onnx,    // the speaker and voice-activity models
};

// The bytes the checks read from a file's start.
inline constexpr std::size_t kFormatHeadBytes = 64;

// Why the file's first bytes are not of `format`, or none when they are.
std::optional<std::string> wrong_format(std::string_view head, ModelFormat format);
// The same for the file at `path` (unreadable: said so).
std::optional<std::string> wrong_file_format(const std::filesystem::path& path, ModelFormat format);

}  // namespace managers::model
