#pragma once
// GLib main contexts run by threads of their own.
#include <glib.h>

#include <functional>
#include <string>
#include <thread>

namespace platform::system {

// A thread named `name` that runs `loop` with `context` as its thread's
// default, until the loop is quit.
std::thread run_loop_thread(std::string name, GMainContext* context, GMainLoop* loop);

// Runs `fn` on the thread running `context`'s loop and waits until it has.
void invoke_and_wait(GMainContext* context, std::function<void()> fn);

// Ends `loop`, run on `context` by a thread of its own, whether that thread
// runs it yet or not: the quit waits in the context for the loop's first
// turn (a g_main_loop_quit before g_main_loop_run is lost, and the thread
// then runs the loop for good).
void quit_loop(GMainContext* context, GMainLoop* loop);

}  // namespace platform::system
