// Project conversion: the batch (window command 40010): every ".xml" project of a chosen folder (and, if
// the user says so, its subfolders) is loaded into the session and saved beside itself with the
// current writer as "<name>_CONVERTED.xml"; and the single file of command 40009. Asked through the dialog
// interface, one file per user-interface callback so the page stays live. User-interface thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

class Song;

// Writes the session as a project file at `path`; true only when the whole file is on disk.
using BatchProjectSaver = std::function<bool(Song& song, const std::string& path)>;
// Tests replace the project saver (SaveProjectConsistent); null restores it.
void SetBatchProjectSaver(BatchProjectSaver saver);

// Decides whether the open session may be replaced when it has unsaved changes: calls `proceed`
// with true to go on. Installed by the unsaved-changes prompt; until then a session with unsaved
// changes is never replaced and the conversion stops.
using BatchUnsavedChangesGate = std::function<void(std::function<void(bool proceed)> proceed)>;
void SetBatchUnsavedChangesGate(BatchUnsavedChangesGate gate);

// The copy's path: the file's folder, its stem + "_CONVERTED", its extension.
std::string BatchConvertTargetPath(const std::string& source);
// The ".xml" files found, without the copies an earlier run wrote (stems ending in "_CONVERTED").
std::vector<std::string> WithoutConvertedCopies(const std::vector<std::string>& files);
// "Project conversion has finished. Files converted: N" (by language), with the failed count
// added when some files failed.
std::string BatchConvertSummaryText(int converted, int failed);

void RunBatchProjectConvert();

// Window command 40009: one project file the user picks is loaded and saved beside itself as
// "<stem>_new2024<ext>"; the result (saved, or why not) is shown in a message box. Asks about unsaved
// changes first through the same gate as the batch conversion.
void RunSingleProjectConvert();
// The single conversion's copy: the file's folder, its stem + "_new2024", its extension.
std::string SingleConvertTargetPath(const std::string& source);
// Whether a conversion is running (a second one is refused meanwhile).
bool BatchProjectConvertRunning();
