#pragma once
// The describers the command catalogue reaches by a type's name. The frame's
// type expressions know no module: register_describers() gives them every
// module's describer, before the catalogue is built.
#include "command_frame/type_expressions.h"

namespace commands {

// The describers of the catalogue's own records and enumerations, each
// defined beside its owner (one `describe.cpp` per module) and reached by
// its type's name.
#define CATALOGUE_DESCRIBERS(X)                                                                               \
    X(BindingResponse) X(ShortcutSource) X(ImplementationChangeResult) X(SecureInputStatus) X(KeyboardDiagnosticReport)        \
    X(AvailableAccelerators) X(ModelLoadStatus) X(PermissionAccess) X(WindowsMicrophonePermissionStatus)     \
    X(AudioDevice) X(CustomSounds) X(AppKind) X(LatencySummary) X(Percentile) X(NewDictEntry)   \
    X(CompanyDictionary) X(SorviDictKind) X(SorviDictSource) X(SorviDictEntry) X(NotatKort) X(Notat)         \
    X(NotatSynkStatus) X(DictSuggestion) X(FnKeyStatus) X(DizudivStatus) X(MoteInfo) X(MoteMeta)             \
    X(OpptakStatus) X(MoteDetalj) X(Verdi) X(Tilbakemelding) X(SporSvar) X(MoteEndring) X(ChatTur)          \
    X(ChatSvar) X(Mappe) X(TeamListe) X(McpStatus) X(AuthProvider) X(AuthStatus) X(AuthError)               \
    X(SignupResult) X(LoggPakke) X(OppdateringStatus) X(SkyStatus) X(KalenderStatus) X(Leverandor)          \
    X(KalenderFeil) X(Hendelse) X(NyheterStatus) X(SamtykkeSvar) X(SamtykkeKilde) X(SamtykkeLagret)          \
    X(KanalStatus) X(KanalSvar) X(KanalLagret) X(GpuDeviceOption) X(LengthBucket) X(BucketSummary)        \
    X(StageMedians) X(BleFeilCounts) X(Counters) X(Phase) X(SporLinje) X(ChatKilde) X(TeamMappe)             \
    X(TeamReferat) X(TeamPunkt) X(SynkInfo) X(Tilstand) X(Status) X(Tider) X(Vei) X(Typ) X(QuoteStatus)      \
    X(Motor) X(Punkt) X(Logg) X(Linje) X(Seksjon) X(Steg) X(Referat) X(Replikk) X(TranskriptSide) X(Taler) X(DayWords) X(HistoryFacts)

namespace describers {
#define CATALOGUE_DECLARE_DESCRIBER(n) command_frame::TypeDescription n(command_frame::TypeRegistry&);
CATALOGUE_DESCRIBERS(CATALOGUE_DECLARE_DESCRIBER)
#undef CATALOGUE_DECLARE_DESCRIBER
}  // namespace describers

// Adds every describer above, and those of the settings, models, history
// and statistics types, to the frame's table. Runs once; later calls return.
void register_describers();

}  // namespace commands
