// The start-up offer of the last crash-recovery checkpoint and the checkpoint tick.
// User-interface thread.
#include "app/startup_recovery.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_text.h"
#include "app/my_app.h"
#include "app/startup_steps.h"
#include "audio/audio_callback.h"
#include "audio/audio_server.h"
#include "audio/master.h"
#include "core/core_thread.h"
#include "foundation/logging.h"
#include "foundation/regular_file.h"
#include "foundation/ui_bus.h"
#include "persistence/project_loader.h"
#include "persistence/project_recovery.h"
#include "platform/dialogs.h"
#include "requests/clips/import_decode_worker.h"
#include "song/song.h"
#include "web_bridge/main_shell_page.h"
#include "web_bridge/replies.h"
#include "web_bridge/web_view.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kPagePollMs = 100;

struct PendingOffer {
    uint64_t requestId = 0;
    uint64_t viewGeneration = 0;  // the view asked; 0 before any
    int waitedMs = 0;
    Song* song = nullptr;
    bool spanish = false;
    ProjectRecoveryManifest manifest;
    std::string question;
    std::function<void(StartupRecoveryResult)> done;
};

std::shared_ptr<PendingOffer> g_offer;
uint64_t g_next_offer_id = 1;

const char* Caption(bool spanish) {
    return PickLocalizedText(spanish, "Project recovery", "Recuperación de proyecto");
}

void Finish(StartupRecoveryResult result) {
    std::shared_ptr<PendingOffer> offer = std::move(g_offer);
    g_offer.reset();
    SetStartupAnswerHandler({}, nullptr);
    if (offer && offer->done) offer->done(result);
}

// Shows the box on the page, waited for as the offer waits for it; with no page for that long it
// goes to standard error. A page that connected early, while the start-up still runs, can show a box
// only once its dialogs are installed (with the main window, after the recovery stage): before, the
// box would go to standard error alone.
void ShowOnPage(MessageBoxRequest box, int waited_ms) {
    const bool page_can_show =
        GetMainShellWebView() != nullptr && dynamic_cast<NoPageDialogHost*>(&GetDialogHost()) == nullptr;
    if (!page_can_show && waited_ms < kRecoveryPageWaitMs) {
        MyApp::ScheduleUiCallback(kPagePollMs, [box = std::move(box), waited_ms]() mutable {
            ShowOnPage(std::move(box), waited_ms + kPagePollMs);
        });
        return;
    }
    ShowMessageBox(std::move(box), nullptr);
}

// Where a checkpoint that could not be used went, for the box that tells of it: kept aside, or (when
// it could not be moved) still in the recovery folder. Never removed: it may hold the only copy of
// the performer's work, which they can still take out by hand.
std::string KeepCheckpointAside(const char* reason, bool spanish) {
    if (const std::optional<fs::path> kept = KeepProjectRecoveryStorageAside(reason)) {
        return PickLocalizedText(spanish, "It has been kept in:\n", "Se ha guardado en:\n") + kept->string();
    }
    return PickLocalizedText(spanish, "It has been left in:\n", "Se ha dejado en:\n") +
           GetProjectRecoveryRootDir().string();
}

// A checkpoint that exists but cannot be used is kept aside and the performer is told, or work they
// expected to get back would be gone without a word.
void TellCheckpointUnusable(const char* reason, bool spanish) {
    MessageBoxRequest box;
    box.caption = Caption(spanish);
    box.text =
        PickLocalizedText(spanish,
                          "A recovery copy of your last session was found, but it is damaged and "
                          "could not be used. ",
                          "Se encontró una copia de recuperación de la última sesión, pero está dañada "
                          "y no se pudo usar. ") +
        KeepCheckpointAside(reason, spanish);
    box.icon = MessageBoxIcon::kError;
    ShowOnPage(std::move(box), 0);
}

// Clips of the recovered checkpoint whose audio could not be read whole: the rest of the session is
// back, and the performer learns which clips are missing or cut short instead of finding out on stage.
void TellClipsUnreadable(const std::vector<std::string>& clips, bool spanish) {
    if (clips.empty()) return;
    std::string names;
    for (const std::string& clip : clips) names += "\n" + clip;
    QV_LOG(1) << "[DIAG] ProjectRecoveryClipsUnreadable count=" << clips.size() << std::endl;
    MessageBoxRequest box;
    box.caption = Caption(spanish);
    box.text = PickLocalizedText(spanish,
                                 "The session was recovered, but the audio of these clips could not be read "
                                 "whole (missing or cut short):",
                                 "La sesión se ha recuperado, pero el audio de estos clips no se pudo leer "
                                 "completo (falta o está cortado):") +
               names;
    box.icon = MessageBoxIcon::kWarning;
    ShowOnPage(std::move(box), 0);
}

