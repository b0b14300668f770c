#pragma once
// The catalogue's type expressions and the describers it reaches by name.
//
// A type expression is what the handler's table and the catalogue entries
// write: a primitive ("string", "bool", "u8" ... "u64", "i32", "i64",
// "f32", "f64", "usize"), "unit", a named type, "T[]", "T | null" or
// "Record<K, V>".
#include <initializer_list>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/type_registry.h"

namespace commands {

// The description of a type expression; a named type is described (and
// registered on first reach) by its describer. Throws std::logic_error for
// a name without one.
catalog::TypeDescription type_of(catalog::TypeRegistry& registry, std::string_view expression);
// The names that have a describer.
std::vector<std::string_view> described_names();

// ---- describers written as data ----------------------------------------

using Lines = std::initializer_list<std::string_view>;
// A doc text from its lines: each line after one blank (an empty line stays
// empty), joined by line feeds.
std::string doc_of(Lines lines);
std::string doc_of(const std::vector<std::string_view>& lines);

struct FieldSpec {
    std::string_view name;
    std::string_view type;  // a type expression; empty for a field never sent
    std::vector<std::string_view> doc = {};
    bool optional = false;  // may be missing from input
};
struct VariantSpec {
    std::string_view name;
    std::vector<std::string_view> doc = {};
    std::vector<FieldSpec> fields = {};  // none for a unit variant
    bool unnamed = false;                // the fields have no names
};

// Registers a record with named fields.
catalog::TypeDescription describe_record(catalog::TypeRegistry& r, std::string_view name, Lines doc,
                                         std::vector<FieldSpec> fields,
                                         std::source_location where = std::source_location::current());
// Registers an enumeration; `tag` makes it internally tagged.
catalog::TypeDescription describe_enum(catalog::TypeRegistry& r, std::string_view name, Lines doc,
                                       std::vector<VariantSpec> variants, std::string_view tag = {},
                                       std::source_location where = std::source_location::current());

// The describers of the catalogue's own records and enumerations, each
// defined beside its owner (one `describe.cpp` per module).
#define CATALOGUE_DESCRIBERS(X)                                                                               \
    X(BindingResponse) X(ImplementationChangeResult) X(SecureInputStatus) X(KeyboardDiagnosticReport)        \
    X(AvailableAccelerators) X(ModelLoadStatus) X(PermissionAccess) X(WindowsMicrophonePermissionStatus)     \
    X(AudioDevice) X(CustomSounds) X(AppKind) X(LatencySummary) X(Percentile) X(JsonValue) X(NewDictEntry)   \
    X(CompanyDictionary) X(SorviDictKind) X(SorviDictSource) X(SorviDictEntry) X(NotatKort) X(Notat)         \
    X(NotatSynkStatus) X(DictSuggestion) X(FnKeyStatus) X(DizudivStatus) X(MoteInfo) X(MoteMeta)             \
    X(OpptakStatus) X(MoteDetalj) X(Verdi) X(Tilbakemelding) X(SporSvar) X(MoteEndring) X(ChatTur)          \
    X(ChatSvar) X(Mappe) X(TeamListe) X(McpStatus) X(AuthProvider) X(AuthStatus) X(AuthError)               \
    X(SignupResult) X(LoggPakke) X(OppdateringStatus) X(SkyStatus) X(KalenderStatus) X(Leverandor)          \
    X(KalenderFeil) X(Hendelse) X(NyheterStatus) X(SamtykkeSvar) X(SamtykkeKilde) X(SamtykkeLagret)          \
    X(KanalStatus) X(KanalSvar) X(KanalLagret) X(GpuDeviceOption) X(LengthBucket) X(BucketSummary)        \
    X(StageMedians) X(BleFeilCounts) X(Counters) X(Phase) X(SporLinje) X(ChatKilde) X(TeamMappe)             \
    X(TeamReferat) X(TeamPunkt) X(SynkInfo) X(Tilstand) X(Status) X(Tider) X(Vei) X(Typ) X(QuoteStatus)      \
    X(Motor) X(Punkt) X(Logg) X(Linje) X(Seksjon) X(Steg) X(Referat) X(Replikk) X(Taler) X(DayWords) X(HistoryFacts)

namespace describers {
#define CATALOGUE_DECLARE_DESCRIBER(n) catalog::TypeDescription n(catalog::TypeRegistry&);
CATALOGUE_DESCRIBERS(CATALOGUE_DECLARE_DESCRIBER)
#undef CATALOGUE_DECLARE_DESCRIBER
}  // namespace describers

}  // namespace commands
