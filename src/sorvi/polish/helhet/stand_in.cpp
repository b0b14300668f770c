// Stands in for the guarded whole-text chain until it is part of the build:
// nothing is sent to the model and the dictated text comes back, with the
// reason of a guard that could not run.
#include "sorvi/polish/helhet/helhet.h"

namespace polish::helhet {

HelhetOutcome run(std::string_view dictated, const std::vector<PromptTerm>&, bool, std::optional<HearingReceiver>,
                  sidecar::Sidecar&, std::chrono::steady_clock::time_point) {
    HelhetOutcome out;
    out.text = std::string(dictated);
    out.reason = "vakt_feil";
    return out;
}

}  // namespace polish::helhet
