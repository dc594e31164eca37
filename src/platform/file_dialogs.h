// The project file questions of the load and save flows, kept under the names their callers use: thin
// wrappers over the project dialogs of the dialog interface (platform/dialogs.h). User-interface thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/dialogs.h"

// Asks for a project file to open, starting in `folder`; `answer` gets the chosen path, or nothing
// when the question was cancelled or could not be asked.
void AskProjectFileToOpen(const std::string& folder, std::function<void(std::optional<std::string>)> answer);
// Asks for a project file to save to, starting in `folder` with `file_name` proposed and `title` shown;
// `answer` gets the chosen path, or nothing when the question was cancelled or could not be asked.
void AskProjectFileToSave(const std::string& folder, const std::string& file_name, const std::string& title,
                          std::function<void(std::optional<std::string>)> answer);
