#pragma once
// The Accessibility watcher ("sorvi-tilgang-vakt"): every 20 s it reads
// whether the process may watch and synthesise input; when that is lost it
// tells the page ("sorvi-tilgjengelighet-tapt") and brings the main window
// forward, and it logs when it comes back. On X11 the permission is the
// display's XInput 2.1 and XTest.
#include "input/app.h"

namespace sorvi::tilgang_vakt {

void start(input::App& app);
void run(input::App& app);

}  // namespace sorvi::tilgang_vakt
