// Handing work to the main loop from any thread.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace shell::detail {

// Queues `task` to run on the thread that runs `context`'s loop, after the work queued before it.
// Unlike g_main_context_invoke it never runs the task on the calling thread, even when no loop
// is running at that moment.
inline void post_to_main(GMainContext* context, std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace shell::detail
