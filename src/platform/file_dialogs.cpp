// The project file questions of the load and save flows. User-interface thread.
#include "platform/file_dialogs.h"

void AskProjectFileToOpen(const std::string& folder, std::function<void(std::optional<std::string>)> answer) {
    ShowLoadProjectDialog(folder, std::move(answer));
}

void AskProjectFileToSave(const std::string& folder, const std::string& file_name, const std::string& title,
                          std::function<void(std::optional<std::string>)> answer) {
    ShowSaveProjectDialog(folder, file_name, title.empty() ? std::string("Save project as") : title,
                          std::move(answer));
}
