// The page as the program's dialog host: each message box or file or folder picker is posted to the
// page as "dialog:show" and answered by the page's "dialog:answer" request. A dialog the page leaves
// unanswered past its time, or whose page goes away, takes its default answer (a box its default
// button, a picker nothing chosen) and is withdrawn with "dialog:close". While no page is connected
// the no-page host answers. User-interface thread only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/dialogs.h"

class WebRequestTable;
class WebView;

class PageDialogHost : public DialogHost {
public:
    void AskMessageBox(const MessageBoxRequest& request, MessageBoxCallback answer) override;
    void AskFileDialog(const FileDialogRequest& request, PathCallback answer) override;
};

// The "dialog:show" message of a box or a picker.
nlohmann::json BuildMessageBoxShowJson(int64_t dialog_id, const MessageBoxRequest& request);
nlohmann::json BuildFileDialogShowJson(int64_t dialog_id, const FileDialogRequest& request);

// "dialog:answer" {"dialogId", "button" ("ok", "cancel", "yes", "no") for a box, "path" or
// "cancelled": true for a picker}: ack {"ok", "dialogId"}; "unknownDialog" for a dialog that is not
// open (already answered, timed out, never shown), "invalidAnswer" for a button the box does not
// have or a picker answer without a path, "invalidPath" with a "reason" (CheckFileDialogAnswer) for
// a path the dialog would not allow; the dialog then stays open.
void ExecuteDialogAnswerRequest(WebView* view, const nlohmann::json& request);

// How long the page has to answer a dialog (10 minutes unless changed; tests shorten it).
void SetPageDialogAnswerTimeoutMs(int32_t ms);
// How many dialogs wait for the page.
size_t PendingPageDialogCount();

// Start-up: installs the page host and the language source of the dialog texts, and binds
// "dialog:answer". Shut-down: every open dialog takes its default answer and the no-page host
// returns.
void InstallPageDialogs(WebRequestTable& table);
void RemovePageDialogs();
