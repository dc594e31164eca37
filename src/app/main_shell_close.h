// Closing the main window without losing unsaved work: a close request (the page's "windowClose",
// command 40011) asks the page first when the session has unsaved changes ("unsavedClosePrompt");
// its answer ("save", "discard" or "cancel") decides. A close that needs a save and cannot save keeps
// the program open. User-interface thread.
#pragma once

#include <cstdint>
#include <string>

void RequestMainShellClose();
// The page's answer to the close question with the prompt's number.
void CompleteUnsavedChangesPromptFromWeb(uint64_t request_id, const std::string& action);
// Posts the close question to the page; false when no page is there to ask.
bool SendUnsavedClosePromptToWebView(uint64_t request_id, const std::string& project_name);
// The close is decided: the engine stops, the window placement is kept and the program ends.
void CompleteCloseAfterUnsavedCheck();
// Binds "unsavedClosePromptResponse" ("windowClose" arrives with the other window commands).
void InstallMainShellCloseRequests();
