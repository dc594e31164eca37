// Showing a file or folder in the desktop's file manager. Until a file manager link is built this
// refuses every request with a log line; it never claims to have shown anything. User-interface thread.
#pragma once

#include <string>

// Opens a folder, or shows a file selected in its folder. False when nothing was shown.
bool OpenInExplorer(const std::string& path);
