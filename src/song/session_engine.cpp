// The process's installed engine (see session_engine.h). The pointer is constant-initialised, so the
// engine's static initialiser may install it before or after this file's own initialisers run.
#include "song/session_engine.h"

#include <cstdio>
#include <exception>

namespace {
constinit ISessionEngine* g_engine = nullptr;
}

ISessionEngine& SessionEngine() {
    if (g_engine == nullptr) {
        std::fprintf(stderr, "The session model was linked without the audio engine (qv_audio)\n");
        std::terminate();
    }
    return *g_engine;
}

void InstallSessionEngine(ISessionEngine* engine) { g_engine = engine; }
