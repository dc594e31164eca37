// Start-up progress ("the splash"): the application title, a status line with scan counts, the file
// being scanned and a progress proportion. While the splash is open every change is printed to
// standard output as one line; the page asks for the same state while it waits for the session.
// User-interface thread.
#pragma once

#include <string>

#include "foundation/ui_runtime.h"

struct SplashState;

// Opens the splash (prints the title). Once only.
void CreateSplashWindow(SplashState& splash);
// Closes it; nothing is printed afterwards.
void CloseSplashWindow(SplashState& splash);
// Sets the status, detail and counts, then shows the change at once.
void UpdateSplashStatus(SplashState& splash, const std::string& status, const std::string& detail,
                        int scanned, int total, bool indeterminate);
// Prints the current state when it differs from what was printed last.
void PaintSplashWindow(SplashState& splash);

// "<status>", "<status> (<scanned>)" or "<status> (<scanned>/<total>)".
std::string BuildSplashStatusLine(const SplashState& splash);
// 0..100 for a proportional bar; -1 while the moving block is shown.
int SplashProgressPercent(const SplashState& splash);
// The file-name part of a scanned path; the whole text when it has none.
std::string SplashDetailForDisplay(const std::string& detail);

// The application's provider of GetStartupProgress (see ui_runtime.h).
StartupProgress ReadAppStartupProgress();
