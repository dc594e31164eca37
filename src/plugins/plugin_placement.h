// The words shown to the performer when a plug-in may not stay in its slot, and the display name of a
// plug-in path or built-in id. Pure functions, any thread (the core thread calls them).
#pragma once

#include <string>

// The sentence for a chain rule's reason code; the generic sentence for any other text.
std::string CheckPluginSlotPlacement(const std::string& reason);
// The file stem of a path ("Reverb Pro" for ".../Reverb Pro.vst3"), "Plugin not found" for an empty
// text, the text itself when no stem can be taken.
std::string PluginSlotDisplayName(const std::string& path_or_id);
