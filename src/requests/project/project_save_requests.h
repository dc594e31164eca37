// The page's manual save: "projectSave" writes the project to its file (asking for one only when the
// project has never been saved), "projectSaveAs" always asks. When the transport plays on a running
// stream the page is asked first ("manualSaveAudioPrompt"), since the save holds the audio briefly.
// Progress goes to the page as "projectOperation" rows; a finished save answers with an ack carrying
// the path and the event "projectSaved". User-interface thread; every step is a scheduled callback
// that ends once the page, the session or the project it was made for has changed.
#pragma once

#include <cstdint>
#include <string>

class WebRequestTable;

// Schedules the save step (delay 0). `save_as` always shows the file dialog. `request_id`: the page
// request's id, which the final ack carries (empty for the window's own Save commands).
void ExecuteProjectSaveRequest(bool save_as, const std::string& request_id = {});
// The page's answer to "manualSaveAudioPrompt": "continue" saves, anything else cancels.
void HandleManualSaveAudioPromptResponse(uint64_t request_id, const std::string& action);
// Empties the pending question (the page view went away).
void ClearPendingManualSaveConfirmation();

void RegisterProjectSaveRequestHandlers(WebRequestTable& table);
