#pragma once
// Bytes that begin as the model files the program downloads do, for the
// servers of the download tests: the rest of the file is `fill`.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace test {

inline void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string padded(std::string head, std::size_t size, char fill) {
    if (head.size() < size) head.append(size - head.size(), fill);
    return head;
}

// A GGUF file of version 3 with no tensors and one key-value pair.
inline std::string gguf_file_bytes(std::size_t size, char fill = 'g') {
    std::string b = "GGUF";
    put_u32(b, 3);
    for (std::uint32_t v : {0u, 0u, 1u, 0u}) put_u32(b, v);  // two u64 counts
    return padded(std::move(b), size, fill);
}

// A Whisper file of the older ggml form: a tiny model's sizes, 80 mel bands.
inline std::string whisper_bin_bytes(std::size_t size, char fill = 'w') {
    std::string b;
    put_u32(b, 0x67676d6c);
    for (std::uint32_t v : {51865u, 1500u, 384u, 6u, 4u, 448u, 384u, 6u, 4u, 80u, 1u, 80u, 201u}) put_u32(b, v);
    return padded(std::move(b), size, fill);
}

// An ONNX model of IR version 7.
inline std::string onnx_file_bytes(std::size_t size, char fill = 'o') { return padded("\x08\x07", size, fill); }

}  // namespace test
