// The device libraries (PortAudio with its ALSA and JACK hosts, libjack, PortMidi with PortTime),
// opened on their first call instead of by the program loader. Loading and relocating them (with
// libasound and the database library libjack pulls in) took about a third of the main thread's work
// before the page address could be printed; the start-up now opens them on the thread that starts
// PortAudio and MIDI, beside the main thread. Every other file calls the libraries' own functions;
// these definitions stand in for them and forward to the opened library. Any thread.
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdarg>

#include "foundation/logging.h"

// Hidden: the forwarding definitions are the program's own and are never offered to the libraries,
// which keep binding to each other.
#pragma GCC visibility push(hidden)
#include <jack/jack.h>
#include <pa_jack.h>
#include <portaudio.h>
#include <portmidi.h>
#include <porttime.h>
#pragma GCC visibility pop

namespace {

struct DeviceLibrary {
    const char* file;
    void* handle;
};

// Opened once per process and never closed: streams, clients and PortTime's thread live as long as
// the program. A library that cannot be opened leaves every call to it failing, so the program runs
// on its silent output and without MIDI ports instead of not starting at all.
DeviceLibrary Open(const char* file) {
    void* handle = ::dlopen(file, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        QV_LOG(1) << "[CFG] device library unavailable file=" << file
                  << " error=" << (error != nullptr ? error : "unknown") << std::endl;
    }
    return {file, handle};
}

void* PortAudioLibrary() {
    static const DeviceLibrary library = Open("libportaudio.so.2");
    return library.handle;
}

void* JackLibrary() {
    static const DeviceLibrary library = Open("libjack.so.0");
    return library.handle;
}

void* Symbol(void* library, const char* name) {
    if (library == nullptr) return nullptr;
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) QV_LOG(1) << "[CFG] device library lacks symbol=" << name << std::endl;
    return symbol;
}

// The block renderer polls and reads MIDI inputs and reads PortTime's clock on the core thread. Those
// three are looked up as the library opens, at its first call (on the start-up thread for devices),
// before any input can be opened: the render path never takes the loader's lock for them (a plug-in
// being loaded may hold it) nor writes a log line, it only reads what was found.
struct PortMidiOpened {
    void* handle;
    decltype(&Pm_Poll) poll;
    decltype(&Pm_Read) read;
    decltype(&Pt_Time) time;
};

const PortMidiOpened& PortMidi() {
    static const PortMidiOpened library = [] {
        void* handle = Open("libportmidi.so.0").handle;
        return PortMidiOpened{handle, reinterpret_cast<decltype(&Pm_Poll)>(Symbol(handle, "Pm_Poll")),
                              reinterpret_cast<decltype(&Pm_Read)>(Symbol(handle, "Pm_Read")),
                              reinterpret_cast<decltype(&Pt_Time)>(Symbol(handle, "Pt_Time"))};
    }();
    return library;
}

void* PortMidiLibrary() { return PortMidi().handle; }

}  // namespace

