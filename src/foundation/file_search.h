// Listing the files of a folder (optionally with all its subfolders) by extension, for batch
// operations the user starts on a chosen folder. Runs on the caller's thread; blocking I/O.
#pragma once

#include <string>
#include <vector>

// Full paths of the regular files (or links to regular files) in `folder` whose extension equals
// `extension` (given without its dot, e.g. "xml") regardless of ASCII letter case; with `recursive`
// non-zero, subfolders are searched too (links to folders are not followed). Results come in the
// directory's own order. A missing folder or a non-folder gives an empty list and a log line; an
// error during the scan ends it with what was found so far and a log line. Errors other than "not
// found" while testing the folder itself are thrown as std::filesystem::filesystem_error.
std::vector<std::string> FindFilesWithExtension(const std::string& folder, const std::string& extension,
                                                int recursive);
