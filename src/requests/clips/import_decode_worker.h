// The thread that decodes dropped files, so that a long decode never holds the user-interface thread
// (and with it the page connection). Jobs run one after the other in the order given; each hands its
// result back to the user-interface thread itself. Any thread may queue; the worker owns its thread.
#pragma once

#include <functional>

// Whether a job queued now runs off the user-interface thread and can come back to it: true while
// the application's loop runs and the caller is on it. Without that loop (a test that calls a
// handler directly) the caller decodes at once instead.
bool ImportDecodeRunsInBackground();

// Queues `job` for the decode thread, started on first use and joined at process exit (a job in
// progress finishes, queued ones are dropped).
void QueueImportDecodeJob(std::function<void()> job);
