// MIDI export dialog stand-in: every question takes its default answer and says so in the log.
// User-interface thread.
#include "platform/export_dialogs.h"

#include <iostream>

void AskExportMidiFilePath(const std::string& folder, const std::string& file_name, ExportPathAnswer answer) {
    std::cerr << "[DIAG] FileDialogUnavailable dialog=exportMidi folder=" << folder
              << " fileName=" << file_name << " answer=cancel" << std::endl;
    if (answer) answer(std::nullopt);
}

void AskExportMidiFolder(const std::string& title, const std::string& folder, ExportPathAnswer answer) {
    std::cerr << "[DIAG] FileDialogUnavailable dialog=pickFolder title=" << title << " folder=" << folder
              << " answer=cancel" << std::endl;
    if (answer) answer(std::nullopt);
}

void ShowExportMidiInfoBox(const std::string& caption, const std::string& text,
                           std::function<void()> closed) {
    std::cerr << "[MessageBox] " << caption << ": " << text << std::endl;
    if (closed) closed();
}
