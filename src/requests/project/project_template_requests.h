// Project templates: saved projects kept each in a folder of their own under the templates folder,
// from which a new session can start. The page adds the current project as a template (optionally
// without its audio or MIDI material), chooses the templates folder, rescans it and removes a
// template; after each change it gets "projectTemplates:state". The list lives in the preferences
// and is reconciled with the disk whenever the page reads it. User-interface thread; the request
// work runs as scheduled callbacks that end silently once the page they were made for has gone.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/song_settings.h"

class WebView;
class WebRequestTable;

// "templateBaseDir", or "Templates" beside the preferences file when that is empty.
std::string GetTemplatesBaseDirectory(const SongSettings& settings);
// ".qvp", ".qvsong", ".json" or ".xml", in any case.
bool IsTemplateProjectFile(const std::string& path);
// The canonical form when it can be found, else the absolute one; lexically normal either way.
std::string TemplatePathNormalForm(const std::string& path);
// The templates in `folder`: each folder N in it that holds the project file N<ext>, and project files
// lying in `folder` itself (links not followed). Normal form, sorted, without duplicates; empty for
// an empty or missing folder.
std::vector<std::string> ListTemplateProjectFiles(const std::string& folder);
// Reconciles the stored list with the disk (kept entries first, in their order, then new finds) and
// the template path with the list; true when anything changed.
bool RescanProjectTemplates(SongSettings& settings);
// The preferences with a fresh rescan, stored (saved when `persist`) when it changed anything.
SongSettings RefreshProjectTemplatesIfChanged(bool persist);
// The nine characters a file name cannot hold become "_"; trailing spaces and dots go; empty gives
// "Template".
std::string SanitizeTemplateName(const std::string& name);
// Whether `path` lies inside `folder` (component by component, lexically normal; both non-empty).
bool IsPathInsideDirectory(const std::string& path, const std::string& folder);
// Whether `path`, with links and ".." resolved, lies inside the templates folder (and is not the
// folder itself).
bool IsUnderTemplatesFolder(const std::string& path, const std::string& templates_folder);
// What a preference push may not set, null when nothing: the templates folder is chosen through the
// folder dialog only, and the list takes only templates under that folder or entries it holds
// already, so that a page cannot make any file a template that "remove" then deletes.
// {"key": the preference, "refused": the texts refused}.
nlohmann::json RefusedTemplatePreferences(const SongSettings& current, const nlohmann::json& request);
// Deletes the template `entry`: a template in its own folder under `templates_folder` loses its
// project file and the files that project names, then its files folder and its folder when they
// are left empty; any other entry loses only its file.
void RemoveTemplateFiles(const std::string& entry, const std::string& templates_folder);
// Strips the copied project of its audio and/or MIDI material and deletes the copied audio files it
// named (only inside `files_folder`). Nothing when both are included. Throws on a file it cannot
// read or write.
void WriteFilteredTemplateProject(const std::string& template_file, const std::string& files_folder,
                                  bool include_audio, bool include_midi);

nlohmann::json BuildProjectTemplatesStateJson();
void SendProjectTemplatesStateToWebView(WebView* view);

void RegisterProjectTemplateRequestHandlers(WebRequestTable& table);
