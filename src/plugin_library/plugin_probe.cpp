// The VST 3 probe (helper side) and the helper's launcher (scan thread side).
#include "plugin_library/plugin_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "plugins/vst3_host_objects.h"
#include "plugins/vst3_module.h"

extern char** environ;

using nlohmann::json;

namespace {

// A field filled to its last byte has no terminator, so the length is bounded by the capacity.
// With capacity 4, "abcd" gives all four characters, and "ab" followed by a zero gives "ab".
std::string FixedText(const char* text, size_t capacity) {
    size_t n = 0;
    while (n < capacity && text[n] != '\0') ++n;
    return std::string(text, n);
}

// "Fx|Delay" gives "Fx" and "Delay". Empty parts are kept, so "Fx|" gives "Fx" and an empty text,
// while an empty input gives no parts at all.
std::vector<std::string> SplitBars(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return parts;
}

// The counts come from plug-in code, which may return a negative number; it is stored as 0.
int32_t NotNegative(int32_t n) { return n < 0 ? 0 : n; }

// Works on the caller's record, so a failure keeps what was already known, such as path, size and
// id.
PluginInfo Failed(PluginInfo info, std::string reason) {
    info.isValid = false;
    info.failureReason = std::move(reason);
    return info;
}

}  // namespace

// Loads the module and runs its code in the calling process, which is why it belongs in the
// helper: a crash or hang there ends one probe and not the program.
PluginInfo ProbeVst3Binary(const std::string& binary, PluginInfo info, std::vector<std::string>& log) {
    std::string error;
    // Must outlive every interface pointer below, since their code lives in the module. As a local
    // of the whole function it is let go only after the releases.
    std::shared_ptr<Vst3Module> module = Vst3Module::Load(binary, error);
    if (!module) return Failed(std::move(info), error.empty() ? "module could not be loaded" : error);
    vst3::IPluginFactory* factory = module->factory();
    const int32_t count = factory->countClasses();
    if (count <= 0) {
        log.push_back("No classes found in VST3 plugin.");
        return Failed(std::move(info), "no classes in the factory");
    }
    // The second interface is optional. A successful queryInterface adds a reference, which is
    // released once the classes are read; no return lies between the two.
    vst3::IPluginFactory2* factory2 = nullptr;
    {
        void* raw = nullptr;
        if (factory->queryInterface(vst3::kPluginFactory2Iid.data(), &raw) == vst3::kResultOk) {
            factory2 = static_cast<vst3::IPluginFactory2*>(raw);
        }
    }
    // Class descriptions, richer ones where the factory offers them.
    std::vector<vst3::PClassInfo2> classes;
    for (int32_t i = 0; i < count; ++i) {
        vst3::PClassInfo2 c{};
        // The choice is made class by class, so a factory that offers the richer interface but
        // fails for one index still gets the basic description for it.
        if (factory2 != nullptr && factory2->getClassInfo2(i, &c) == vst3::kResultOk) {
            classes.push_back(c);
            continue;
        }
        vst3::PClassInfo basic{};
        if (factory->getClassInfo(i, &basic) != vst3::kResultOk) continue;
        // The failed call may have written part of the structure, so it is cleared. Vendor,
        // version and subcategories then stay empty, as the basic description does not supply
        // them.
        c = vst3::PClassInfo2{};
        std::memcpy(c.cid, basic.cid, sizeof(c.cid));
        c.cardinality = basic.cardinality;
        std::memcpy(c.category, basic.category, sizeof(c.category));
        std::memcpy(c.name, basic.name, sizeof(c.name));
        classes.push_back(c);
    }
    if (factory2 != nullptr) factory2->release();
    if (classes.empty()) {
        log.push_back("No classes found in VST3 plugin.");
        return Failed(std::move(info), "no readable class in the factory");
    }
    // Takes the first audio effect class, or the first class of any kind if there is none. The
    // pointer stays valid because the vector no longer changes.
    const vst3::PClassInfo2* chosen = &classes.front();
    for (const vst3::PClassInfo2& c : classes) {
        if (FixedText(c.category, sizeof(c.category)) == vst3::kVstAudioEffectClass) {
            chosen = &c;
            break;
        }
    }
    // Valid from here on: a component that cannot be created or initialized below is only logged,
    // and the record keeps its texts and the bus counts it came with.
    info.isValid = true;
    info.type = "VST3";
    info.name = FixedText(chosen->name, sizeof(chosen->name));
    info.nameShown = info.name;
    info.vendor = FixedText(chosen->vendor, sizeof(chosen->vendor));
    info.category = FixedText(chosen->category, sizeof(chosen->category));
    info.vst_version = FixedText(chosen->version, sizeof(chosen->version));
    info.subcategory = FixedText(chosen->subCategories, sizeof(chosen->subCategories));
    info.subcategories = SplitBars(info.subcategory);
    info.classFlags = std::to_string(chosen->classFlags);
    // A class read through the basic interface has no vendor, so the factory's own is the
    // fallback.
    if (info.vendor.empty()) {
        vst3::PFactoryInfo factory_info{};
        if (factory->getFactoryInfo(&factory_info) == vst3::kResultOk)
            info.vendor = FixedText(factory_info.vendor, sizeof(factory_info.vendor));
    }

    void* raw = nullptr;
    vst3::IComponent* component = nullptr;
    if (factory->createInstance(chosen->cid, vst3::kComponentIid.data(), &raw) == vst3::kResultOk) {
        component = static_cast<vst3::IComponent*>(raw);
    }
    // Buses are read only after a successful initialize, and terminate is paired with that
    // success. The release below is due whenever an instance was created, even if initialize
    // failed.
    if (component == nullptr) {
        log.push_back("VST3 scan component creation failed for: " + info.name);
    } else if (component->initialize(vst3host::HostContext()) != vst3::kResultOk) {
        log.push_back("VST3 scan component initialize failed for: " + info.name);
    } else {
        info.audioInputCount = NotNegative(component->getBusCount(vst3::kAudio, vst3::kInput));
        info.audioOutputCount = NotNegative(component->getBusCount(vst3::kAudio, vst3::kOutput));
        info.eventInputCount = NotNegative(component->getBusCount(vst3::kEvent, vst3::kInput));
        info.eventOutputCount = NotNegative(component->getBusCount(vst3::kEvent, vst3::kOutput));
        if (component->terminate() != vst3::kResultOk)
            log.push_back("VST3 scan terminate failed for: " + info.name);
    }
    if (component != nullptr) component->release();
    // Has to follow the bus counts, because the number of event inputs is part of the decision.
    info.classify();
    log.push_back("VST3 Plugin loaded successfully: " + info.name + " | subcategories=" + info.subcategory +
                  " | audioIn=" + std::to_string(info.audioInputCount) +
                  " | audioOut=" + std::to_string(info.audioOutputCount) + " | eventIn=" +
                  std::to_string(info.eventInputCount) + " | isSynth=" + (info.isSynth ? "1" : "0") +
                  " | supportsMIDI=" + (info.supportsMIDI ? "1" : "0"));
    return info;
}

