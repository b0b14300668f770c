#pragma once
// The dictation-key guard ("sorvi-snarvei-vakt"): once onboarding is done
// and input access is granted, it sets the input simulator and the shortcuts
// up itself when the window has not (once); afterwards it warns when the key
// listener or the fn tap has not come up for 15 s.
#include "input/app.h"

namespace sorvi::snarvei_vakt {

void start(input::App& app);
void run(input::App& app);
void set_up_on_main_thread(input::App& app);

}  // namespace sorvi::snarvei_vakt
