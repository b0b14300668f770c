/*
 * Tab-separated tables and two word lists are merged into one Vocabulary, which is then flattened
 * into sorted records and looked up by lowercased word. Loading goes through insert, where the
 * first entry for a spoken form wins, so the load order in vocabulary() decides conflicts. Lookups
 * use records written down by the build when there are some, and otherwise records made on first
 * use from vocabulary(). A hash slot table speeds up the search where the build supplies one;
 * make_vocabulary_slots fills such a table with the same hash and probing that first_record reads
 * it with.
 */
#include <algorithm>

#include "sorvi_text/innebygd.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/standard_words.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/typo.h"
#include "sorvi_text/unicode.h"
#include "sorvi_text/word_tables.h"
#include "../built_tables.h"
#include "../word_runs.h"

namespace sorvi_text::innebygd {

// These tables are defined in other translation units, so the declarations must keep the same
// namespace and type as the definitions to link.
extern const std::string_view BRAND_TABLE;
extern const std::string_view PLACE_TABLE;
extern const std::string_view GENERATED_PLACE_TABLE;
extern const std::string_view FIRST_NAME_TABLE;

namespace {

// Context words given to a product whose row has the bare code "k". They are compared with nothing
// here, just copied into the rule.
const std::array<std::string_view, 12> PRODUCT_CONTEXT = {
    "på", "via", "over", "hos", "gjennom", "fra", "med", "bruker", "bruke", "brukte", "brukt", "bruk"};
const std::array<std::string_view, 13> PLACE_CONTEXT = {
    "i", "på", "fra", "til", "ved", "utenfor", "nær", "innom", "rundt", "mellom", "mot", "via", "gjennom"};

// Returns at least one field, so an empty input gives one empty view, and two separators in a row
// give an empty field between them. The views point into s, whose text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Code "a" leaves the rule at its defaults, "v" makes it a verb rule and "k" a context rule with
// the list for the kind; a first name shares the place list. "k:Via, hos" gives the context words
// "via" and "hos". Any other code gives nullopt, which makes load_table drop the whole row.
std::optional<VocabRule> parse_rule(std::string_view code, VocabKind kind) {
    VocabRule rule;
    if (code == "a") return rule;
    if (code == "v") {
        rule.kind = RuleKind::Verb;
        return rule;
    }
    rule.kind = RuleKind::Context;
    if (code == "k") {
        if (kind == VocabKind::Product) rule.words.assign(PRODUCT_CONTEXT.begin(), PRODUCT_CONTEXT.end());
        else rule.words.assign(PLACE_CONTEXT.begin(), PLACE_CONTEXT.end());
        return rule;
    }
    if (!code.starts_with("k:")) return std::nullopt;
    for (std::string_view w : split(code.substr(2), ','))
        if (auto t = trim(w); !t.empty()) rule.words.push_back(to_lower(t));
    return rule;
}

// Files an entry under the lowercased tokens of one spoken form: a single token goes to words,
// several go to phrases under their first token. A form without tokens is ignored. The prototype
// is copied, so one row can be inserted under several spoken forms that share the same written
// form and rule.
void insert(Vocabulary& vocab, std::string_view spoken, const VocabEntry& proto) {
    VocabEntry entry = proto;
    for (const auto& [start, end] : detail::joined_runs(spoken)) entry.tokens.push_back(to_lower(spoken.substr(start, end - start)));
    if (entry.tokens.empty()) return;
    if (entry.tokens.size() == 1) {
        // try_emplace leaves an existing entry alone, which is what gives earlier tables
        // precedence.
        vocab.words.try_emplace(entry.tokens.front(), std::move(entry));
        return;
    }
    auto& list = vocab.phrases[entry.tokens.front()];
    // The phrase counterpart of that precedence: an equal token sequence loaded earlier stays and
    // the new one is dropped.
    if (std::any_of(list.begin(), list.end(), [&](const VocabEntry& e) { return e.tokens == entry.tokens; })) return;
    list.push_back(std::move(entry));
    // Longer phrases come first, so a reader who takes the first match gets the longest. The
    // stable sort keeps load order among phrases of equal length.
    std::stable_sort(list.begin(), list.end(),
                     [](const VocabEntry& a, const VocabEntry& b) { return a.tokens.size() > b.tokens.size(); });
}

// "PowerOffice" -> "power office": pieces cut before a capital that follows
// a small letter; none when a piece is shorter than two characters.
std::string split_key(std::string_view written) {
    std::vector<std::string> pieces(1);
    char32_t before = 0;
    for (std::size_t i = 0; i < written.size();) {
        const auto d = decode_at(written, i);
        // A cut needs a small letter straight before the capital, so a run of capitals stays in
        // one piece. before is 0 at the start, which rules out an empty first piece.
        if (before && is_uppercase(d.cp) && is_lowercase(before)) pieces.emplace_back();
        pieces.back() += to_lower(written.substr(i, d.len));
        before = d.cp;
        i += d.len;
    }
    if (pieces.size() < 2) return {};
    std::string key;
    for (const auto& p : pieces) {
        // "iPhone" splits into "i" and "phone"; the one-letter piece rejects the whole key.
        if (char_count(p) < 2) return {};
        key += (key.empty() ? "" : " ") + p;
    }
    return key;
}

void load_standard_list(Vocabulary& v) {
    for (const std::string_view written : dict::standard_written_forms()) {
        VocabEntry proto;
        proto.written = std::string(written);
        proto.kind = VocabKind::Product;
        insert(v, written, proto);
        // The second insert lets a joined name also be found when it is spoken as separate words,
        // with the same written form as result.
        if (const std::string key = split_key(written); !key.empty()) insert(v, key, proto);
    }
}

// Each name goes in with the default rule and a capitalized written form, under kind Place.
void load_proper_nouns(Vocabulary& v) {
    for (const std::string& name : typo::proper_names()) {
        VocabEntry proto;
        proto.written = tokens::capitalize_first(name);
        proto.kind = VocabKind::Place;
        insert(v, name, proto);
    }
}

}  // namespace

// Reads rows of written form, rule code and an optional comma-separated list of other spoken
// forms. Blank lines, '#' lines, rows with fewer than two fields and rows with an unknown code are
// skipped without any report. Can be called repeatedly on the same vocabulary; later calls add to
// it but do not replace entries.
void load_table(Vocabulary& vocab, std::string_view table, VocabKind kind) {
    for (std::string_view line : split(table, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim(line).empty() || line.front() == '#') continue;
        const auto fields = split(line, '\t');
        if (fields.size() < 2) continue;
        const std::string_view written = trim(fields[0]);
        auto rule = parse_rule(trim(fields[1]), kind);
        if (written.empty() || !rule) continue;
        VocabEntry proto;
        proto.written = std::string(written);
        proto.rule = std::move(*rule);
        proto.kind = kind;
        insert(vocab, written, proto);
        if (fields.size() > 2)
            for (std::string_view other : split(fields[2], ','))
                if (auto t = trim(other); !t.empty()) insert(vocab, t, proto);
    }
}

const Vocabulary& vocabulary() {
    // Built once, on the first call; C++ makes this initialization thread-safe. The calls below
    // are in order of precedence: a single word found in both a brand table and a place table
    // keeps the brand entry, and the proper nouns fill in just what is still free.
    static const Vocabulary vocab = [] {
        Vocabulary v;
        load_table(v, BRAND_TABLE, VocabKind::Product);
        load_standard_list(v);
        load_table(v, PLACE_TABLE, VocabKind::Place);
        load_table(v, GENERATED_PLACE_TABLE, VocabKind::Place);
        load_table(v, tables::places(), VocabKind::Place);  // the derived rows, after the named ones
        load_table(v, FIRST_NAME_TABLE, VocabKind::FirstName);
        load_table(v, tables::first_names(), VocabKind::FirstName);
        load_proper_nouns(v);
        return v;
    }();
    return vocab;
}

// Flattens the hash maps into two record lists sorted by key. The sort is required: first_record
// does a binary search when it has no slots, and vocabulary_phrases expects the records of one key
// side by side. Token and context lists are copied to storage, which has to live as long as the
// records whose spans point into it.
VocabRecords records_of(const Vocabulary& vocab) {
    VocabRecords r;
    const auto record = [&](std::string_view key, const VocabEntry& e) {
        // Spans into the storage's vectors stay valid as the storage grows.
        const std::span<const std::string_view> tokens = r.storage.emplace_back(e.tokens.begin(), e.tokens.end());
        const std::span<const std::string_view> context =
            r.storage.emplace_back(e.rule.words.begin(), e.rule.words.end());
        return VocabRecord{key, tokens, e.written, e.rule.kind, context, e.kind};
    };
    std::vector<std::string_view> keys;
    for (const auto& [key, entry] : vocab.words) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (const auto key : keys) r.words.push_back(record(key, vocab.words.find(std::string(key))->second));
    keys.clear();
    for (const auto& [key, list] : vocab.phrases) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    // Phrases of one key keep the order insert gave them, longest first.
    for (const auto key : keys)
        for (const VocabEntry& e : vocab.phrases.find(std::string(key))->second) r.phrases.push_back(record(key, e));
    return r;
}

namespace {
// The slot builder and first_record must share this function; changing it makes slots already
// written down useless. The cast to unsigned char gives the bytes of letters such as "å" the same
// value whether char is signed or not. The last shift folds high bits into the low ones, since
// callers mask away all but the low bits.
std::uint64_t key_hash(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h ^ (h >> 29);
}

// The first record of `key` in `records` (by key), through `slots` where the build made them.
const VocabRecord* first_record(std::span<const VocabRecord> records, std::span<const std::uint32_t> slots,
                                std::string_view key) {
    // Without slots this is a plain binary search, which relies on the records being sorted by
    // key.
    if (slots.empty()) {
        const auto it = std::lower_bound(records.begin(), records.end(), key,
                                         [](const VocabRecord& r, std::string_view k) { return r.key < k; });
        return it != records.end() && it->key == key ? &*it : nullptr;
    }
    // The mask works as a remainder because the slot count is a power of two.
    const std::size_t mask = slots.size() - 1;
    // Linear probing with wrap-around. Slot value 0 means empty and ends the search, and value n
    // stands for records[n - 1]. The loop ends for a missing key because at least half of the
    // slots are empty.
    for (std::size_t k = key_hash(key) & mask; slots[k] != 0; k = (k + 1) & mask)
        if (records[slots[k] - 1].key == key) return &records[slots[k] - 1];
    return nullptr;
}

// The records the build wrote down; made from vocabulary() where there are
// none (the table maker).
const VocabRecords& made_records() {
    // Forces the full vocabulary to load, so it is reached just when a built list is empty. Being
    // static, it keeps the storage behind the returned spans alive.
    static const VocabRecords records = records_of(vocabulary());
    return records;
}
std::span<const VocabRecord> word_records() {
    const auto built = built::vocabulary_words();
    return built.empty() ? std::span<const VocabRecord>(made_records().words) : built;
}
std::span<const VocabRecord> phrase_records() {
    const auto built = built::vocabulary_phrases();
    return built.empty() ? std::span<const VocabRecord>(made_records().phrases) : built;
}
}  // namespace

// Keys are stored in lower case and the argument is compared as it is, so the caller must
// lowercase it first. Gives nullptr for an unknown word.
const VocabRecord* vocabulary_word(std::string_view lower) {
    return first_record(word_records(), built::vocabulary_word_slots(), lower);
}

// Returns the phrases that begin with this lowercased word, longest first, or an empty span.
std::span<const VocabRecord> vocabulary_phrases(std::string_view lower) {
    const auto phrases = phrase_records();
    const VocabRecord* first = first_record(phrases, built::vocabulary_phrase_slots(), lower);
    if (!first) return {};
    // first is the start of the key's run, so walking forward to the next key finds its end.
    const VocabRecord* last = first;
    while (last != phrases.data() + phrases.size() && last->key == lower) ++last;
    return {first, last};
}

}  // namespace sorvi_text::innebygd

