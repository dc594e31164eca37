// Project transitions that throw the open session away (a new project, "close project", loading
// another project) and the unsaved-changes question that guards them: the page is asked
// ("unsavedProjectTransitionPrompt"), its answer ("save", "discard", "continue" or "cancel") resumes
// or cancels the transition. Also the save the performer may choose first, shared with the close
// prompt. User-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class Song;
class WebRequestTable;

// 1 new project (or close project), 2 project load, 3 a project conversion (window commands 40009 and
// 40010), which loads other projects into the session.
inline constexpr int kTransitionNewProject = 1;
inline constexpr int kTransitionProjectLoad = 2;
inline constexpr int kTransitionProjectConversion = 3;

// The session has changes not saved yet, or throwing it away would interrupt playback or recording.
bool TransitionNeedsConfirmation(const Song& song);

// Posts the question for the transition; true when a question is now (or already) pending, false
// when the page cannot be asked (no page, or not the session the engine renders, or nothing to ask).
// `proceed`, when given, is how the transition goes on instead of the request it names: called once,
// with true after the changes were saved or discarded, with false when the transition is cancelled
// for any reason (including the page going away unanswered).
bool SendUnsavedProjectTransitionPrompt(int kind, const std::shared_ptr<Song>& song, uint64_t generation,
                                        const nlohmann::json& request, const std::string& path,
                                        std::function<void(bool)> proceed = nullptr);
void HandleUnsavedProjectTransitionPromptResponse(uint64_t request_id, const std::string& action);

// The native question when the page cannot ask. Without a page a message box takes its default
// answer, Cancel, so nothing is thrown away unasked: true only when there is nothing to lose.
bool AskSaveBeforeTransitionNative(Song* song, const char* english, const char* spanish);

// Saves `song` to its project file, asking for a file (`title`) when it has none; `done` gets true
// when the project was saved. Failures are logged with `log_tag` and shown with the failure text.
void SaveProjectBeforeDestructiveTransition(const std::shared_ptr<Song>& song, const char* title_english,
                                            const char* title_spanish, const char* failure_english,
                                            const char* failure_spanish, const char* log_tag,
                                            std::function<void(bool)> done);

// Before a project conversion replaces a session with unsaved changes: asks the page the unsaved-changes
// question (transition "projectConversion"), saving first when the performer says so. `proceed` gets
// true when the session may be replaced (nothing unsaved, saved, or discarded), false on Cancel, a
// failed save, another question already open, or no page to ask (nothing is thrown away unasked).
void AskBeforeProjectConversion(std::function<void(bool)> proceed);

// The page's "newProject" ("empty", "close"). `skip_unsaved_check` when the performer already decided;
// `discard_recovery_when_replaced` when they chose to lose the changes: the crash-recovery copy is
// removed once the new session has replaced the old one, never before. A template that cannot be
// loaded is answered {"ok": false, "error": the load's error} ("loadFailed" when it gave none).
void ExecuteNewProjectRequest(const nlohmann::json& request, bool skip_unsaved_check,
                              bool discard_recovery_when_replaced = false);

// The default folder and file name the project dialogs propose.
std::string GetDefaultProjectFolder(const Song& song);
std::string GetDefaultProjectFileName(const Song& song);

void RegisterProjectTransitionRequestHandlers(WebRequestTable& table);
