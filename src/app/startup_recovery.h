// Crash recovery in the running program: the offer of the last checkpoint at start-up (asked of the
// page, which is served before this step) and the checkpoint tick that writes the session into the
// recovery slots while the engine is idle. User-interface thread.
#pragma once

#include <functional>

class Song;
struct MyAppState;

enum class StartupRecoveryResult {
    kNone,              // nothing recovered; the storage is gone or never existed
    kRecovered,         // the checkpoint is the session now; the storage stays as its only copy
    kKeptForNextStart,  // no page could be asked: the checkpoint stays for the next start
};

// How long start-up waits for a page to connect before it leaves the offer to the next start.
inline constexpr int kRecoveryPageWaitMs = 15000;

// Validates the storage, asks the page "projectRecoveryPrompt" and loads or discards the checkpoint
// as answered. `done` runs once, on the user-interface thread; possibly before this returns.
void OfferStartupRecovery(Song* song, bool spanish, std::function<void(StartupRecoveryResult)> done);
// Drops an unanswered offer (shut-down); its `done` never runs.
void CancelStartupRecoveryOffer();

// One checkpoint tick; schedules the next unless the application is shutting down.
void RunProjectRecoveryTick(MyAppState& state);
