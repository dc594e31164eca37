// The event publishers: one function per event kind builds a local UiEvent of its alternative from the
// record it is handed, pushes it onto the event ring and returns whether the ring took it. The record's
// strings, vectors and shared pointers move into the event (the caller's record is left empty; plain
// fields are copied); a refused event is destroyed at once on the publishing thread, nothing retries.
// Any thread, mostly the core thread; they touch nothing shared but the ring (and, for alternative 39,
// the lock-free PluginSlotsChanged pool).
#pragma once

#include <cstdint>

#include "foundation/ui_event.h"

bool PublishTransportChangedEvent(TransportChanged&& state);
bool PublishTempoEvent(double bpm);
bool PublishMetronomeStateEvent(MetronomeState&& state);
bool PublishBpmNoteCaptureBaseEvent(double baseBpm);
bool PublishMidiPanicAckEvent();
bool PublishAudioDeviceListEvent(AudioDeviceList&& list);
bool PublishMidiRoutingChangedEvent(MidiRoutingChanged&& state);
bool PublishAudioIoConfigEvent(AudioIoConfig&& config);
// Copies its strings and leaves the caller's status record as it was.
bool PublishAudioStatusEvent(const AudioStatusChanged& status);
bool PublishMasterStateEvent(MasterState&& state);
bool PublishSessionHistoryStateEvent(SessionHistoryState&& state);
bool PublishPflStateEvent(PflState&& state);
bool PublishTrackStateEvent(TrackState&& state);
bool PublishSceneLayersChangedEvent(SceneLayersChanged&& layers);
bool PublishLayerWarpStateChangedEvent(LayerWarpStateChanged&& state);
bool PublishCoreRequestAckEvent(CoreRequestAck&& ack);
bool PublishUiEvent34(LayerWaveformPeaks&& peaks);
bool PublishUiEvent35(LayerNameSuggestion&& suggestion);
// The record waits in a slot of the PluginSlotsChanged pool while the event travels. With every slot
// taken the push is refused and counted among the event ring's failed pushes; the record's names are
// released either way.
bool PublishPluginSlotsChangedEvent(PluginSlotsChanged&& slots);
bool PublishPluginWindowEvent(PluginWindowState&& state);
bool PublishInfoMessageEvent(InfoMessage&& message);
bool PublishRmTakeDeleteResultEvent(RmTakeDeleteResult&& result);
bool PublishRmTakePromoteResultEvent(RmTakePromoteResult&& result);
bool PublishTrackUndoDoneEvent(int32_t trackId);
bool PublishTrackRedoDoneEvent(int32_t trackId);
bool PublishTrackClearDoneEvent(int32_t trackId);
bool PublishClipsPoolStateEvent(ClipsPoolState&& state);
bool PublishUiEvent50(int32_t masterClipId);
// Any event already built, whatever its alternative.
bool PublishExistingUiEvent(UiEvent&& evt);
