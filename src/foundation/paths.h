// Where the program's files are found: the per-user folder for the settings files, the resource
// root (the folder that holds the web page) for everything else, and small path helpers.
// Any thread; no state beyond the environment, the current folder and the file system.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Places a file of the program. Empty: the resource root. Absolute: the path itself (canonical when
// it exists). One of the per-user file names: inside the per-user folder (created on demand), or
// beside the executable when there is no per-user folder. Any other relative path: under the
// resource root.
std::filesystem::path ResolveAppDataPath(const std::filesystem::path& p);

// True for exactly "SettingsPreferences.xml", "SettingsAudioMidi.xml", "MidiMapping.xml" and
// "plugin_metadata.json", bare (no folder, no "./" in front) and in this letter case.
bool IsPerUserSettingsFileName(const std::filesystem::path& p);

// The first folder that holds the web page, searching the current folder and its 4 ancestors (in a
// development build only) and then the executable's folder and its 4 ancestors. When none
// qualifies: the executable's folder, else the current folder (development build), else empty.
std::filesystem::path FindAppResourceRoot();
// The same search from given starting folders; an empty folder is not searched. An empty
// current_folder also means it could not be read, which decides the last fallback.
std::filesystem::path FindAppResourceRootFrom(const std::filesystem::path& current_folder,
                                              const std::filesystem::path& executable_folder);

// Appends the folder (canonical when it exists) and up to `ancestor_levels` of its parents, each
// only when an equal path is not already in the list.
void AddFolderAndAncestors(std::vector<std::filesystem::path>& folders, const std::filesystem::path& folder,
                           int ancestor_levels);

// Whether the folder holds one of the web-page markers: "web/index.html",
// "ViraverAvud-mock/dist/index.html", or a development-tree marker file.
bool IsWebUiRoot(const std::filesystem::path& folder);

// The development-tree marker files. Either one placed at the top of a source checkout makes that
// folder the resource root of a development build started anywhere up to 4 levels below it.
inline constexpr const char* kDevTreeMarkerFile = "QuillvarDevRoot.marker";
inline constexpr const char* kDevTreeHiddenMarkerFile = ".quillvar-dev-root";

// The running executable's folder, canonical; empty when it cannot be found.
std::filesystem::path GetExecutableDirectory();

// The canonical form of p when p exists and can be canonicalised, else p unchanged. Never throws
// for file-system errors.
std::filesystem::path CanonicalPathIfExists(const std::filesystem::path& p);

// The canonical form of p as a string, or p itself when canonicalisation fails (for example when p
// does not exist).
std::string CanonicalOrSelf(const std::filesystem::path& p);

// A path split by the ordinary path decomposition; usable with structured bindings in this order.
struct PathParts {
    std::string stem;       // the file name without its extension (".profile" and ".." are stems)
    std::string file_name;  // the last element
    std::string parent;     // the path without its last element
    std::string full_path;  // the path itself
};
PathParts SplitPathParts(const std::filesystem::path& p);

// The user click sound "MetronomeUser.wav": in the per-user folder's "samples" (the program's folder
// may be read-only and is shared by every user), only without a per-user folder in the program's
// "samples". Its absence turns a "USER" click back into "ORIGINAL".
std::filesystem::path UserMetronomeClickPath();
