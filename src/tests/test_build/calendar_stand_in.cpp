// Linked into the program's test build only (vokra-test-app): the calendar
// takes stand-in providers from VOKRA_CALENDAR_STAND_IN.
#include "sorvi/kalender/stand_in.h"

namespace {
[[maybe_unused]] const bool g_stand_in = (sorvi::kalender::set_stand_in_source(&sorvi::kalender::stand_in_from_environment), true);
}  // namespace
