// quillvar-plugin-probe BINARY: probes one VST 3 binary and prints what it found as one JSON line on
// standard output. Started by the plug-in scan with an argument vector; single-threaded. It ends with
// _exit right after the answer, so a plug-in's static destructors or leaks cannot spoil it.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plugin_library/plugin_probe.h"

// Under the address sanitizer (test builds) a plug-in that crashes its probe is left to the plain
// signal: the sanitizer's report of a fault inside a foreign module tells nothing of this program, and
// symbolising it on a loaded machine can outlast the probe's time limit, so the same module would be
// listed as crashed in one scan and as hung in the next. The variable ASAN_OPTIONS still wins.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: quillvar-plugin-probe BINARY\n", stderr);
        return 2;
    }
    std::vector<std::string> log;
    PluginInfo info;
    std::string answer;
    try {
        info = ProbeVst3Binary(argv[1], info, log);
        answer = ProbeAnswerText(info, log);
    } catch (const std::exception& e) {
        info.isValid = false;
        info.failureReason = std::string("VST3 loading failed: ") + e.what();
        answer = ProbeAnswerText(info, log);
    }
    size_t written = 0;
    while (written < answer.size()) {
        const ssize_t n = ::write(1, answer.data() + written, answer.size() - written);
        if (n <= 0) _exit(3);
        written += static_cast<size_t>(n);
    }
    _exit(0);
}
