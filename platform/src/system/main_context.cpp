#include "platform/system/main_context.h"

#include <future>
#include <memory>

#include "platform/base/thread.h"

namespace platform::system {

std::thread run_loop_thread(std::string name, GMainContext* context, GMainLoop* loop) {
    return spawn_named(std::move(name), [context, loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
}

void invoke_and_wait(GMainContext* context, std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    auto* task = new std::function<void()>([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    f.wait();
}

void quit_loop(GMainContext* context, GMainLoop* loop) {
    GSource* quit = g_idle_source_new();
    g_source_set_priority(quit, G_PRIORITY_HIGH);
    g_source_set_callback(
        quit,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop), [](gpointer l) { g_main_loop_unref(static_cast<GMainLoop*>(l)); });
    g_source_attach(quit, context);
    g_source_unref(quit);
}

}  // namespace platform::system
