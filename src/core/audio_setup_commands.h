// The core thread's audio/MIDI setup: the staged host, device and MIDI names of the page's setup
// requests, the apply that compares them with what runs, stops the stream, applies them to the audio
// server and the MIDI server, restarts the stream and, when anything fails, applies the configuration
// that ran before. A configuration that ends up running is written to the preferences file.
// Thread: the core thread, between command batches (block rendering runs on the same thread, so it
// never overlaps a reconfiguration); tests call the routines with no core thread running.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/command_index.h"
#include "foundation/audio_midi_settings.h"
#include "foundation/ui_event_payloads.h"

class AudioServer;
class IAudioConfig;
class MidiServer;
class Song;

// What the core thread remembers between the setup commands.
struct AudioSetupState {
    // Staged by kinds 25 to 30; replaced by the persisted record after every successful apply.
    AudioMidiSettings audioMidiSettings;
    std::string requestedHostApiName;
    std::string lastSelectedInput;
    std::string lastSelectedOutput;
    std::string lastSelectedMidiIn;
    std::string lastSelectedMidiOut;
    int32_t appliedMidiInIndex = -1;
    int32_t appliedMidiOutIndex = -1;
    bool streamStarted = false;
};

// The outcome of one apply, for the page and the tests.
enum class AudioConfigApplyOutcome { kUnchanged, kApplied, kRolledBack, kFailed };

// The audio status record of any configuration: 44100 Hz and 512 frames without one.
AudioIoConfig CaptureAudioSettings(const IAudioConfig* config);
// The list sorted ascending without duplicates.
std::vector<int32_t> SortedUniqueChannels(std::vector<int32_t> list);

// Everything the apply works on. `song` and `midi` may be null.
struct AudioSetupContext {
    AudioServer& server;
    MidiServer* midi = nullptr;
    Song* song = nullptr;
    AudioSetupState& state;
};

// Resolves device indices from names in the selected host API (-1 when the request names another
// host); MIDI indices from PortMidi names, dropping the Windows MIDI mapper.
AudioMidiSettings SanitizeAudioMidiSettings(AudioSetupContext& ctx, const AudioMidiSettings& settings);
// Applies one configuration to the audio and MIDI servers; never persists. The stream stays as the
// device selection leaves it.
bool ApplyAudioMidiSettingsCore(AudioSetupContext& ctx, const AudioMidiSettings& settings);
// The apply of kind 30: change detection, stop, apply, restart, rollback to the running configuration
// when anything fails, persistence and publication after a configuration ends up running. A null
// `previous` compares with the staged settings.
AudioConfigApplyOutcome ApplyAudioConfigWithRollback(AudioSetupContext& ctx, const AudioMidiSettings& pending,
                                                     const AudioMidiSettings* previous);

// Kinds 24 to 30 and 33 (24, 31 and 33 are sent by nobody and ignored).
void InstallAudioSetupCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
