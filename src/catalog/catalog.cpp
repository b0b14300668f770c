/*
 * Turns the embedded JSON text into a Catalog and derives the views built on it: canonical
 * language sets, raw language tags and scored model entries. Data moves one way, from
 * bundled_catalog_json through parse_catalog into catalog(), then through is_usable_speech_model
 * and from_catalog_model into catalog_entries(). The parsed catalogue, the language set and the
 * entry list are function-local statics built on first call, so a parse failure surfaces as an
 * exception from whichever accessor runs first. The curated table adds only rank and
 * recommendation, joined by model id.
 */
#include "catalog/catalog.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/system/preferred_languages.h"
#include "settings/defaults.h"

namespace catalog {
namespace mm = managers::model;

namespace {
constexpr std::string_view kInvalid = "bundled catalog.json is valid JSON matching the catalog schema";
constexpr std::string_view kSchema = "bundled catalog.json has an unsupported schema";
constexpr std::uint32_t kSchemaVersion = 2;
}  // namespace

const ModelResults* Catalog::results_of(std::string_view id) const {
    // The map has std::string keys and the default comparison, so the view must become a string
    // for the lookup. The returned pointer refers into this Catalog and is valid only while that
    // lives unchanged.
    auto it = results.find(std::string(id));
    return it == results.end() ? nullptr : &it->second;
}

std::expected<Catalog, std::string> parse_catalog(std::string_view text) {
    auto read = strict_json::read_text<Catalog>(text, {.refuse_duplicates = true});
    if (!read) return std::unexpected(std::string(kInvalid) + ": " + read.error().to_string());
    // Checked only after the whole document has been read, so a document of another schema whose
    // shape does not fit the records fails above with the other message. Schema 3 in the right
    // shape reports left 3, right 2.
    if (read->schema != kSchemaVersion)
        return std::unexpected("assertion `left == right` failed: " + std::string(kSchema) +
                               "\n  left: " + std::to_string(read->schema) +
                               "\n right: " + std::to_string(kSchemaVersion));
    return std::move(*read);
}

const Catalog& catalog() {
    // A throwing initialiser leaves the static unset, so every later call
    // fails the same way.
    static const Catalog parsed = [] {
        auto c = parse_catalog(bundled_catalog_json());
        if (!c) throw std::logic_error(c.error());
        return std::move(*c);
    }();
    return parsed;
}

std::set<std::string> supported_languages_of(const Catalog& c) {
    std::set<std::string> out;
    for (const auto& m : c.models) {
        if (m.role != "asr") continue;
        // Canonicalising before the insert lets tags that map to the same code count once in the
        // set.
        for (const auto& tag : m.languages) out.insert(settings::canonical_language_code(tag));
    }
    return out;
}

const std::set<std::string>& supported_languages() {
    static const std::set<std::string> set = supported_languages_of(catalog());
    return set;
}

bool is_usable_speech_model(const CatalogModel& m) {
    if (m.role != "asr" || m.files.empty()) return false;
    auto it = m.files.find(m.quant);
    // from_catalog_model joins repository and file name with "/", so a file name holding its own
    // slash would add a segment to default_id.
    return it != m.files.end() && it->second.filename.find('/') == std::string::npos;
}

std::vector<std::string> asr_language_tags(const Catalog& c) {
    std::vector<std::string> out;
    // Tags shared by several models are repeated here, in document order and not canonicalised,
    // unlike in supported_languages_of.
    for (const auto& m : c.models)
        if (m.role == "asr") out.insert(out.end(), m.languages.begin(), m.languages.end());
    return out;
}

void install_language_source() {
    settings::install_language_source(std::make_shared<settings::SystemLanguageSource>(
        std::make_shared<platform::system::EnvPreferredLanguages>(platform::system::process_environment()),
        asr_language_tags(catalog())));
}

// ---- catalogue entries ------------------------------------------------------

const std::vector<CuratedModel>& curated_models() {
    // Ids are compared exactly, including case, with the catalogue's model ids. A row without a
    // matching model has no effect.
    static const std::vector<CuratedModel> table = {
        {"parakeet-unified-en-0.6b", 1, true},  {"nemotron-3.5-asr-streaming-0.6b", 2, true},
        {"canary-180m-flash", 3, true},         {"cohere-transcribe-03-2026", 4, true},
        {"whisper-medium", 5, true},            {"Voxtral-Mini-4B-Realtime-2602", 6, false},
        {"parakeet-tdt-0.6b-v3", 7, false},     {"parakeet-tdt-0.6b-v2", 8, false},
        {"Qwen3-ASR-0.6B", 9, false},           {"Fun-ASR-MLT-Nano-2512", 10, false},
    };
    return table;
}

namespace {

const CuratedModel* find_curated(std::string_view id) {
    for (const auto& c : curated_models())
        if (c.id == id) return &c;
    return nullptr;
}

float round2(double v) { return static_cast<float>(std::round(100.0 * v) / 100.0); }

std::string language_name(const std::string& code) {
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"en", "English"}, {"ar", "Arabic"},    {"ja", "Japanese"},   {"ko", "Korean"},
        {"ru", "Russian"}, {"uk", "Ukrainian"}, {"vi", "Vietnamese"}, {"zh", "Chinese"}};
    for (const auto& [c, n] : names)
        if (c == code) return std::string(n);
    return code;
}

}  // namespace

