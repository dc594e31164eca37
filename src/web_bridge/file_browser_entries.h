// The file browser's listing of one folder of this machine: entry objects, folders first and then by
// name, at most 4096 of them. User-interface thread (blocking file-system reads).
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

inline constexpr size_t kBrowserListingCap = 4096;

// {"name", "path", "isDir", "kind"} and, for anything but a folder, "extension" and (when it can be
// read) "sizeBytes". Links are followed.
nlohmann::json BuildFileBrowserEntryJson(const std::filesystem::directory_entry& entry);
// Folders before files, then by "name" as unsigned UTF-8 bytes (case-sensitive, shorter prefix first).
bool CompareBrowserEntries(const nlohmann::json& a, const nlohmann::json& b);
// The folder's entries, sorted; empty when the folder cannot be opened. The cap applies before the
// sort. An error while stepping through the folder is thrown (std::filesystem::filesystem_error).
std::vector<nlohmann::json> ListDirectoryForBrowser(const std::string& folder);
