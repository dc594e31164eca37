// The engine pause scope. Threads: the core thread or the user-interface thread.
#include "core/engine_pause_scope.h"

#include <chrono>
#include <thread>

#include "audio/audio_server.h"
#include "foundation/logging.h"

bool WaitForRenderToEnd(AudioServer& server, int maxMs) {
    for (int i = 0; i < maxMs && server.isRenderInProgress(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !server.isRenderInProgress();
}

EnginePauseScope::EnginePauseScope(AudioServer* server, bool abort)
    : server_(server != nullptr ? server : AudioServer::instance()) {
    wasReady_ = server_->isEngineReady();
    wasStarted_ = server_->isStreamStarted();
    server_->pause_engine(abort);
    // The engine-ready flag is down, so the core thread starts no new block; one already running
    // still writes the ring and the tracks.
    renderQuiet_ = WaitForRenderToEnd(*server_, 200);
    if (!renderQuiet_) QV_LOG(1) << "[PAUSE][WARN] block render still running after 200ms" << std::endl;
}

EnginePauseScope::~EnginePauseScope() {
    if (wasReady_ && wasStarted_) server_->resume_engine();
}
