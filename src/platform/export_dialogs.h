// The dialogs of the MIDI exports: the save dialog for one ".mid" file, the folder picker for several
// and the information box, asked through the one dialog interface (platform/dialogs.h), so the page
// draws them; while no page is connected a picker answers nothing and a box is written to standard
// error and counts as closed. User-interface thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

// The chosen path, or nothing when the question was cancelled or could not be asked.
using ExportPathAnswer = std::function<void(std::optional<std::string>)>;

// The save dialog "Export MIDI" (MIDI files, then all files; default extension "mid"; overwrite
// prompt), opening in `folder` with `file_name` preset.
void AskExportMidiFilePath(const std::string& folder, const std::string& file_name, ExportPathAnswer answer);
// The folder picker titled `title` (already in the UI language), opening in `folder` when not empty.
void AskExportMidiFolder(const std::string& title, const std::string& folder, ExportPathAnswer answer);
// An information box with an OK button; `caption` is one of the English captions, shown in the UI
// language. `closed` runs once the box has been closed.
void ShowExportMidiInfoBox(const std::string& caption, const std::string& text, std::function<void()> closed);
