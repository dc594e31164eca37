// Handing a file or folder to the desktop: the file manager for a folder, the user's default program
// for a file. On Linux both go through "xdg-open PATH", started with an argument vector (never a
// shell) with the default signal dispositions; the child is reaped in the background. Only absolute
// paths are handed on, so no path can reach the opener as an option. Tests replace the launcher so no
// real program starts; the running program does the same when QUILLVAR_TEST_OPEN_LOG names a file
// (each launch is then appended to it, one argument vector per line, arguments separated by tabs).
// User-interface thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Opens a folder in the file manager; for a file, its folder. False when nothing was started (a
// relative or missing path, or no opener could be started).
bool OpenInExplorer(const std::string& path);
// Opens a file (or a folder) with the desktop's default program for it. False as above.
bool OpenWithDefaultProgram(const std::string& path);

// The argument vector that opens `path`: {"xdg-open", path}.
std::vector<std::string> DesktopOpenCommand(const std::string& path);

// Starts `argv` through the installed launcher (or records it under QUILLVAR_TEST_OPEN_LOG, or starts
// it detached). Every opener the page can cause goes through here.
bool LaunchExternalProgram(const std::vector<std::string>& argv);

// Starts `argv` detached (posix_spawnp, argv[0] looked up in PATH). False when it could not start.
bool StartDetachedProgram(const std::vector<std::string>& argv);

// What starts the opener; tests install one that records. Null restores the real launcher.
using ExternalProgramLauncher = std::function<bool(const std::vector<std::string>& argv)>;
void SetExternalProgramLauncher(ExternalProgramLauncher launcher);
