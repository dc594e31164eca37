// Live MIDI routing apply and the routing-state event. Core thread.
#include "audio/midi_routing.h"

#include <algorithm>
#include <tuple>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/ui_event_publishers.h"

namespace {

// Brings the open MIDI ports in line with a requested routing and publishes the resulting state.
// The request and the server's port snapshots pass through the same normalisation, so plain vector
// equality decides which side has changed. Only a changed side is reopened, between pausing the
// engine and restoring its earlier state. The remembered devices and the event are filled after
// that, so they describe the ports that really opened.
std::vector<MidiRoutingEntry> FromRecords(const std::vector<MidiPortRecord>& records) {
    std::vector<MidiRoutingEntry> entries;
    entries.reserve(records.size());
    for (const MidiPortRecord& r : records)
        entries.push_back(MidiRoutingEntry{r.name, r.track, r.sync, r.remote});
    return normalizeMidiRouting(entries);
}

}  // namespace

// For example, B with track, A with sync, B with remote and a nameless entry become A with sync
// and B with track and remote. Names match exactly, so a difference in case keeps two entries.
std::vector<MidiRoutingEntry> normalizeMidiRouting(const std::vector<MidiRoutingEntry>& entries) {
    std::vector<MidiRoutingEntry> result;
    for (const MidiRoutingEntry& entry : entries) {
        if (entry.name.empty() || !(entry.track || entry.sync || entry.remote)) continue;
        auto same = std::find_if(result.begin(), result.end(),
                                 [&entry](const MidiRoutingEntry& e) { return e.name == entry.name; });
        if (same == result.end()) {
            result.push_back(entry);
            continue;
        }
        same->track = same->track || entry.track;
        same->sync = same->sync || entry.sync;
        same->remote = same->remote || entry.remote;
    }
    // Names are unique by now, so the name alone settles the order. The rebuild opens ports in
    // this order and takes the first opened one with the track role as primary input or default
    // output; the order of the request has no influence.
    std::sort(result.begin(), result.end(), [](const MidiRoutingEntry& a, const MidiRoutingEntry& b) {
        return std::tie(a.name, a.track, a.sync, a.remote) < std::tie(b.name, b.track, b.sync, b.remote);
    });
    return result;
}

std::vector<MidiRoutingEntry> currentMidiInputRouting(const MidiServer& midi) {
    return FromRecords(midi.snapshotOpenPorts());
}

std::vector<MidiRoutingEntry> currentMidiOutputRouting(const MidiServer& midi) {
    return FromRecords(midi.snapshotOpenOutputPorts());
}

// Without a server the port list and both names stay empty and only the three flags carry
// information.
MidiRoutingChanged BuildMidiRoutingState(const MidiServer* midi, bool inputOk, bool outputOk, bool changed) {
    MidiRoutingChanged state;
    state.inputOk = inputOk;
    state.outputOk = outputOk;
    state.changed = changed;
    if (midi != nullptr) {
        for (const MidiPortRecord& port : midi->snapshotOpenPorts()) {
            // Inputs that have only the sync or remote role are left out of the list.
            if (port.stream != nullptr && port.track)
                state.midiTrackInputs.push_back({port.deviceIndex, port.name});
        }
        state.selectedMidiInput = midi->getMidiInDeviceName();
        state.selectedMidiOutput = midi->getMidiOutDeviceName();
    }
    return state;
}

bool publishMidiRoutingState(const MidiServer* midi, bool inputOk, bool outputOk, bool changed) {
    return PublishMidiRoutingChangedEvent(BuildMidiRoutingState(midi, inputOk, outputOk, changed));
}

