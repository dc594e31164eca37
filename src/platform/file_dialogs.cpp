// The project file question of the load flow. User-interface thread.
#include "platform/file_dialogs.h"

void AskProjectFileToOpen(const std::string& folder, std::function<void(std::optional<std::string>)> answer) {
    ShowLoadProjectDialog(folder, std::move(answer));
}
