// Placement messages and slot display names. Any thread.
#include "plugins/plugin_placement.h"

#include <filesystem>

// Turns a chain rule's reason code into a full sentence by exact comparison with a fixed table,
// and shortens a path or id to a display name by text work alone, without touching the file
// system. A code that differs by even one character gets the generic sentence, so the table must
// change together with the reported codes.
std::string CheckPluginSlotPlacement(const std::string& reason) {
    static const struct {
        const char* code;
        const char* message;
    } kRules[] = {
        {"audio FX on MIDI track without preceding VSTi",
         "Plugin not loaded: on a MIDI track, audio FX can only be inserted after a VSTi. Load a VSTi first, "
         "then add FX in later slots."},
        {"audio FX before VSTi on MIDI track",
         "Plugin not loaded: audio FX cannot be placed before the VSTi on a MIDI track. Move the FX after the "
         "VSTi."},
        {"second VSTi on MIDI track",
         "Plugin not loaded: this MIDI track already has a VSTi. Only one VSTi is allowed per MIDI track."},
        {"VSTi on non-MIDI track", "Plugin not loaded: VST instruments can only be loaded on MIDI tracks."},
        {"VSTi on master", "Plugin not loaded: the master bus only accepts audio effects, not VST instruments."},
    };
    for (const auto& rule : kRules) {
        if (reason == rule.code) return rule.message;
    }
    return "Plugin not loaded: incompatible plugin type for this slot.";
}

std::string PluginSlotDisplayName(const std::string& path_or_id) {
    if (path_or_id.empty()) return "Plugin not found";
    try {
        const std::filesystem::path path(path_or_id);
        std::string last = path.filename().string();
        // A colon ends the name: "native:eq" is shown as "native".
        const size_t colon = last.find(':');
        if (colon != std::string::npos) last.resize(colon);
        if (last == "." || last == "..") return last;
        // Only the last extension is dropped: "Amp.v2.so" becomes "Amp.v2".
        const std::string stem = std::filesystem::path(last).stem().string();
        if (!stem.empty()) return stem;
        if (!last.empty()) return last;
        // Reached when nothing is left of the last part, as for "/a/b/" or ":eq"; the whole text
        // is shown instead.
        return path_or_id;
    } catch (...) {
        return path_or_id;
    }
}
