// The close prompt and the close-time save. User-interface thread.
#include "app/main_shell_close.h"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/app_text.h"
#include "app/main_shell_window.h"
#include "app/my_app.h"
#include "audio/audio_server.h"
#include "core/core_thread.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_runtime.h"
#include "platform/ui_dispatcher.h"
#include "plugins/plugin_gui_manager.h"
#include "requests/project/project_transition_requests.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// Decides what a request to close the window leads to. With nothing unsaved the close goes through
// at once; otherwise a numbered question is posted to the page, and the variables below remember
// it until the answer arrives through the request table. An answer counts only while its number
// matches the open question. Save and discard end in the same closing step that a session without
// changes reaches directly, while a cancel or a failed save leaves the program running.
bool g_close_prompt_pending = false;
uint64_t g_close_prompt_id = 0;
uint64_t g_close_prompt_generation = 0;
// Numbers start at 1, so the 0 that stands for no question, or for an answer without a usable
// number, matches no prompt.
std::atomic<uint64_t> g_next_close_prompt_id{1};

bool Spanish() { return GetPreferencesSnapshot().uiLanguage == "ES"; }

// Saves for the close; `done` gets true when the project is saved (or there is no session).
void SaveProjectForClosePrompt(std::function<void(bool)> done) {
    SaveProjectBeforeDestructiveTransition(
        AudioServer::instance()->getSong(), "Save project before closing", "Guardar proyecto antes de cerrar",
        "The project could not be saved. Quillvar will stay open so your changes are not lost.",
        "No se pudo guardar el proyecto. Quillvar seguirá abierto para que no se pierdan los cambios.",
        "CloseSaveProjectError", std::move(done));
}

}  // namespace

bool SendUnsavedClosePromptToWebView(uint64_t request_id, const std::string& project_name) {
    const std::shared_ptr<WebView> view = GetMainShellWebView();
    if (view == nullptr) return false;
    PostJsonToWebView(
        view.get(),
        json{{"type", "unsavedClosePrompt"}, {"requestId", request_id}, {"projectName", project_name}});
    return true;
}

void RequestMainShellClose() {
    Song* song = GetRuntimeSong();
    // No song counts as nothing to lose, so the close goes ahead without a question.
    if (song == nullptr || !song->has_unsaved_changes()) {
        CompleteCloseAfterUnsavedCheck();
        return;
    }
    // A question asked of a page that has gone since is never answered: the next close asks again.
    if (g_close_prompt_pending && !IsWebViewGenerationCurrent(g_close_prompt_generation))
        g_close_prompt_pending = false;
    // A repeated close request while the question is open is dropped, so it neither posts a second
    // question nor suspends the editors again.
    if (g_close_prompt_pending) return;
    const uint64_t number = g_next_close_prompt_id.fetch_add(1);
    g_close_prompt_pending = true;
    g_close_prompt_id = number;
    g_close_prompt_generation = GetMainShellWebViewGeneration();
    const std::string name = song->SongName.empty() ? "current project" : song->SongName;
    // Plug-in editor windows stay out of the way while the question is open.
    PushPluginEditorSuspend();
    if (SendUnsavedClosePromptToWebView(number, name)) return;
    // No question went out, so no answer will come to end the suspension; it is undone here along
    // with the prompt's state.
    PopPluginEditorSuspend();
    g_close_prompt_pending = false;
    g_close_prompt_id = 0;
    // No page to ask: the question's default answer is Cancel, so the window stays open and nothing
    // is lost.
    if (!song->has_unsaved_changes()) {
        CompleteCloseAfterUnsavedCheck();
        return;
    }
    QV_LOG(1) << "[DIAG] UnsavedChangesQuestionUnavailable text="
              << (Spanish() ? "¿Quieres guardar los cambios del proyecto actual antes de cerrar?"
                            : "Do you want to save changes to the current project before closing?")
              << " answer=cancel" << std::endl;
}

void CompleteUnsavedChangesPromptFromWeb(uint64_t request_id, const std::string& action) {
    if (!MainShellWindowExists() || !g_close_prompt_pending || request_id != g_close_prompt_id) return;
    // Cleared before the action runs, so a second answer with the same number is turned away: if
    // prompt 3 is answered twice, the second finds nothing pending and cannot start another save.
    g_close_prompt_pending = false;
    g_close_prompt_id = 0;
    // Ends the suspension begun with the question, also when saving throws.
    EndPluginEditorSuspendGuard suspension;
    // Any action other than save or discard, unknown words included, closes nothing.
    if (action == "save") {
        SaveProjectForClosePrompt([](bool saved) {
            if (saved) CompleteCloseAfterUnsavedCheck();
        });
    } else if (action == "discard") {
        CompleteCloseAfterUnsavedCheck();
    }
}

void CompleteCloseAfterUnsavedCheck() {
    // Holds the application state so that shut-down does not free it while it is used below; it
    // may be empty, hence the checks.
    AppStatePin pin;
    UiRuntimeContext context = GetUiRuntimeContext();
    context.shuttingDown = true;
    SetUiRuntimeContext(context);
    QV_LOG(2) << "[SHUTDOWN] close request accepted" << std::endl;
    if (pin && pin->closeOrigin == CloseOrigin::kNone) pin->closeOrigin = CloseOrigin::kUser;
    if (context.coreThread != nullptr) context.coreThread->requestStop();
    UiRuntimeEmergencyAudioStop();
    SaveMainShellWindowPlacement();
    // The quit hook does nothing while the runtime is unpublished, so a close during early
    // start-up posts the quit to the dispatcher itself.
    if (context.published) {
        UiRuntimeRequestQuit();
    } else if (pin && pin->dispatcherWindow) {
        pin->dispatcherWindow->PostQuit(kExitClean);
    }
}

void InstallMainShellCloseRequests() {
    WebRequestTable& table = GetWebRequestTable();
    table.BindHandler("spaAppModalVisibility", [](const WebRequest& r) {
        const json& m = r.message;
        const bool visible = m.contains("visible") && m["visible"].is_boolean() && m["visible"].get<bool>();
        const std::string source =
            m.contains("source") && m["source"].is_string() ? m["source"].get<std::string>() : std::string();
        SetPluginEditorSuspendReason(source, visible);
    });
    table.BindHandler("unsavedClosePromptResponse", [](const WebRequest& r) {
        uint64_t id = 0;
        // An answer without a readable action is taken as cancel: with a matching number it ends
        // the question but saves and closes nothing.
        std::string action = "cancel";
        const json& m = r.message;
        if (m.contains("requestId") && m["requestId"].is_number_unsigned())
            id = m["requestId"].get<uint64_t>();
        if (m.contains("action") && m["action"].is_string()) action = m["action"].get<std::string>();
        CompleteUnsavedChangesPromptFromWeb(id, action);
    });
}
