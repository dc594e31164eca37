// Start-up progress printed to standard output. User-interface thread.
#include "app/splash.h"

#include <cstdio>
#include <filesystem>

#include "app/my_app.h"
#include "web_bridge/main_shell_page.h"

namespace {

// Both the pushed updates and ReadAppStartupProgress build their record here, so the page gets the
// same fields either way.
StartupProgress ProgressOf(const SplashState& s) {
    StartupProgress p;
    p.open = s.window;
    p.title = s.title;
    p.statusLine = BuildSplashStatusLine(s);
    p.detail = s.detailText;
    p.notice = s.noticeText;
    p.percent = SplashProgressPercent(s);
    return p;
}

void PrintLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Standard output is often a pipe (a launcher, a test): without a flush the lines would arrive
    // only when the program ends.
    std::fflush(stdout);
}

}  // namespace

void CreateSplashWindow(SplashState& splash) {
    if (splash.window) return;
    // Set before painting, because PaintSplashWindow returns at once while the flag is false.
    splash.window = true;
    PrintLine(splash.title);
    PaintSplashWindow(splash);
}

void CloseSplashWindow(SplashState& splash) {
    if (!splash.window) return;
    // Cleared before the record is built, so that the last post carries open = false.
    splash.window = false;
    // Once more, closed: a page that still waits drops its progress display.
    PostStartupProgressToSpa(ProgressOf(splash));
}

void UpdateSplashStatus(SplashState& splash, const std::string& status, const std::string& detail,
                        int scanned, int total, bool indeterminate) {
    // The fields are stored even while the splash is closed; only the painting is skipped then.
    splash.statusText = status;
    splash.detailText = detail;
    splash.scannedCount = scanned;
    splash.totalCount = total;
    splash.indeterminate = indeterminate;
    PaintSplashWindow(splash);
}

std::string BuildSplashStatusLine(const SplashState& s) {
    // With status "Scanning", counts 3 and 12 give "Scanning (3/12)"; 3 with no total gives
    // "Scanning (3)".
    if (s.totalCount >= 1) {
        return s.statusText + " (" + std::to_string(s.scannedCount) + "/" + std::to_string(s.totalCount) +
               ")";
    }
    if (s.scannedCount > 0) return s.statusText + " (" + std::to_string(s.scannedCount) + ")";
    return s.statusText;
}

int SplashProgressPercent(const SplashState& s) {
    if (s.indeterminate || s.totalCount < 1) return -1;
    // A count that has passed the total stays at 100.
    if (s.scannedCount >= s.totalCount) return 100;
    // Multiplying first keeps the fraction from being lost: 3 of 12 gives 300 / 12 = 25, where 3 /
    // 12 would already be 0.
    return s.scannedCount * 100 / s.totalCount;
}

std::string SplashDetailForDisplay(const std::string& detail) {
    if (detail.empty()) return detail;
    // A path that ends in a separator has an empty file name, so the whole text is returned for
    // it.
    const std::string name = std::filesystem::path(detail).filename().string();
    return name.empty() ? detail : name;
}

void PaintSplashWindow(SplashState& s) {
    if (!s.window) return;
    std::string line = "Startup: " + BuildSplashStatusLine(s);
    if (const int percent = SplashProgressPercent(s); percent >= 0)
        line += " " + std::to_string(percent) + "%";
    if (!s.detailText.empty()) line += " - " + s.detailText;
    if (!s.noticeText.empty()) line += " [" + s.noticeText + "]";
    // An unchanged line stops the post to the page as well as the print, so repeated updates with
    // the same values cost neither.
    if (line == s.lastPrintedLine) return;
    s.lastPrintedLine = line;
    PrintLine(line);
    PostStartupProgressToSpa(ProgressOf(s));
}

StartupProgress ReadAppStartupProgress() {
    AppStatePin pin;
    // Without application state the caller gets a default-constructed record.
    if (!pin) return {};
    return ProgressOf(pin->splash);
}
