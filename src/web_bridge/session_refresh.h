// The session refresh and the cached state signals: the "sessionInit" document followed by the
// per-cell and per-track republish requests, the four cached engine states (transport, master, PFL,
// metronome) resent to a new view, the debounced structure-change signal, the coarse fallback and the
// plug-in slot filter. User-interface thread; each cache has its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/ui_event_payloads.h"

class Song;
class WebView;

void SendMainShellSessionInitAndRefreshSpa(WebView* view, Song* song,
                                           std::optional<bool> full_reset = std::nullopt);
// The refresh of a page that asks for the whole session ("getSession", "rebuildSession"): the document
// and the cached states, then the republish of the whole UI state, which carries every track's state
// once (the per-track requests stand in for it only when the command ring refuses the republish).
void SendSessionInitAndRepublishUiState(WebView* view, Song* song, std::optional<bool> full_reset,
                                        const char* why);
void PostSessionInitCallback(WebView* view, Song* song, std::optional<bool> full_reset = std::nullopt);
void PostCachedTransportStateToSpa(WebView* view);
// Names the open project's file (empty for one never saved) and whether the session has changes the
// file does not hold ("projectState"). The program announces both only when a project is loaded or
// saved, so a page that (re)connects learns them with the session document.
void PostProjectStateToWebView(WebView* view, Song* song);
// Asks the core thread to publish the whole UI state again (command kind 32): the engine snapshot,
// the session history, the audio status, the master, PFL and return levels. A page that (re)connects
// or asks for the session has no other way to learn its undo list and buses before the next edit.
// False (logged) when the command ring refused it.
bool RequestUiStateRepublish(const char* why);
// How many republish requests the command ring has taken so far.
uint64_t UiStateRepublishCount();
// Posts the cached metronome state, or asks the core thread to publish it. `request_id`, when not
// empty, is the id of the page request this answers; it goes with the answer. False when neither was
// possible (no cached state and the command ring refused the command).
bool SendMainShellMetronomeStateToWebView(WebView* view, const std::string& request_id = {});
// Asks the core thread to publish the metronome state (command kind 56), after every command queued
// before. The state comes back as an event, long after the request was dispatched, so a non-empty
// `request_id` waits here; the event pump takes the oldest for the next metronome state it posts.
// False when the command ring refused the command. User-interface thread.
bool RequestMetronomeStateFromCore(const std::string& request_id);
std::string TakeMetronomeStateAnswer();

// The millisecond clock of the signals and of the event pump (the monotonic clock of the bridge);
// tests may replace it (null restores it).
int64_t SessionSignalNowMs();
void SetSessionSignalClock(std::function<int64_t()> now_ms);

// Arms the structure-change signal (null: "structure-change"); due 16 ms after the latest call.
void SetStructureChangeReason(const char* reason);
// When the signal is pending and due: clears it, gives its reason and returns true;
// `tracks_added_only`, when given, tells whether every change since it was armed only added tracks.
bool TakeDueStructureChange(int64_t now_ms, std::string& reason, bool* tracks_added_only = nullptr);
// The refresh the event pump sends for a due structure change: the whole refresh, or, when the
// changes only added tracks to a session the page holds, the document and the new tracks' cells and
// states alone.
void SendSessionRefreshAfterStructureChange(WebView* view, Song* song, bool tracks_added_only);
// A new session document (after a structure change, or the coarse fallback) is waiting to be sent.
bool StructureChangePending();

void CacheTransportSnapshotForSpa(const TransportChanged& state);
void CacheMasterStateForSpa(const MasterState& state);
void CachePflStateForSpa(const PflState& state);
void CacheMetronomeStateForSpa(const MetronomeState& state);
bool TryGetCachedTransportState(TransportChanged& out);
bool TryGetCachedMasterState(MasterState& out);
bool TryGetCachedPflState(PflState& out);
bool TryGetCachedMetronomeState(MetronomeState& out);
// Empties the four caches (full reset, view set-up and teardown).
void ClearCachedSpaSignals();

// True when the slot list differs from the one last sent for that track (and remembers it).
bool PluginSlotsSnapshotChanged(const PluginSlotsChanged& slots);
void ClearSentPluginSlotSnapshots();

// The per-cell (kind 185) and per-track (kind 57) republish requests of a refresh. They are collected
// under the Song's lock and pushed in bounded chunks: at most kRefreshChunk per call, and never into
// the upper half of the command ring, so that a large session leaves room for the page's own
// requests. What does not fit waits for the next pump run; a newer refresh replaces what is left.
inline constexpr std::size_t kRefreshChunk = 512;
void QueueMainShellSceneLayersRefreshForSpa(Song* song);
void QueueMainShellTrackStatesRefreshForSpa(Song* song);
// Pushes the next chunk; returns the number of requests still waiting.
std::size_t PumpPendingSessionRefresh();
std::size_t PendingSessionRefreshCount();
void ClearPendingSessionRefresh();

// The coarse fallback: set when a refresh lost requests; taken by the pump at most once per
// kCoarseRefreshMinIntervalMs and only while no chunked refresh is still waiting.
inline constexpr int64_t kCoarseRefreshMinIntervalMs = 1000;
void MarkCoarseRefreshNeeded();
// Forgets the waiting refresh, the structure-change signal and the coarse fallback state (tests).
void ResetSessionRefreshState();
bool TakeCoarseRefreshDue(int64_t now_ms);
