// The folders VST 3 bundles are found in ($HOME/.vst3, /usr/lib/vst3, /usr/local/lib/vst3, in that
// order), the test whether a path names a module inside one of them, and the list of bundles they
// hold. Any thread; the listing touches the file system.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> Vst3PluginFolders();
// The folders the plug-in scan searches: the standard ones, then the user's own, each once.
std::vector<std::string> PluginScanFolders(const std::vector<std::string>& configured);
// True for an existing ".vst3" bundle or file whose real location lies inside one of the folders
// (symbolic links are followed, so "/home/x/.vst3/../../etc" does not pass).
bool IsVst3ModuleInPluginFolders(const std::string& path);
// Every ".vst3" bundle or file found (recursively) in the folders; the first one of a name wins.
std::vector<std::string> FindVst3Bundles();