std::string ProbeAnswerText(const PluginInfo& info, const std::vector<std::string>& log) {
    json answer = PluginInfoToJson(info);
    // The metadata form leaves out the reason and the log, so they are added for the launcher,
    // which reads both keys back.
    answer["failureReason"] = info.failureReason;
    answer["log"] = log;
    // Plug-in texts need not be valid UTF-8, and the default handler would throw on them; here
    // invalid bytes are replaced. An indent of -1 keeps the answer on one line.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Starts the helper with the binary as its only argument, reads its standard output until it
// closes or the deadline passes, reaps the process, and turns the answer into a record. Blocks the
// calling thread meanwhile.
PluginInfo RunPluginProbeHelper(const std::string& helper, const std::string& binary, PluginInfo info,
                                int timeout_ms, std::vector<std::string>& log) {
    int fds[2];
    // Failures of the helper's own start say nothing about the plug-in.
    auto not_run = [&info](std::string reason) {
        PluginInfo failed = Failed(std::move(info), std::move(reason));
        failed.probeNotRun = true;
        return failed;
    };
    // Close-on-exec keeps the pipe out of other children started at the same time; one holding the
    // write end would delay the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return not_run(std::string("pipe: ") + std::strerror(errno));
    // The child carries out these actions in the order they are added. The pipe must be copied to
    // descriptor 1 before everything from 3 upwards is closed.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The program's sockets and files stay with the program.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    ::posix_spawnattr_init(&attr);
    // Blocked and ignored signals are inherited by a new program, so the helper gets an empty mask
    // and default handling for these four.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{const_cast<char*>(helper.c_str()), const_cast<char*>(binary.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // posix_spawn returns the error number itself instead of setting errno. The parent's write end
    // is already closed by now; left open, it would keep the read loop from ever seeing the end of
    // file.
    if (spawned != 0) {
        ::close(fds[0]);
        return not_run("probe helper " + helper + " could not be started: " + std::strerror(spawned));
    }

    constexpr size_t kMaxAnswer = 1 << 20;
    std::string answer;
    bool timed_out = false;
    // One deadline covers the whole answer, so a helper that sends a little at a time cannot
    // extend it. The steady clock is unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Waits only for what is left: with 30000 ms allowed and 12000 used, 18000. When poll
        // returns 0, the loop goes round and the check above records the time-out.
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Beyond the limit, data is still read but dropped, so the helper does not block on a full
        // pipe. The last append may pass the limit by up to 4095 bytes.
        if (answer.size() < kMaxAnswer) answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // The kill must come before waitpid, which would otherwise wait for a helper that hangs.
    // Waiting also removes the ended child from the process table.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked before the signal test, because the SIGKILL sent above would otherwise be reported
    // as a crash with signal 9.
    if (timed_out)
        return Failed(std::move(info), "probe timed out after " + std::to_string(timeout_ms) + " ms");
    if (WIFSIGNALED(status)) {
        return Failed(std::move(info), "probe crashed (signal " + std::to_string(WTERMSIG(status)) + ")");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Failed(std::move(info), "probe ended with status " + std::to_string(WEXITSTATUS(status)));
    }
    try {
        const json reply = json::parse(answer);
        // Log lines are taken before the record is read, so they reach the caller even if the
        // record turns out to be malformed.
        if (auto it = reply.find("log"); it != reply.end() && it->is_array()) {
            for (const json& line : *it)
                if (line.is_string()) log.push_back(line.get<std::string>());
        }
        PluginInfo probed = PluginInfoFromJson(reply);
        // PluginInfoFromJson does not cover this key, so it is fetched separately.
        probed.failureReason = reply.value("failureReason", std::string());
        // What the helper cannot know stays as the caller prepared it.
        probed.path = info.path;
        probed.fileSize = info.fileSize;
        probed.lastModified = info.lastModified;
        probed.architecture = info.architecture;
        probed.id = info.id;
        probed.enabled = info.enabled;
        probed.isBundle = info.isBundle;
        return probed;
    } catch (const std::exception& e) {
        return Failed(std::move(info), std::string("unreadable probe answer: ") + e.what());
    }
}

bool IsX86_64Binary(const std::string& path, std::vector<std::string>& log) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            log.push_back("Failed to open file: " + path);
            return false;
        }
        // Twenty bytes are just enough to reach the two-byte machine field at offsets 18 and 19. A
        // shorter file is rejected below.
        unsigned char header[20] = {};
        in.read(reinterpret_cast<char*>(header), sizeof(header));
        if (in.gcount() < static_cast<std::streamsize>(sizeof(header))) {
            log.push_back("Failed to read complete ELF header");
            return false;
        }
        if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') {
            log.push_back("Invalid ELF header: " + path);
            return false;
        }
        // 64-bit class, little-endian, machine EM_X86_64 (62) at offset 18.
        if (header[4] != 2 || header[5] != 1) return false;
        // The low byte comes first: 62 and 0 give 62 and a match, while 183 and 0, a 64-bit ARM
        // module, give 183 and false.
        return (header[18] | (header[19] << 8)) == 62;
    } catch (const std::exception& e) {
        log.push_back(std::string("Exception reading file: ") + e.what());
    } catch (...) {
        log.push_back("Unknown exception reading file");
    }
    return false;
}
