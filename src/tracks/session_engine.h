// The engine as the session model calls it. The Song owns a master bus and a MIDI server, and the Song
// and its tracks ask the audio server for the rate, the rendered Song and the stream state; the model
// never includes the engine, so it calls these narrow interfaces, which the engine implements
// (Master, MidiServer, AudioServer). Whoever builds a Song hands it the engine; the Song builds its
// master and MIDI server through it at construction, and the Song's tracks, layers, cells and metronome
// reach the engine through their Song. A test may hand a Song an engine of its own.
// Threads: as the calls they stand for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/audio_config.h"

class INewProjectAudio;
class Master;
class MidiPorts;
class MidiServer;
class PluginFactory;
class Song;
struct SongSettings;

inline constexpr int kMasterPluginSlots = 32;

// The master bus calls the Song makes when it applies the preferences, resets or stops.
class ISongMaster {
public:
    virtual ~ISongMaster() = default;

    virtual void set_filter_param(int index, float value) = 0;
    virtual void set_return_level(int index, float level) = 0;
    virtual void set_soft_limiter(bool enabled, float threshold, float ceiling) = 0;
    virtual void set_output_channels(std::vector<int32_t> channels) = 0;
    virtual void set_pfl_channels(std::vector<int32_t> channels) = 0;
    virtual std::vector<int32_t> get_pfl_channels() const = 0;
    virtual void reset_meters() = 0;
    virtual void reset() = 0;
    virtual PluginFactory* get_slot(int slot) const = 0;
};

// The MIDI output calls of the Song and its tracks (panics, notes off, a MIDI track's output events).
// Runs on the core thread inside a block: no locks, no allocation.
class ISongMidiServer {
public:
    virtual ~ISongMidiServer() = default;

    virtual bool queueOutputMessage(uint8_t status, uint8_t data1, uint8_t data2, uint8_t port_mask) = 0;
    virtual bool output_enabled() const = 0;
    virtual bool has_open_output() const = 0;
};

// The audio server as the Song and its tracks see it, beyond the audio configuration.
class ISessionAudioServer : public IAudioConfig {
public:
    virtual std::shared_ptr<Song> getSong() const = 0;
    virtual void setSong(std::shared_ptr<Song> song) = 0;
    virtual void inputChannelSelection(std::vector<int32_t>& map, int32_t& opened) const = 0;
    virtual void setHasSelectedDevice(bool selected) = 0;
    virtual void resetRingBuffers() = 0;
    virtual void stopStreamAndMarkNotReady() = 0;
    virtual bool isStreamActive() const = 0;
    virtual bool isCallbackIdle() const = 0;
};

class ISessionEngine {
public:
    virtual ~ISessionEngine() = default;

    // The process's audio server.
    virtual ISessionAudioServer* audio_server() = 0;
    // The audio service a new project uses when none was installed.
    virtual INewProjectAudio* new_project_audio() = 0;

    // The Song's engine objects: built by its constructor, freed by its destructor.
    virtual Master* create_master(Song* song) = 0;
    virtual void delete_master(Master* master) = 0;
    virtual MidiServer* create_midi_server(Song* song) = 0;
    virtual void delete_midi_server(MidiServer* server) = 0;
    // The same objects as the model calls them; null for null.
    virtual ISongMaster* master_calls(Master* master) = 0;
    virtual ISongMidiServer* midi_server_calls(MidiServer* server) = 0;

    // The metronome's click (see audio/metronome_click.h).
    virtual bool PrepareActiveMetronomeClick(const SongSettings& settings, std::string& error) = 0;
    virtual bool TryGetPreparedMetronomeClick(std::vector<float>* samples, int* rate) = 0;

    // The process's MIDI ports (see audio/midi_ports.h).
    virtual bool EnsurePortMidiInitialized() = 0;
    virtual std::shared_ptr<MidiPorts> ProcessMidiPorts() = 0;
};

// Shorthands for the call sites.
inline ISongMaster* SongMasterCalls(ISessionEngine& engine, Master* master) {
    return master != nullptr ? engine.master_calls(master) : nullptr;
}
inline ISongMidiServer* SongMidiServerCalls(ISessionEngine& engine, MidiServer* server) {
    return server != nullptr ? engine.midi_server_calls(server) : nullptr;
}