std::string generated_description(const CatalogModel& m) {
    std::vector<std::string> words;
    if (m.capabilities.translate) words.emplace_back("translation");
    if (m.capabilities.languageDetection) words.emplace_back("auto language detection");
    if (m.capabilities.streaming) words.emplace_back("streaming");
    if (m.capabilities.timestamps) words.emplace_back("timestamps");
    std::vector<std::string> codes;
    for (const auto& tag : m.languages) {
        auto code = settings::canonical_language_code(tag);
        // Duplicates are dropped after canonicalising, so the number in the text counts languages
        // and not tags. Two distinct codes with translation and streaming give "2-language
        // speech-to-text with translation, streaming."
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(std::move(code));
    }
    std::string out;
    if (codes.size() > 1) {
        out = std::to_string(codes.size()) + "-language speech-to-text";
    } else {
        // A model that lists no language is described as English, and a code missing from the name
        // table appears as the bare code.
        out = (codes.empty() ? std::string("English") : language_name(codes.front())) + " speech-to-text";
    }
    if (!words.empty()) {
        out += " with ";
        for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + words[i];
    }
    return out + ".";
}

// std::get throws if the variant holds another source, so an entry built by hand must set a
// HuggingFaceSource first.
const std::string& CatalogEntry::repo_id() const { return std::get<mm::HuggingFaceSource>(source).repo_id; }

const CatalogFileRef* CatalogEntry::default_file() const {
    if (quant)
        for (const auto& f : files)
            if (f.quant == *quant) return &f;
    // The front is the largest file only because from_catalog_model sorts them; reordering files
    // changes this fallback.
    return files.empty() ? nullptr : &files.front();
}

const CatalogFileRef* CatalogEntry::file_named(std::string_view filename) const {
    for (const auto& f : files)
        if (f.filename == filename) return &f;
    return nullptr;
}

CatalogEntry CatalogEntry::from_catalog_model(const CatalogModel& m, const Catalog& c) {
    CatalogEntry e;
    e.source = mm::HuggingFaceSource{m.repository, m.revision};
    for (const auto& [quant, file] : m.files) e.files.push_back({file.filename, quant, file.size});
    // The map yields files in quantisation order, and the stable sort keeps that order between
    // files of equal size.
    std::stable_sort(e.files.begin(), e.files.end(), [](const auto& a, const auto& b) { return a.size > b.size; });

    const CuratedModel* curated = find_curated(m.id);
    const ModelResults* results = c.results_of(m.id);

    auto def = m.files.find(m.quant);
    // Without a file under the default quantisation the id ends in a bare "/". entries_of filters
    // such models out beforehand, but a direct caller can get one.
    e.default_id = m.repository + "/" + (def != m.files.end() ? def->second.filename : std::string());
    e.name = m.name;
    e.description = m.description.empty() ? generated_description(m) : m.description;

    e.speed_score = 0.1f;
    if (results) {
        // The cpu figure is used only when the accelerated one is absent; an accelerated value of
        // 0 does not fall through to it.
        auto value = results->performance.accelerated ? results->performance.accelerated : results->performance.cpu;
        // Saturating curve towards 1: a value of 8 gives 1 - e^-1 = 0.63, and 24 gives 0.95. The
        // 0.1 set above is a default for missing or non-positive values, not a floor, since 0.5
        // scores 0.06.
        if (value && *value > 0) e.speed_score = round2(1.0 - std::exp(-*value / 8.0));
        const AccuracyCell* cell = nullptr;
        // English accuracy wins even for a model that lists other languages. Otherwise only the
        // first listed language is tried, and without a cell the score stays 0.
        if (auto it = results->accuracy.find("en"); it != results->accuracy.end()) {
            cell = &it->second;
        } else if (!m.languages.empty()) {
            auto first = results->accuracy.find(settings::canonical_language_code(m.languages.front()));
            if (first != results->accuracy.end()) cell = &first->second;
        }
        // An error of 0 scores 1.0, 15 scores 0.37 and 30 scores 0.14.
        if (cell) e.accuracy_score = round2(std::exp(-cell->error / 15.0));
    }
    e.languages = m.languages;
    e.streaming = m.capabilities.streaming;
    e.translate = m.capabilities.translate;
    e.language_detection = m.capabilities.languageDetection;
    e.quant = m.quant;
    if (curated) {
        e.curated_rank = curated->rank;
        e.recommended = curated->recommended;
    }
    return e;
}

std::vector<CatalogEntry> entries_of(const Catalog& c) {
    std::vector<CatalogEntry> out;
    for (const auto& m : c.models)
        if (is_usable_speech_model(m)) out.push_back(CatalogEntry::from_catalog_model(m, c));
    return out;
}

const std::vector<CatalogEntry>& catalog_entries() {
    static const std::vector<CatalogEntry> entries = entries_of(catalog());
    return entries;
}

}  // namespace catalog
