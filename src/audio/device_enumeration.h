// Finding audio and MIDI devices: PortAudio's host APIs and devices, lookups by name, the names that
// stand for "no device", the MIDI device lookup and the diagnostic dumps. Core thread and start-up;
// the pure lookups run anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/audio_midi_settings.h"

struct MidiDeviceInfo;

// PortAudio host API type identifiers the program knows by name.
inline constexpr int32_t kHostTypeUnknown = 0;
inline constexpr int32_t kHostTypeDirectSound = 1;
inline constexpr int32_t kHostTypeMme = 2;
inline constexpr int32_t kHostTypeAsio = 3;
inline constexpr int32_t kHostTypeOss = 7;
inline constexpr int32_t kHostTypeAlsa = 8;
inline constexpr int32_t kHostTypeWdmKs = 11;
inline constexpr int32_t kHostTypeJack = 12;
inline constexpr int32_t kHostTypeWasapi = 13;

struct PaHostApiRecord {
    int32_t index = -1;
    int32_t type = 0;
    std::string name;  // "Unknown" when PortAudio gives none
    int32_t deviceCount = 0;
    int32_t defaultInputDevice = -1;
    int32_t defaultOutputDevice = -1;
};

struct PaDeviceRecord {
    int32_t index = -1;
    int32_t hostApi = -1;
    std::string name;
    int32_t maxInputChannels = 0;
    int32_t maxOutputChannels = 0;
    double defaultSampleRate = 0.0;
    double defaultLowInputLatency = 0.0;
    double defaultLowOutputLatency = 0.0;
};

// PortAudio's tables as they are now (PortAudio must be initialised). A negative device count is
// printed to standard output and yields an empty list.
std::vector<PaHostApiRecord> ListPaHostApis();
std::vector<PaDeviceRecord> ListPaDevices();
std::vector<PaDeviceRecord> listPaDevicesOfHostApi(int32_t hostApiIndex);
bool GetPaDevice(int32_t deviceIndex, PaDeviceRecord& out);
int32_t PaDefaultHostApi();
// The host API index of a type identifier, or -1.
int32_t PaHostApiIndexOfType(int32_t type);

// The first device of the host API whose name equals `name` byte for byte, or -1. Neither an empty
// request nor a device without a name ever matches.
int32_t FindDeviceIndexByName(const std::vector<PaDeviceRecord>& devices, const std::string& name,
                              int32_t hostApiIndex);
int32_t findPaDeviceIndexByName(const std::string& name, int32_t hostApiIndex);
int32_t findPaDeviceIndexByNameForHost(const std::string& name, int32_t hostApiType);

// Exact, case-sensitive; the Windows host names plus the names Linux PortAudio reports.
int32_t hostApiTypeFromName(const std::string& name);
bool ContainsAsioName(const std::string& name);
// True for the names that mean "no device": empty, "(none)", "<none>", "none", or containing
// "ù no", "no input", "no output", "sin entrada" or "sin salida" (ASCII case ignored).
bool NoDeviceLabel(const std::string& name);

// The channel count a newly selected device opens with: the current count, or 2 when there is none,
// limited to what the device has.
int32_t ChooseDeviceChannelCount(int32_t deviceMaxChannels, int64_t currentChannels);

// The MIDI device for a name: exact first (ASCII case ignored), then a device whose name contains the
// request or is contained in it. Devices of the other direction and devices without a name never match.
int32_t FindMidiDeviceByName(const std::vector<MidiDeviceInfo>& devices, const std::string& name, bool input);
// The same over the process's MIDI ports (initialising them first); -1 when they cannot start.
int32_t getPmIndexByName(const std::string& name, bool input);

std::string DescribeAudioMidiSettings(const AudioMidiSettings& settings);
void dumpAsioDevices();