bool LoadCheckpoint(PendingOffer& offer) {
    Song& song = *offer.song;
    const ProjectRecoveryManifest& m = offer.manifest;
    InstallProjectLoader();
    bool loaded = false;
    try {
        loaded = song.new_project(-1, -1, GetProjectRecoverySlotProjectPath(m.activeSlot).string());
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryLoadError error=" << e.what() << std::endl;
    }
    if (!loaded) return false;
    {
        // The session belongs to the user's project again (or to no file), never to the slot.
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        song.project_file_path = m.sourceSongPath;
        song.song_folder = m.sourceSongDir;
        song.project_file_name = m.sourceSongRawName;
        song.SongName = m.sourceSongName;
        song.audio_folder_path = m.sourceSongFilesDir;
        song.audio_folder_name = m.sourceSongFilesRelativeDir;
    }
    song.modification_counter.fetch_add(1);
    song.dirty = true;
    if (m.sourceViewDirty) song.view_dirty = true;
    QV_LOG(2) << "[DIAG] ProjectRecoveryLoaded slot=" << m.activeSlot << " sourcePath=" << m.sourceSongPath
              << " checkpointGeneration=" << m.dirtyGeneration << std::endl;
    TellClipsUnreadable(song.last_project_load_unreadable_clips, offer.spanish);
    return true;
}

void OnAnswer(const json& message) {
    if (!g_offer) return;
    const uint64_t id = message.value("requestId", uint64_t{0});
    if (id != g_offer->requestId) return;
    const std::string action = message.value("action", std::string());
    QV_LOG(2) << "[DIAG] ProjectRecoveryAnswer action=" << action << std::endl;
    if (action == "recover") {
        if (LoadCheckpoint(*g_offer)) {
            Finish(StartupRecoveryResult::kRecovered);
            return;
        }
        // The page that answered is there: the box goes to it once it can show one, not only to
        // standard error.
        MessageBoxRequest box;
        box.caption = Caption(g_offer->spanish);
        box.text = PickLocalizedText(g_offer->spanish,
                                     "The recovery copy could not be loaded. Quillvar will continue "
                                     "with normal startup.\n\n",
                                     "La copia de recuperación no se pudo cargar. Quillvar continuará "
                                     "con el inicio normal.\n\n") +
                   KeepCheckpointAside("load_failed", g_offer->spanish);
        box.icon = MessageBoxIcon::kError;
        ShowOnPage(std::move(box), 0);
    } else {
        ClearProjectRecoveryStorage("user_discarded");
    }
    Finish(StartupRecoveryResult::kNone);
}

// Asks the current page, again whenever the page is replaced before answering; with no page for
// the whole wait the offer is left for the next start (nobody declined it).
void PollForPage() {
    if (!g_offer) return;
    PendingOffer& offer = *g_offer;
    const std::shared_ptr<WebView> view = GetMainShellWebView();
    const uint64_t generation = GetMainShellWebViewGeneration();
    if (view != nullptr && generation != offer.viewGeneration) {
        offer.viewGeneration = generation;
        offer.waitedMs = 0;
        PostJsonToWebView(view.get(), json{{"type", "projectRecoveryPrompt"},
                                           {"requestId", offer.requestId},
                                           {"title", Caption(offer.spanish)},
                                           {"message", offer.question},
                                           {"recoverLabel", PickLocalizedText(offer.spanish, "Yes", "Sí")},
                                           {"discardLabel", "No"}});
    } else if (view == nullptr) {
        offer.waitedMs += kPagePollMs;
        if (offer.waitedMs >= kRecoveryPageWaitMs) {
            QV_LOG(1) << "[DIAG] ProjectRecoveryOfferUnavailable reason=no_page action=keep_for_next_start"
                      << std::endl;
            Finish(StartupRecoveryResult::kKeptForNextStart);
            return;
        }
    }
    MyApp::ScheduleUiCallback(kPagePollMs, PollForPage);
}

