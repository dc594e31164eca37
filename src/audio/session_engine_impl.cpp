// The engine behind the session model's interfaces (tracks/session_engine.h): the process's audio server,
// the Song's master bus and MIDI server, the metronome's prepared click and the MIDI ports.
#include "audio/session_engine_impl.h"

#include <memory>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "audio/metronome_click.h"
#include "audio/midi_ports.h"
#include "audio/midi_server.h"
#include "song/session_services.h"
#include "song/song.h"
#include "tracks/session_engine.h"

namespace {

class ProcessAudio final : public INewProjectAudio {
public:
    IAudioConfig* config() override { return server(); }
    bool isStreamOpen() override { return server()->isStreamOpen(); }
    bool isStreamRunning() override { return server()->isStreamActive(); }
    bool isEngineReady() override { return server()->isEngineReady(); }
    void pauseEngine() override { server()->pause_engine(false); }
    void markEngineNotReady() override { server()->markEngineNotReady(); }
    void resumeEngine() override { server()->resume_engine(); }
    void stopAndCloseStream() override { server()->stopAndCloseStreamIfAny(); }
    int startAudio() override { return server()->start_audio(); }
    void setSong(Song* song) override {
        server()->setSong(std::shared_ptr<Song>(song, [](Song*) {}));
    }
    void setHasSelectedDevice(bool selected) override { server()->setHasSelectedDevice(selected); }
    // The renderer re-reads the track snapshot every block; nothing more to tell it.
    void raiseTrackChange() override {}

private:
    static AudioServer* server() { return AudioServer::instance(); }
};
class AudioEngine final : public ISessionEngine {
public:
    ISessionAudioServer* audio_server() override { return AudioServer::instance(); }
    INewProjectAudio* new_project_audio() override {
        static ProcessAudio audio;
        return &audio;
    }

    Master* create_master(Song* song) override { return new Master(song); }
    void delete_master(Master* master) override { delete master; }
    MidiServer* create_midi_server(Song* song) override { return new MidiServer(song); }
    void delete_midi_server(MidiServer* server) override { delete server; }
    ISongMaster* master_calls(Master* master) override { return master; }
    ISongMidiServer* midi_server_calls(MidiServer* server) override { return server; }

    bool PrepareActiveMetronomeClick(const SongSettings& settings, std::string& error) override {
        return ::PrepareActiveMetronomeClick(settings, error);
    }
    bool TryGetPreparedMetronomeClick(std::vector<float>* samples, int* rate) override {
        return ::TryGetPreparedMetronomeClick(samples, rate);
    }

    bool EnsurePortMidiInitialized() override { return ::EnsurePortMidiInitialized(); }
    std::shared_ptr<MidiPorts> ProcessMidiPorts() override { return ::ProcessMidiPorts(); }
};

}  // namespace

ISessionEngine& ProcessSessionEngine() {
    // Built on first use and never destroyed: a Song released during exit still calls it.
    static AudioEngine* const engine = new AudioEngine();
    return *engine;
}
