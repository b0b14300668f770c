/*
 * Builds small model files on disk, reads them back as strings and describes them with their true
 * sizes and hashes, so that downloads can be checked against real values. TinyRepo runs the steps
 * in order: write the files, hash them, then put the results into a catalogue document and parse
 * it. one_product does the describing for a single product model from bytes the caller supplies.
 */
#pragma once
// Model files and catalogues for the model manager's tests: a hub
// repository "acme/tiny-asr" at a fixed commit with two quantisations of one
// model, written as tiny GGUF files with ggml's own writer, a catalogue that
// lists it, and product models whose files the test serves itself.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "gguf_writer.h"
#include "managers/model/download/download.h"
#include "sorvi/models/models.h"

namespace fakes {

// Stream-buffer iterators skip no whitespace, so binary content comes through whole. A file that
// cannot be opened gives an empty string.
inline std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
inline void put_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before sha256_of hashes the file.
    std::ofstream(p, std::ios::binary) << bytes;
}

// A tiny GGUF model file's bytes.
inline std::string tiny_gguf(const std::filesystem::path& scratch, const std::string& arch, const std::string& name,
                             std::size_t tensor_floats = 64) {
    // The tensor length sets the file size: F32 takes four bytes a value, so the default 64 values
    // make 256 bytes of tensor data.
    tvk::fixtures::GgufBuilder()
        .arch(arch)
        .str("general.name", name)
        .strs("general.languages", {"en", "nb"})
        .boolean("stt.capability.streaming", true)
        .tensor({"w", GGML_TYPE_F32, {static_cast<int64_t>(tensor_floats)}, {}})
        .write(scratch.string());
    return file_bytes(scratch);
}

// Overwrites the scratch file and leaves it behind, so the path must not be one whose content is
// still needed.
inline std::string sha256_of(const std::filesystem::path& scratch, const std::string& bytes) {
    put_bytes(scratch, bytes);
    return *managers::model::download::sha256_file(scratch);
}

struct TinyRepo {
    static constexpr const char* kRepo = "acme/tiny-asr";
    static constexpr const char* kCommit = "1111111111111111111111111111111111111111";
    std::string q8, f16;  // file contents
    std::string q8_sha, f16_sha;
    catalog::Catalog catalogue;

    explicit TinyRepo(const std::filesystem::path& scratch) {
        // Both files hold F32 tensors; the quantisation appears only in the catalogue and the file
        // names. Their lengths, 4096 and 8192 values, make them differ in size and hash.
        q8 = tiny_gguf(scratch / "q8.gguf", "parakeet", "Tiny ASR", 4096);
        f16 = tiny_gguf(scratch / "f16.gguf", "parakeet", "Tiny ASR", 8192);
        q8_sha = sha256_of(scratch / "x", q8);
        f16_sha = sha256_of(scratch / "x", f16);
        // The size is written as a bare number, the name and hash as quoted strings.
        auto file = [](const std::string& name, const std::string& bytes, const std::string& sha) {
            return R"({"filename":")" + name + R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" + sha + "\"}";
        };
        // The repository and file names are spelled out again here and must agree with kRepo,
        // q8_id() and f16_id().
        const std::string doc =
            R"({"schema":2,"transcribeEngine":"0.4.0","models":[{"id":"tiny-asr","name":"Tiny ASR","description":"",)"
            R"("repository":"acme/tiny-asr","revision":")" + std::string(kCommit) +
            R"(","family":"parakeet","languages":["en","nb"],"capabilities":{"streaming":true,"translate":false,)"
            R"("languageDetection":false},"quant":"Q8_0","role":"asr","files":{"Q8_0":)" +
            file("tiny-Q8_0.gguf", q8, q8_sha) + R"(,"F16":)" + file("tiny-F16.gguf", f16, f16_sha) + "}}]}";
        // value() throws when the parser rejects the document, so a change of catalogue format
        // shows up as soon as a TinyRepo is built.
        catalogue = catalog::parse_catalog(doc).value();
    }
    std::string q8_id() const { return std::string(kRepo) + "/tiny-Q8_0.gguf"; }
    std::string f16_id() const { return std::string(kRepo) + "/tiny-F16.gguf"; }
};

// A product model list of one model whose file is `bytes`.
inline std::vector<sorvi::models::SorviModel> one_product(const std::string& id, const std::string& bytes,
                                                          const std::string& sha) {
    // The size is taken from the bytes but the hash from the caller, so a test can pass one that
    // does not match. The bytes are not kept; the test has to serve them as the id with ".bin"
    // added, "nb" as "nb.bin".
    sorvi::models::SorviModel m;
    m.id = id;
    m.name = "NB test";
    m.description = "Test";
    m.repo = "NbAiLab/nb-test";
    m.revision = "2222222222222222222222222222222222222222";
    m.filename = id + ".bin";
    m.bytes = bytes.size();
    m.sha256 = sha;
    m.tier = sorvi::models::ModelTier::Small;
    m.accuracy = 0.5f;
    m.speed = 0.5f;
    return {m};
}

}  // namespace fakes
