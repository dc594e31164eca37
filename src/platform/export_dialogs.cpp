// The MIDI exports' dialogs over the dialog interface. User-interface thread.
#include "platform/export_dialogs.h"

#include <utility>

#include "platform/dialogs.h"

// Passes the MIDI export questions on to the shared dialog calls, moving each answer callback
// along instead of copying it.
void AskExportMidiFilePath(const std::string& folder, const std::string& file_name, ExportPathAnswer answer) {
    ShowExportMidiDialog(folder, file_name, std::move(answer));
}

void AskExportMidiFolder(const std::string& title, const std::string& folder, ExportPathAnswer answer) {
    ShowFolderPickerDialog(title, folder, std::move(answer));
}

void ShowExportMidiInfoBox(const std::string& caption, const std::string& text,
                           std::function<void()> closed) {
    // The pressed button is dropped, since the box only informs; an empty `closed` is allowed and
    // skipped.
    ShowInfoMessageBox(caption.c_str(), text, [closed = std::move(closed)](MessageBoxAnswer) {
        if (closed) closed();
    });
}
