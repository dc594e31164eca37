// The fatal-signal handlers and the text crash report they leave in "CrashReports". Installed once
// by the process entry on the main thread; the handlers run on whichever thread faulted, inside a
// signal handler, so everything they do is async-signal-safe and nothing is built on the heap.
// SIGINT, SIGTERM and SIGHUP are not fatal here: they go through the orderly shut-down.
#pragma once

#include <filesystem>

class AudioServer;

// Handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate stack, and the terminate
// handler. Reports go into `crash_folder`; with an empty folder no report is written, but the
// handlers still silence the audio and end the process with a non-zero code.
void InstallFatalSignalHandlers(const std::filesystem::path& crash_folder);

// The audio server whose output a fatal signal silences. Any thread.
void RememberAudioServerForCrash(AudioServer* server);

// The program's fault hook for the process tests: when QUILLVAR_TEST_FAULT names "segv" or "abort",
// the calling thread raises that fault. Nothing otherwise.
void RaiseTestFaultIfAsked();