void RemoveSlot(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace

void OfferStartupRecovery(Song* song, bool spanish, std::function<void(StartupRecoveryResult)> done) {
    if (song == nullptr) return done(StartupRecoveryResult::kNone);
    ProjectRecoveryManifest manifest;
    if (!ReadProjectRecoveryManifest(manifest)) {
        const fs::path root = GetProjectRecoveryRootDir();
        std::error_code ec;
        if (!root.empty() && fs::exists(fs::symlink_status(root, ec))) {
            QV_LOG(1) << "[DIAG] ProjectRecoveryInvalid reason=manifest_missing_or_invalid" << std::endl;
            // Without a manifest no checkpoint was ever committed (a first one was cut short): nothing
            // the performer could have expected back. A manifest that cannot be read is one.
            const bool committed = fs::exists(fs::symlink_status(GetProjectRecoveryManifestPath(), ec));
            if (committed) {
                TellCheckpointUnusable("invalid_manifest", spanish);
            } else {
                ClearProjectRecoveryStorage("invalid_manifest");
            }
        }
        return done(StartupRecoveryResult::kNone);
    }
    if (!IsProjectRecoveryPayloadUsable(manifest, RecoveryClipFiles::kMayBeUnreadable)) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryInvalid reason=missing_or_empty_payload" << std::endl;
        TellCheckpointUnusable("invalid_payload", spanish);
        return done(StartupRecoveryResult::kNone);
    }
    // A checkpoint the load would refuse is judged now, not after a question: asked first, the start
    // waited for a page that may be long in coming (or never comes) only to be told the copy is
    // damaged, and a copy left unanswered for the next start cost every start that wait again. The
    // plan read here is the one the load applies.
    if (std::string error; !ProcessProjectLoader()->preflight(
            GetProjectRecoverySlotProjectPath(manifest.activeSlot).string(), error)) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryInvalid reason=load_preflight_failed error=" << error
                  << std::endl;
        TellCheckpointUnusable("invalid_payload", spanish);
        return done(StartupRecoveryResult::kNone);
    }
    RecoveryPluginStateCounts counts;
    try {
        std::string text;
        if (ReadRegularFile(GetProjectRecoverySlotProjectPath(manifest.activeSlot), text)) {
            std::istringstream in(text);
            json doc;
            in >> doc;
            counts = InspectProjectRecoveryPayload(doc);
        }
    } catch (...) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryPluginStateSummaryUnavailable" << std::endl;
        counts = {};
    }
    QV_LOG(2) << "[DIAG] ProjectRecoveryPluginStateSummary reusedPrevious=" << counts.reusedPrevious
              << " observedHistory=" << counts.observedHistory << " unavailable=" << counts.unavailable
              << std::endl;

    auto offer = std::make_shared<PendingOffer>();
    offer->requestId = g_next_offer_id++;
    offer->song = song;
    offer->spanish = spanish;
    offer->question = BuildProjectRecoveryQuestion(manifest, counts, spanish);
    offer->manifest = std::move(manifest);
    offer->done = std::move(done);
    g_offer = offer;
    SetStartupAnswerHandler("projectRecoveryPromptResponse", OnAnswer);
    PollForPage();
}

void CancelStartupRecoveryOffer() {
    g_offer.reset();
    SetStartupAnswerHandler({}, nullptr);
}

