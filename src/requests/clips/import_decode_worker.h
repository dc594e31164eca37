// The thread that decodes dropped, uploaded and browsed files, so that a long decode, a large Base64
// text or a slow disk never holds the user-interface thread (and with it the page connection). Jobs
// run one after the other in the order given; each hands its result back to the user-interface thread
// itself. Any thread may queue; the worker owns its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/ui_runtime.h"
#include "web_bridge/replies.h"
#include "web_bridge/web_view.h"

// The error code of an import refused because its decoded samples would not fit in memory.
inline constexpr const char* kErrInsufficientMemory = "insufficientMemory";

// Whether a job queued now runs off the user-interface thread and can come back to it: true while
// the application's loop runs and the caller is on it. Without that loop (a test that calls a
// handler directly) the caller decodes at once instead.
bool ImportDecodeRunsInBackground();

// Queues `job` for the decode thread, started on first use and joined at process exit (a job in
// progress finishes, queued ones are dropped).
void QueueImportDecodeJob(std::function<void()> job);
// True while a job waits or runs. Any thread.
bool ImportDecodeJobsPending();

// The memory an import may fill with decoded samples at this moment: what the system can still hand
// out, less a reserve for the samples already held, the page, the page cache and everything else on
// the machine. Read afresh for each decode, so that an import queued behind another sees what that
// one took. bytes 0: the figures could not be read, and only the loader's own limits apply.
struct ImportMemoryBudget {
    int64_t bytes = 0;
    int64_t availableBytes = 0;
    int64_t reserveBytes = 0;
};
ImportMemoryBudget CurrentImportMemoryBudget();
// The plain words of a refusal for want of memory, for the reply's "message": lower case and without
// a full stop, as the page sets them into its own sentence.
std::string InsufficientMemoryMessage(const ImportMemoryBudget& budget, int64_t needed_bytes);

// Runs `work` on the decode thread, then `finish` with its result on the user-interface thread, in
// the context of the request being handled now (its id goes with the answer). A page replaced in
// between gets no answer; its successor never asked. Without the loop, or for a view that is not the
// page's, both run at once on the caller's thread.
template <typename Result>
void RunImportJobThenAnswer(WebView* view, std::function<Result()> work,
                            std::function<void(WebView*, Result)> finish) {
    std::shared_ptr<WebView> shared_view = GetMainShellWebView();
    if (!ImportDecodeRunsInBackground() || shared_view.get() != view) return finish(view, work());
    QueueImportDecodeJob([work = std::move(work), finish = std::move(finish),
                          request_id = GetCurrentHostBridgeRequestId(),
                          weak_view = std::weak_ptr<WebView>(shared_view)]() {
        // Shared, as a posted call is copied: the result (a clip's samples) never is.
        auto result = std::make_shared<Result>(work());
        PostToUi([finish, weak_view, result, request_id]() {
            std::shared_ptr<WebView> target = weak_view.lock();
            if (!target) return;
            const std::string outer_id = GetCurrentHostBridgeRequestId();
            SetCurrentHostBridgeRequestId(request_id);
            finish(target.get(), std::move(*result));
            SetCurrentHostBridgeRequestId(outer_id);
        });
    });
}
