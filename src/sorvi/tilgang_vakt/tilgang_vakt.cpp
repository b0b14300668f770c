/*
 * Runs a named background thread that polls the input permission and acts only when the answer
 * changes. Losing it is logged, sent to the page as an event and told to the windows if there are
 * any; getting it back is only logged.
 */
#include "sorvi/tilgang_vakt/tilgang_vakt.h"

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/shell/events.h"

namespace sorvi::tilgang_vakt {
namespace {
constexpr const char* kTarget = "orvik_app_lib::sorvi::tilgang_vakt";
}

void start(input::App& app) {
    input::App* a = &app;
    try {
        // The thread holds a plain pointer, so `app` must outlive it.
        auto t = platform::spawn_named("sorvi-tilgang-vakt", [a] { run(*a); });
        std::lock_guard lk(app.layer->guards_mu);
        app.layer->guard_threads.push_back(std::move(t));
    } catch (...) {
        // Silently absent.
    }
}

void run(input::App& app) {
    // The first reading is only the baseline: starting without the permission reports nothing.
    bool previous = app.desktop->input_access_trusted();
    // The loop, and with it the thread, ends when the app's sleep returns false.
    while (app.sleep(std::chrono::seconds(20))) {
        const bool current = app.desktop->input_access_trusted();
        if (previous && !current) {
            platform::log::warn(kTarget, "tilgang: Tilgjengelighet was turned off while running");
            app.events->emit("sorvi-tilgjengelighet-tapt");
            if (app.windows) app.windows->tell_access_lost();
        } else if (!previous && current) {
            platform::log::info(kTarget, "tilgang: Tilgjengelighet is on again");
        }
        previous = current;
    }
}

}  // namespace sorvi::tilgang_vakt