namespace sorvi_text::built {
// Builds the open-addressing table that first_record probes. Expects records with equal keys to be
// adjacent, as records_of leaves them.
std::vector<std::uint32_t> make_vocabulary_slots(std::span<const innebygd::VocabRecord> records) {
    // The size is the smallest power of two, from 16 up, that is at least twice the record count:
    // 8 records give 16 slots, 9 give 32. That keeps free slots for the probing to stop at.
    std::size_t size = 16;
    while (size < records.size() * 2) size *= 2;
    std::vector<std::uint32_t> slots(size, 0);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0 && records[i - 1].key == records[i].key) continue;  // a key's first record
        std::size_t k = innebygd::key_hash(records[i].key) & (size - 1);
        while (slots[k] != 0) k = (k + 1) & (size - 1);
        // Stored as index plus one, because 0 is taken as the empty mark.
        slots[k] = static_cast<std::uint32_t>(i + 1);
    }
    return slots;
}
}  // namespace sorvi_text::built

namespace sorvi_text::innebygd {

// The array size is part of the type, so it has to follow the list; a size larger than the list
// would leave empty words at the end.
const std::array<std::string_view, 102> SAMMENSETNING = {
    "møte",      "møtet",      "møter",      "møtene",     "kanal",       "kanalen",   "kanaler",
    "konto",     "kontoen",    "kontoer",    "bruker",     "brukeren",    "brukere",   "lenke",
    "lenken",    "lenka",      "gruppe",     "gruppa",     "gruppen",     "chat",      "chatten",
    "samtale",   "samtalen",   "side",       "siden",      "sida",        "profil",    "profilen",
    "annonse",   "annonsen",   "annonser",   "app",        "appen",       "melding",   "meldingen",
    "meldinger", "tråd",       "tråden",     "dokument",   "dokumentet",  "dokumenter", "fil",
    "fila",      "filen",      "filer",      "mal",        "malen",       "mappe",     "mappa",
    "mappen",    "integrasjon", "integrasjonen", "oppsett", "oppsettet",  "innlogging", "innloggingen",
    "abonnement", "abonnementet", "faktura", "fakturaen",  "betaling",    "betalingen", "kort",
    "kortet",    "nummer",     "nummeret",   "kontor",     "kontoret",    "kontorer",  "saken",
    "sak",       "området",    "regionen",   "avdeling",   "avdelingen",  "kommune",   "kommunes",
    "sentrum",   "veien",      "gata",       "skole",      "skolen",      "butikk",    "butikken",
    "kunde",     "kunden",     "kunder",     "ansatt",     "ansatte",     "kurs",      "kurset",
    "versjon",   "versjonen",  "data",       "eksport",    "eksporten",   "import",    "importen",
    "rapport",   "rapporten",  "lisens",     "lisensen"};

}  // namespace sorvi_text::innebygd
