// Where the program's files live on Linux: the per-user folder, private subfolders of it and the
// executable's own folder. Any thread; no state beyond the environment and the file system.
#pragma once

#include <filesystem>
#include <string>

// The per-user folder "Quillvar": under LOCALAPPDATA when that is set and not empty (tests point
// it at a temporary folder), else under XDG_DATA_HOME, else under ~/.local/share. Created with
// mode 0700 when missing. Returns an empty path when no base is known or the folder cannot be
// created.
std::filesystem::path GetPerUserFolder();

// A private folder inside the per-user folder (takes, drops, uploads, snapshots), created 0700.
// Empty when it cannot be created.
std::filesystem::path GetPrivatePerUserSubfolder(const std::string& name);

// Creates a new file that must not exist yet and is not reached through a symbolic link; returns
// its descriptor or -1 with errno set.
int CreatePrivateFileExclusive(const std::filesystem::path& path);

// The running executable's full path (from /proc/self/exe), or an empty path.
std::filesystem::path GetExecutablePath();
