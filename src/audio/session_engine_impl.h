// The process's engine behind the session model's interfaces (tracks/session_engine.h). Whoever builds a
// Song for this process (the program's start-up, a test) hands it this engine.
#pragma once

class ISessionEngine;

// The one engine of the process, over AudioServer::instance(); lives until the process ends.
ISessionEngine& ProcessSessionEngine();
