// File dialog stand-in: every question takes its default answer (cancelled) and says so in the log.
// User-interface thread.
#include "platform/file_dialogs.h"

#include <iostream>

void AskProjectFileToOpen(const std::string& folder, std::function<void(std::optional<std::string>)> answer) {
    std::cerr << "[DIAG] FileDialogUnavailable dialog=openProject folder=" << folder << " answer=cancel" << std::endl;
    if (answer) answer(std::nullopt);
}

void AskProjectFileToSave(const std::string& folder, const std::string& file_name, const std::string& title,
                          std::function<void(std::optional<std::string>)> answer) {
    std::cerr << "[DIAG] FileDialogUnavailable dialog=saveProject folder=" << folder << " name=" << file_name
              << " title=" << title << " answer=cancel" << std::endl;
    if (answer) answer(std::nullopt);
}