// The library's own function, looked up once; null when the library or the symbol is missing.
#define QV_DEVICE_FUNCTION(library, name) \
    static const auto real = reinterpret_cast<decltype(&name)>(Symbol(library(), #name))

// A definition with the library's declared type (a mismatch is a second overload, which makes
// decltype above ambiguous and the build fail) that forwards, or answers `failed`.
#define QV_FORWARD(library, ret, name, params, args, failed) \
    ret name params {                                        \
        QV_DEVICE_FUNCTION(library, name);                   \
        return real != nullptr ? real args : failed;         \
    }

// ---- PortAudio

QV_FORWARD(PortAudioLibrary, PaError, Pa_Initialize, (void), (), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaError, Pa_Terminate, (void), (), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaHostApiIndex, Pa_GetHostApiCount, (void), (), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaHostApiIndex, Pa_GetDefaultHostApi, (void), (), paNotInitialized)
QV_FORWARD(PortAudioLibrary, const PaHostApiInfo*, Pa_GetHostApiInfo, (PaHostApiIndex hostApi), (hostApi),
           nullptr)
QV_FORWARD(PortAudioLibrary, PaHostApiIndex, Pa_HostApiTypeIdToHostApiIndex, (PaHostApiTypeId type), (type),
           paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaDeviceIndex, Pa_HostApiDeviceIndexToDeviceIndex,
           (PaHostApiIndex hostApi, int hostApiDeviceIndex), (hostApi, hostApiDeviceIndex), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaDeviceIndex, Pa_GetDeviceCount, (void), (), paNotInitialized)
QV_FORWARD(PortAudioLibrary, const PaDeviceInfo*, Pa_GetDeviceInfo, (PaDeviceIndex device), (device), nullptr)
QV_FORWARD(PortAudioLibrary, const PaHostErrorInfo*, Pa_GetLastHostErrorInfo, (void), (), nullptr)
QV_FORWARD(PortAudioLibrary, const char*, Pa_GetErrorText, (PaError errorCode), (errorCode),
           "PortAudio library not available")
QV_FORWARD(PortAudioLibrary, PaError, Pa_IsFormatSupported,
           (const PaStreamParameters* inputParameters, const PaStreamParameters* outputParameters,
            double sampleRate),
           (inputParameters, outputParameters, sampleRate), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaError, Pa_OpenStream,
           (PaStream * *stream, const PaStreamParameters* inputParameters,
            const PaStreamParameters* outputParameters, double sampleRate, unsigned long framesPerBuffer,
            PaStreamFlags streamFlags, PaStreamCallback* streamCallback, void* userData),
           (stream, inputParameters, outputParameters, sampleRate, framesPerBuffer, streamFlags,
            streamCallback, userData),
           paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaError, Pa_StartStream, (PaStream * stream), (stream), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaError, Pa_StopStream, (PaStream * stream), (stream), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaError, Pa_AbortStream, (PaStream * stream), (stream), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaError, Pa_CloseStream, (PaStream * stream), (stream), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaError, Pa_IsStreamStopped, (PaStream * stream), (stream), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaError, Pa_IsStreamActive, (PaStream * stream), (stream), paNotInitialized)
QV_FORWARD(PortAudioLibrary, const PaStreamInfo*, Pa_GetStreamInfo, (PaStream * stream), (stream), nullptr)
QV_FORWARD(PortAudioLibrary, PaError, PaJack_SetClientName, (const char* name), (name), paNotInitialized)
QV_FORWARD(PortAudioLibrary, PaError, PaJack_GetClientName, (const char** clientName), (clientName),
           paNotInitialized)

// ---- libjack

jack_client_t* jack_client_open(const char* client_name, jack_options_t options, jack_status_t* status, ...) {
    QV_DEVICE_FUNCTION(JackLibrary, jack_client_open);
    if (real == nullptr) {
        if (status != nullptr) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
        return nullptr;
    }
    // The one optional argument the library reads: the server's name, when the options ask for it.
    if ((options & JackServerName) == 0) return real(client_name, options, status);
    va_list rest;
    va_start(rest, status);
    const char* server_name = va_arg(rest, const char*);
    va_end(rest);
    return real(client_name, options, status, server_name);
}

QV_FORWARD(JackLibrary, int, jack_client_close, (jack_client_t * client), (client), -1)
QV_FORWARD(JackLibrary, int, jack_connect,
           (jack_client_t * client, const char* source_port, const char* destination_port),
           (client, source_port, destination_port), -1)
QV_FORWARD(JackLibrary, int, jack_disconnect,
           (jack_client_t * client, const char* source_port, const char* destination_port),
           (client, source_port, destination_port), -1)
QV_FORWARD(JackLibrary, const char**, jack_get_ports,
           (jack_client_t * client, const char* port_name_pattern, const char* type_name_pattern,
            unsigned long flags),
           (client, port_name_pattern, type_name_pattern, flags), nullptr)
QV_FORWARD(JackLibrary, jack_port_t*, jack_port_by_name, (jack_client_t * client, const char* port_name),
           (client, port_name), nullptr)
QV_FORWARD(JackLibrary, int, jack_port_flags, (const jack_port_t* port), (port), 0)
QV_FORWARD(JackLibrary, int, jack_port_rename,
           (jack_client_t * client, jack_port_t* port, const char* port_name), (client, port, port_name), -1)
QV_FORWARD(JackLibrary, const char**, jack_port_get_all_connections,
           (const jack_client_t* client, const jack_port_t* port), (client, port), nullptr)
QV_FORWARD(JackLibrary, char*, jack_get_uuid_for_client_name,
           (jack_client_t * client, const char* client_name), (client, client_name), nullptr)

void jack_free(void* ptr) {
    // Whatever there is to free came from the library, which is therefore open.
    QV_DEVICE_FUNCTION(JackLibrary, jack_free);
    if (real != nullptr) real(ptr);
}

// ---- PortMidi and PortTime

QV_FORWARD(PortMidiLibrary, PtError, Pt_Start, (int resolution, PtCallback* callback, void* userData),
           (resolution, callback, userData), ptHostError)
PtTimestamp Pt_Time() {
    const auto real = PortMidi().time;
    return real != nullptr ? real() : 0;
}
QV_FORWARD(PortMidiLibrary, PmError, Pm_Initialize, (void), (), pmHostError)
QV_FORWARD(PortMidiLibrary, int, Pm_CountDevices, (void), (), 0)
QV_FORWARD(PortMidiLibrary, const PmDeviceInfo*, Pm_GetDeviceInfo, (PmDeviceID id), (id), nullptr)
QV_FORWARD(PortMidiLibrary, PmError, Pm_OpenInput,
           (PortMidiStream * *stream, PmDeviceID inputDevice, void* inputDriverInfo, int32_t bufferSize,
            PmTimeProcPtr time_proc, void* time_info),
           (stream, inputDevice, inputDriverInfo, bufferSize, time_proc, time_info), pmHostError)
QV_FORWARD(PortMidiLibrary, PmError, Pm_OpenOutput,
           (PortMidiStream * *stream, PmDeviceID outputDevice, void* outputDriverInfo, int32_t bufferSize,
            PmTimeProcPtr time_proc, void* time_info, int32_t latency),
           (stream, outputDevice, outputDriverInfo, bufferSize, time_proc, time_info, latency), pmHostError)
QV_FORWARD(PortMidiLibrary, PmError, Pm_Close, (PortMidiStream * stream), (stream), pmHostError)
PmError Pm_Poll(PortMidiStream* stream) {
    const auto real = PortMidi().poll;
    return real != nullptr ? real(stream) : pmHostError;
}

int Pm_Read(PortMidiStream* stream, PmEvent* buffer, int32_t length) {
    const auto real = PortMidi().read;
    return real != nullptr ? real(stream, buffer, length) : pmHostError;
}

QV_FORWARD(PortMidiLibrary, PmError, Pm_WriteShort, (PortMidiStream * stream, PmTimestamp when, int32_t msg),
           (stream, when, msg), pmHostError)

void Pm_GetHostErrorText(char* msg, unsigned int len) {
    QV_DEVICE_FUNCTION(PortMidiLibrary, Pm_GetHostErrorText);
    if (real != nullptr) {
        real(msg, len);
    } else if (msg != nullptr && len > 0) {
        static constexpr char kMissing[] = "PortMidi library not available";
        size_t i = 0;
        for (; i + 1 < len && kMissing[i] != '\0'; ++i) msg[i] = kMissing[i];
        msg[i] = '\0';
    }
}
