// The event publishers. Any thread; no lock, and no allocation beyond what the caller's record owns.
#include "foundation/ui_event_publishers.h"

#include <atomic>
#include <string>
#include <utility>

#include "foundation/tempo_publication.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_pool.h"

namespace {

// The life of every published event: built locally, offered to the ring, destroyed here whatever the
// outcome (after a successful push it owns nothing any more).
template <int K, typename Payload>
bool Publish(Payload&& payload) {
    UiEvent evt;
    evt.emplace<K>(std::forward<Payload>(payload));
    const bool pushed = TryPushUiEvent(evt);
    // On a refused push the event still owns its payload, so this frees it on the publishing
    // thread; for alternative 39 that means the handle's destructor returns the pool slot.
    evt.reset();
    return pushed;
}

// Stays at -1.0 until the ring has accepted a first tempo. Relaxed access is enough because the
// number stands alone and no other data is read on the strength of it.
std::atomic<double> g_lastPublishedTempo{-1.0};

}  // namespace

bool PublishTransportChangedEvent(TransportChanged&& state) { return Publish<0>(std::move(state)); }
bool PublishTempoEvent(double bpm) {
    // A refused tempo leaves the remembered one alone: after 120 is accepted and 128 refused,
    // LastPublishedTempo still gives 120. The store follows the push, so a consumer can handle the
    // event shortly before the new value shows here.
    if (!Publish<1>(TempoChanged{bpm})) return false;
    g_lastPublishedTempo.store(bpm, std::memory_order_relaxed);
    return true;
}
double LastPublishedTempo() { return g_lastPublishedTempo.load(std::memory_order_relaxed); }
bool PublishMetronomeStateEvent(MetronomeState&& state) { return Publish<6>(std::move(state)); }
bool PublishBpmNoteCaptureBaseEvent(double baseBpm) { return Publish<10>(BpmNoteCaptureBaseAck{baseBpm}); }
bool PublishMidiPanicAckEvent() { return Publish<11>(MidiPanicAck{}); }
bool PublishAudioDeviceListEvent(AudioDeviceList&& list) { return Publish<12>(std::move(list)); }
bool PublishMidiRoutingChangedEvent(MidiRoutingChanged&& state) { return Publish<13>(std::move(state)); }
bool PublishAudioIoConfigEvent(AudioIoConfig&& config) { return Publish<14>(std::move(config)); }
bool PublishAudioStatusEvent(const AudioStatusChanged& status) {
    // The temporary gives Publish something to consume in place of the caller's record.
    return Publish<20>(AudioStatusChanged(status));
}
bool PublishSessionHistoryStateEvent(SessionHistoryState&& state) { return Publish<19>(std::move(state)); }
bool PublishMasterStateEvent(MasterState&& state) { return Publish<21>(std::move(state)); }
bool PublishPflStateEvent(PflState&& state) { return Publish<22>(std::move(state)); }
bool PublishTrackStateEvent(TrackState&& state) { return Publish<26>(std::move(state)); }
bool PublishSceneLayersChangedEvent(SceneLayersChanged&& layers) { return Publish<30>(std::move(layers)); }
bool PublishLayerWarpStateChangedEvent(LayerWarpStateChanged&& state) {
    return Publish<31>(std::move(state));
}
bool PublishCoreRequestAckEvent(CoreRequestAck&& ack) { return Publish<33>(std::move(ack)); }
bool PublishUiEvent34(LayerWaveformPeaks&& peaks) { return Publish<34>(std::move(peaks)); }
bool PublishUiEvent35(LayerNameSuggestion&& suggestion) { return Publish<35>(std::move(suggestion)); }

bool PublishPluginSlotsChangedEvent(PluginSlotsChanged&& slots) {
    // The record moves into its slot before any event exists, because the event carries only the
    // handle.
    PluginSlotsChanged* parked = GetPluginSlotsChangedPool().adopt(slots);
    if (parked == nullptr) {
        // This refusal never reaches the ring, so it is counted by hand, provided there is a ring.
        // adopt left the record untouched, hence the names are still here; swapping with an empty
        // string gives up their buffers, which clear() could keep.
        if (UiEventRing* ring = GetUiEventRing()) ring->note_refused_push();
        // Handed over all the same: the names go as they would have gone with the event.
        for (std::string& name : slots.names) std::string().swap(name);
        return false;
    }
    // From here the handle owns the slot. No release is needed when the push fails, because
    // resetting the event inside Publish already does it; a second one would free the same index
    // twice.
    return Publish<39>(PluginSlotsChangedRef(parked));
}

bool PublishPluginWindowEvent(PluginWindowState&& state) { return Publish<40>(std::move(state)); }
bool PublishInfoMessageEvent(InfoMessage&& message) { return Publish<51>(std::move(message)); }
bool PublishRmTakeDeleteResultEvent(RmTakeDeleteResult&& result) { return Publish<42>(std::move(result)); }
bool PublishRmTakePromoteResultEvent(RmTakePromoteResult&& result) { return Publish<43>(std::move(result)); }
bool PublishTrackUndoDoneEvent(int32_t trackId) { return Publish<44>(TrackUndoDone{trackId}); }
bool PublishTrackRedoDoneEvent(int32_t trackId) { return Publish<45>(TrackRedoDone{trackId}); }
bool PublishTrackClearDoneEvent(int32_t trackId) { return Publish<46>(TrackClearDone{trackId}); }
bool PublishClipsPoolStateEvent(ClipsPoolState&& state) { return Publish<47>(std::move(state)); }
bool PublishUiEvent50(int32_t masterClipId) { return Publish<50>(MasterClipChanged{masterClipId}); }

bool PublishExistingUiEvent(UiEvent&& evt) {
    // Taking the event over first means a refused one is destroyed here and not whenever the
    // caller's variable ends.
    UiEvent local(std::move(evt));
    const bool pushed = TryPushUiEvent(local);
    local.reset();
    return pushed;
}
