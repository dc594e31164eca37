// The project file question of the load flow, kept under the name its callers use: a thin wrapper
// over the load-project dialog of the dialog interface (platform/dialogs.h). User-interface thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/dialogs.h"

// Asks for a project file to open, starting in `folder`; `answer` gets the chosen path, or nothing
// when the question was cancelled or could not be asked.
void AskProjectFileToOpen(const std::string& folder, std::function<void(std::optional<std::string>)> answer);