void RunProjectRecoveryTick(MyAppState& s) {
    using namespace std::chrono;
    constexpr nanoseconds kQuiet = seconds(8);
    constexpr nanoseconds kSpacing = seconds(60);
    if (s.shuttingDown.load()) return;
    ProjectRecoveryTickState& r = s.recoveryTick;
    Song* song = s.song.get();
    if (song != nullptr && s.coreThread != nullptr && s.coreThread->isRunning()) {
        const auto now = steady_clock::now();
        const uint64_t gen = song->modification_counter.load(std::memory_order_acquire);
        // A checkpoint holds the engine for as long as the save takes, which with the transport stopped
        // stops the stream: sound heard since the previous tick, at the outputs or at an input a track
        // monitors, is a performance going on (live playing through effects) and is never cut off.
        const uint64_t heardOut = AudibleOutputPeriods();
        const uint64_t heardIn = AudibleInputPeriods();
        bool liveInput = false;
        if (heardIn != r.heardInputPeriods) {
            std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
            liveInput = AudioServer::anyTrackNeedsLiveInput(song->tracks);
        }
        const bool sounding = heardOut != r.heardOutputPeriods || liveInput;
        r.heardOutputPeriods = heardOut;
        r.heardInputPeriods = heardIn;
        if (gen == song->saved_modification_count) {
            if (r.checkpointCommitted || r.storageHoldsCheckpoint)
                ClearProjectRecoveryStorage("project_clean");
            r.dirtyTracked = r.checkpointCommitted = r.storageHoldsCheckpoint = false;
            r.trackedGeneration = gen;
            r.checkpointGeneration = 0;
        } else {
            if (!r.dirtyTracked || gen != r.trackedGeneration) {
                r.dirtyTracked = true;
                r.trackedGeneration = gen;
                r.dirtySince = now;
            }
            const UiCommandRing* ring = GetUiCommandRing();
            const bool idle = !(r.checkpointCommitted && gen == r.checkpointGeneration) && r.dirtyTracked &&
                              now - r.dirtySince >= kQuiet &&
                              (!r.checkpointCommitted || now - r.lastCheckpointAt >= kSpacing) &&
                              song->transport_run_state.load() != 1 && !song->is_any_track_recording() &&
                              !(song->master != nullptr && song->master->is_recording()) &&
                              s.coreThread->pendingPluginLoadCount() <= 0 &&
                              // The checkpoint runs on the user-interface thread and writes every
                              // clip held in memory: beside a large import it would hold every
                              // request of the page for seconds while the user waits on the import.
                              !ImportDecodeJobsPending() &&
                              (ring == nullptr || ring->size_approx() == 0);
            if (idle && sounding) {
                if (!r.heldForSound)
                    QV_LOG(2) << "[DIAG] ProjectRecoveryCheckpointSkipped reason=sound_heard generation="
                              << gen << std::endl;
                r.heldForSound = true;
            } else if (idle) {
                r.heldForSound = false;
                ProjectRecoveryManifest current;
                const std::string letter = ReadProjectRecoveryManifest(current) &&
                                                   IsProjectRecoveryPayloadUsable(current) &&
                                                   current.activeSlot == "A"
                                               ? "B"
                                               : "A";
                const fs::path slot_project = GetProjectRecoverySlotProjectPath(letter);
                const fs::path slot = slot_project.parent_path();
                std::error_code ec;
                if (slot.empty()) {
                    // No per-user folder: nowhere to keep a checkpoint.
                } else if (fs::remove_all(slot, ec), ec) {
                    QV_LOG(1) << "[DIAG] ProjectRecoveryCheckpointSkipped reason=slot_cleanup_failed slot="
                              << letter << " error=" << ec.message() << std::endl;
                } else if (fs::create_directories(slot, ec), ec) {
                    QV_LOG(1) << "[DIAG] ProjectRecoveryCheckpointSkipped reason=slot_create_failed slot="
                              << letter << " error=" << ec.message() << std::endl;
                } else {
                    const ProjectRecoveryManifest record = BuildProjectRecoveryManifest(*song, letter, gen);
                    QV_LOG(2) << "[DIAG] ProjectRecoveryCheckpointBegin slot=" << letter
                              << " generation=" << gen << " sourcePath=" << record.sourceSongPath
                              << std::endl;
                    const bool saved = SaveRecoveryCheckpointConsistent(*song, slot_project.string()) &&
                                       IsProjectRecoveryPayloadUsable(record);
                    if (saved && WriteProjectRecoveryManifestAtomically(record)) {
                        r.checkpointCommitted = r.storageHoldsCheckpoint = true;
                        r.checkpointGeneration = gen;
                        r.lastCheckpointAt = steady_clock::now();
                        QV_LOG(2) << "[DIAG] ProjectRecoveryCheckpointCommitted slot=" << letter
                                  << " generation=" << gen << std::endl;
                    } else {
                        if (saved) {
                            QV_LOG(1)
                                << "[DIAG] ProjectRecoveryCheckpointFailed slot=" << letter
                                << " generation=" << gen << " reason=manifest_commit_failed" << std::endl;
                        } else {
                            QV_LOG(1) << "[DIAG] ProjectRecoveryCheckpointFailed slot=" << letter
                                      << " generation=" << gen << std::endl;
                        }
                        RemoveSlot(slot);
                    }
                }
            }
        }
    }
    MyApp::ScheduleProjectRecoveryTick();
}
