// The three recorded metronome clicks ("ORIGINAL", "BRIGHT", "HIHAT") as complete WAV files compiled
// into the program (mono 16-bit PCM at 44100 Hz; 11249, 7317 and 5394 samples). The bytes come from
// samples/make_click_recordings.py, which also writes the same files to the "samples" folder.
// Read-only data; any thread.
#pragma once

#include <cstddef>

struct ClickRecording {
    const unsigned char* bytes;
    size_t size;
};

const ClickRecording& GetOriginalClickRecording();
const ClickRecording& GetBrightClickRecording();
const ClickRecording& GetHihatClickRecording();
