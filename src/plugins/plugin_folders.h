// The folders VST 3 bundles and VST 2 modules are found in, the tests whether a path names a module
// inside one of them, and the list of VST 3 bundles they hold. Any thread; the listing touches the file
// system.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> Vst3PluginFolders();
// The folders the plug-in scan searches: the standard ones, then the user's own, each once.
std::vector<std::string> PluginScanFolders(const std::vector<std::string>& configured);
// True for an existing ".vst3" bundle or file whose real location lies inside one of the folders
// (symbolic links are followed, so "/home/x/.vst3/../../etc" does not pass).
bool IsVst3ModuleInPluginFolders(const std::string& path);
// The folders VST 2 modules are found in ($HOME/.vst, /usr/lib/vst, /usr/lib/lxvst, /usr/local/lib/vst).
std::vector<std::string> Vst2PluginFolders();
// A VST 2 module: a ".dll", or a ".so" that does not sit inside a ".vst3" bundle.
bool IsVst2ModulePath(const std::string& path);
// True for an existing VST 2 ".so" whose real location lies inside one of the VST 2 folders.
bool IsVst2ModuleInPluginFolders(const std::string& path);
// Every ".vst3" bundle or file found (recursively) in the folders; the first one of a name wins.
std::vector<std::string> FindVst3Bundles();