LiveMidiRoutingOutcome ApplyLiveMidiRouting(AudioServer& server, MidiServer* midi,
                                            const LiveMidiRoutingRequest& request,
                                            DeviceSelectionMemory& memory) {
    LiveMidiRoutingOutcome outcome;
    // Nothing is published here, and both ok flags keep their default of true.
    if (!request.hasRouting) return outcome;

    const std::vector<MidiRoutingEntry> wantIn = normalizeMidiRouting(request.inputs);
    const std::vector<MidiRoutingEntry> wantOut = normalizeMidiRouting(request.outputs);
    // A port that failed to open is absent from the snapshot, so repeating the same request counts
    // as a change and tries it again. Without a server, any usable entry counts as a change.
    outcome.inputChanged = midi != nullptr ? wantIn != currentMidiInputRouting(*midi) : !wantIn.empty();
    outcome.outputChanged = midi != nullptr ? wantOut != currentMidiOutputRouting(*midi) : !wantOut.empty();

    if (!outcome.inputChanged && !outcome.outputChanged) {
        outcome.published = publishMidiRoutingState(midi, true, true, false);
        return outcome;
    }

    // Both lists empty only closes ports, which needs no working MIDI library.
    const bool portsUsable =
        midi != nullptr && ((wantIn.empty() && wantOut.empty()) || midi->ports().initialize());
    if (!portsUsable) {
        QV_LOG(1) << "[MIDI][ROUTING] live apply aborted: PortMidi is not initialized" << std::endl;
        // No port has been touched yet, so a side that needed no change still counts as ok: if
        // only the inputs differ, inputOk is false and outputOk true.
        outcome.inputOk = !outcome.inputChanged;
        outcome.outputOk = !outcome.outputChanged;
        outcome.published = publishMidiRoutingState(midi, outcome.inputOk, outcome.outputOk, false);
        return outcome;
    }

    const bool wasActive = server.isStreamActive();
    const bool wasReady = server.isEngineReady();
    server.pause_engine(false);
    outcome.rebuilt = true;

    if (outcome.inputChanged) {
        // The rebuild closes the streams and refills the list that inputs() hands out by
        // reference, so it waits for an idle callback; otherwise the old inputs stay open.
        if (server.isCallbackIdle()) {
            outcome.inputOk = midi->rebuildInputPorts(wantIn);
        } else {
            QV_LOG(1) << "[MIDI][ROUTING] input rebuild aborted: PortAudio callback is still active"
                      << std::endl;
            outcome.inputOk = false;
        }
    }
    // Runs even if the inputs failed. The rebuild itself stops the sender thread, which reads the
    // output list without a lock.
    if (outcome.outputChanged) outcome.outputOk = midi->rebuildOutputPorts(wantOut);

    if (wasActive) {
        server.resume_engine();
        // Readiness is set after resuming, so an engine that was running but not ready ends up
        // that way again.
        if (!wasReady) server.markEngineNotReady();
    } else if (wasReady) {
        server.markEngineReady();
    } else {
        server.markEngineNotReady();
    }

    // Updated after a partial failure too; with no open track port the name is empty and the index
    // -1.
    memory.lastSelectedMidiIn = midi->getMidiInDeviceName();
    memory.lastSelectedMidiInIndex = midi->getMidiInDevice();
    memory.lastSelectedMidiOut = midi->getMidiOutDeviceName();
    memory.lastSelectedMidiOutIndex = midi->getMidiOutDevice();

    const bool allOk = outcome.inputOk && outcome.outputOk;
    QV_LOG_AS(allOk ? 2 : 1, allOk ? 2 : 1)
        << "[MIDI][ROUTING] live apply inputChanged=" << (outcome.inputChanged ? 1 : 0)
        << " outputChanged=" << (outcome.outputChanged ? 1 : 0) << " inputOk=" << (outcome.inputOk ? 1 : 0)
        << " outputOk=" << (outcome.outputOk ? 1 : 0) << " trackInputs=" << midi->snapshotOpenPorts().size()
        << " outputs=" << midi->snapshotOpenOutputPorts().size() << std::endl;
    outcome.published = publishMidiRoutingState(midi, outcome.inputOk, outcome.outputOk, true);
    return outcome;
}
