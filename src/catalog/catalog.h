#pragma once
// The model catalogue compiled into the program ("catalog.json"): the speech
// models the application can offer from the model hub, with their pinned
// revisions, files, languages, capabilities and measured results. Parsed once
// on first use and read-only afterwards; a document that does not read is a
// fatal error (an exception from every access).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "managers/model/model_info.h"

namespace catalog {

struct CatalogCaps {
    bool streaming = false;
    bool translate = false;
    bool languageDetection = false;
    bool timestamps = false;
};

struct CatalogFile {
    std::string filename;
    std::uint64_t size = 0;
    std::string sha256;
};

struct CatalogModel {
    std::string id;
    std::string name;
    std::string description;
    std::string repository;
    std::string revision;
    std::string family;
    std::vector<std::string> languages;
    CatalogCaps capabilities;
    std::string quant;
    std::string role;
    std::optional<std::string> minEngine;
    std::map<std::string, CatalogFile> files;  // by quantisation
};

struct AccuracyCell {
    double error = 0;
};

struct Performance {
    std::optional<double> accelerated;
    std::optional<double> cpu;
};

struct ModelResults {
    std::map<std::string, AccuracyCell> accuracy;  // by canonical language code
    Performance performance;
};

struct Catalog {
    std::uint32_t schema = 0;
    std::string transcribeEngine;
    std::vector<CatalogModel> models;
    std::map<std::string, ModelResults> results;  // by model id

    const ModelResults* results_of(std::string_view id) const;
};

STRICT_JSON_RECORD(CatalogCaps, SJ_FIELD(streaming).required(), SJ_FIELD(translate).required(),
                   SJ_FIELD(languageDetection).required(), SJ_FIELD(timestamps))
STRICT_JSON_RECORD(CatalogFile, SJ_FIELD(filename).required(), SJ_FIELD(size).required(), SJ_FIELD(sha256).required())
STRICT_JSON_RECORD(CatalogModel, SJ_FIELD(id).required(), SJ_FIELD(name).required(), SJ_FIELD(description).required(),
                   SJ_FIELD(repository).required(), SJ_FIELD(revision).required(), SJ_FIELD(family).required(),
                   SJ_FIELD(languages).required(), SJ_FIELD(capabilities).required(), SJ_FIELD(quant).required(),
                   SJ_FIELD(role).required(), SJ_FIELD(minEngine), SJ_FIELD(files).required())
STRICT_JSON_RECORD(AccuracyCell, SJ_FIELD(error).required())
STRICT_JSON_RECORD(Performance, SJ_FIELD(accelerated), SJ_FIELD(cpu))
STRICT_JSON_RECORD(ModelResults, SJ_FIELD(accuracy), SJ_FIELD(performance))
STRICT_JSON_RECORD(Catalog, SJ_FIELD(schema).required(), SJ_FIELD(transcribeEngine).required(),
                   SJ_FIELD(models).required(), SJ_FIELD(results))

// The embedded document's text.
std::string_view bundled_catalog_json();

// Reads a catalogue document; the error is the fatal message.
std::expected<Catalog, std::string> parse_catalog(std::string_view text);

// The embedded catalogue, parsed on first use (concurrent first callers wait
// for one parse). Throws std::logic_error with the fatal message when the
// document does not read, at this and every later call.
const Catalog& catalog();

// The canonical codes of every language of every "asr" model.
std::set<std::string> supported_languages_of(const Catalog& c);
const std::set<std::string>& supported_languages();

// Role "asr", a file under the default quantisation, and that file's name
// holds no "/".
bool is_usable_speech_model(const CatalogModel& m);

// The language tags of every "asr" model, as written; the settings' source
// of supported languages.
std::vector<std::string> asr_language_tags(const Catalog& c);

// Hands the catalogue's languages to the settings (with the system's
// preferred languages), once at start-up.
void install_language_source();

// ---- catalogue entries ------------------------------------------------------

struct CatalogFileRef {
    std::string filename;
    std::string quant;
    std::uint64_t size = 0;
};

struct CuratedModel {
    std::string_view id;
    std::uint32_t rank;
    bool recommended;
};
const std::vector<CuratedModel>& curated_models();

struct CatalogEntry {
    managers::model::ModelSource source;  // always HuggingFace
    std::string default_id;
    std::string name;
    std::string description;
    std::vector<CatalogFileRef> files;  // largest first
    std::vector<std::string> languages;
    bool streaming = false;
    bool translate = false;
    bool language_detection = false;
    std::optional<std::string> quant;
    std::optional<std::uint32_t> curated_rank;
    float speed_score = 0;
    float accuracy_score = 0;
    bool recommended = false;

    const std::string& repo_id() const;
    // The file under the entry's quantisation, else the largest; none without files.
    const CatalogFileRef* default_file() const;
    const CatalogFileRef* file_named(std::string_view filename) const;

    static CatalogEntry from_catalog_model(const CatalogModel& m, const Catalog& c);
};

std::vector<CatalogEntry> entries_of(const Catalog& c);
// The entries of the embedded catalogue, in document order, built once.
const std::vector<CatalogEntry>& catalog_entries();

// The generated description of a model without one.
std::string generated_description(const CatalogModel& m);

}  // namespace catalog
