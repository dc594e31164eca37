// The file dialogs the program asks for (choose a project to open). They are to be asked of the page
// through one dialog interface (a request message and its answer, with a timeout that takes the
// default answer); until that interface exists every question takes its default answer at once: no
// file chosen. Never reports a choice it did not get. User-interface thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

// Asks for a project file to open, starting in `folder`; `answer` gets the chosen path, or nothing
// when the question was cancelled or could not be asked.
void AskProjectFileToOpen(const std::string& folder, std::function<void(std::optional<std::string>)> answer);
// Asks for a project file to save to, starting in `folder` with `file_name` proposed and `title` shown;
// `answer` gets the chosen path, or nothing when the question was cancelled or could not be asked.
void AskProjectFileToSave(const std::string& folder, const std::string& file_name, const std::string& title,
                          std::function<void(std::optional<std::string>)> answer);
