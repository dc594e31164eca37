// Shell text helpers and the message box. Any thread.
#include "app/app_text.h"

#include <cstdio>

#include "foundation/logging.h"

// Composes the application title, prints message boxes to standard error and logs caught
// exceptions at level 1, with one log wording for known and unknown ones.
std::string BuildAppTitle() { return std::string("Quillvar ") + kAppVersion + " " + kAppReleaseType; }

// The style is ignored, so an error and a question print alike and no answer comes back.
void ShowAppMessageBox(const char* caption, const std::string& text, AppMessageBoxStyle /*style*/) {
    const std::string title = caption ? std::string(caption) : BuildAppTitle();
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
}

void LogUiException(const char* context, const std::exception& e) {
    QV_LOG(1) << "[DIAG] GuiException context=" << context << " message=" << e.what() << std::endl;
}

void LogUnknownUiException(const char* context) {
    QV_LOG(1) << "[DIAG] GuiException context=" << context << " message=unknown" << std::endl;
}
