// Process entry of quillvar. Runs on the main thread, which becomes the user-interface thread.
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "app/crash_report.h"
#include "app/my_app.h"
#include "audio/midi_ports.h"
#include "audio/scripted_midi_ports.h"
#include "platform/folders.h"

int main() {
    // Blocked before any thread starts, so that every thread inherits the block: a SIGINT, SIGTERM
    // or SIGHUP during start-up waits for the loop, which reads it and closes the program through
    // its ordinary shut-down, and never interrupts a thread's system call.
    sigset_t close_signals;
    sigemptyset(&close_signals);
    sigaddset(&close_signals, SIGINT);
    sigaddset(&close_signals, SIGTERM);
    sigaddset(&close_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &close_signals, nullptr);
    // The page connection writes to sockets the browser may have closed; that is an error to
    // handle, not a reason to die.
    signal(SIGPIPE, SIG_IGN);

    // The per-user folder and its crash-report folder; without them the program still runs.
    const std::filesystem::path per_user = GetPerUserFolder();
    InstallFatalSignalHandlers(per_user.empty() ? std::filesystem::path()
                                                : GetPrivatePerUserSubfolder("CrashReports"));

    // The process tests stand a scripted controller in for PortMidi, which finds no device here.
    if (const char* script = std::getenv("QUILLVAR_TEST_MIDI_SCRIPT"); script != nullptr && *script != '\0')
        SetProcessMidiPorts(MakeScriptedMidiPorts(script));

    return RunApp();
}
