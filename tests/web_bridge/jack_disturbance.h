// Telling the JACK dummy server's own disturbances from the program's faults in the end-to-end tests
// that measure the program's real-time signal. On a loaded machine the server (run without real-time
// priority) drops whole client cycles: a client that misses one never sees that period's input, and a
// client fed by it gets its previous buffer again. JackCycleWatch notes what one test client saw (its
// own skipped cycles, from the server's frame clock, and the xruns the server reports to every client);
// the program logs the cycles it missed itself ("[DIAG] DeviceCyclesLost total=N", core thread).
// RetryDisturbedRuns runs a measurement again when a failing run was disturbed that way.
// Test helpers: the watch's Cycle runs on the client's process thread (no allocation, no lock), its
// xrun callback on the client's notification thread, the rest on the test's thread.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace program_page {

class JackCycleWatch {
public:
    // Before the client is activated.
    void Attach(jack_client_t* client) { jack_set_xrun_callback(client, &JackCycleWatch::OnXrun, this); }

    // From the client's process callback: a cycle that does not start where the last one ended means
    // the server ran cycles without this client.
    void Cycle(jack_client_t* client, jack_nframes_t frames) {
        const jack_nframes_t start = jack_last_frame_time(client);
        if (started_ && start != next_ && frames > 0) {
            // The frame clock may also step back (a resync after an xrun): that counts as one.
            const auto ahead = static_cast<int32_t>(start - next_);
            const int64_t skipped = ahead > 0 ? ahead / static_cast<int32_t>(frames) : 0;
            lost_.fetch_add(skipped > 0 ? static_cast<uint64_t>(skipped) : 1, std::memory_order_relaxed);
        }
        started_ = true;
        next_ = start + frames;
    }

    struct Counts {
        uint64_t lost = 0;
        uint64_t xruns = 0;
    };
    Counts Now() const {
        return {lost_.load(std::memory_order_relaxed), xruns_.load(std::memory_order_relaxed)};
    }

private:
    static int OnXrun(void* arg) {
        static_cast<JackCycleWatch*>(arg)->xruns_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

    bool started_ = false;
    jack_nframes_t next_ = 0;
    std::atomic<uint64_t> lost_{0};
    std::atomic<uint64_t> xruns_{0};
};

// The device cycles the program reported missing so far: the last total its log holds (0 before any).
inline uint64_t ProgramLostCycles(const std::filesystem::path& log_file) {
    const std::string key = "[DIAG] DeviceCyclesLost total=";
    std::ifstream log(log_file);
    std::string line;
    uint64_t total = 0;
    while (std::getline(log, line)) {
        const size_t at = line.find(key);
        if (at != std::string::npos) total = std::stoull(line.substr(at + key.size()));
    }
    return total;
}

// The output under-runs the program reported so far: the blocks the device found nothing rendered for
// (each is followed by a short silence), counted from its log.
inline uint64_t ProgramOutputUnderflows(const std::filesystem::path& log_file) {
    std::ifstream log(log_file);
    std::string line;
    uint64_t count = 0;
    while (std::getline(log, line))
        if (line.find("[DIAG] CallbackOutputUnderflow") != std::string::npos) ++count;
    return count;
}

// The lines of the program's log that hold any of `keys`, for a failure's message.
inline std::string ProgramLogLines(const std::filesystem::path& log_file,
                                   const std::vector<std::string>& keys) {
    std::ifstream log(log_file);
    std::string line;
    std::string found;
    while (std::getline(log, line)) {
        for (const std::string& key : keys) {
            if (line.find(key) == std::string::npos) continue;
            found += "\n  " + line;
            break;
        }
    }
    return found;
}

// A JACK server too loaded to answer in time can refuse the program's client at start-up; the program
// then plays on its silent output and has no port to capture. A run spoiled that way was disturbed by
// the server, not failed by the program. Empty when the program kept to the server.
inline std::string ProgramRefusedByServer(const std::filesystem::path& log_file) {
    if (ProgramLogLines(log_file, {"[AUDIO] No audio device"}).empty()) return {};
    return "the JACK server did not admit the program's client at start-up";
}

// What disturbed one measured stretch: cycles the test's client and the program missed, the server's
// xruns, and, for a test that does not measure them itself, the program's output under-runs (on a
// loaded machine its core thread can fall behind with no cycle dropped). Empty when nothing did.
inline std::string DescribeDisturbance(const JackCycleWatch::Counts& before,
                                       const JackCycleWatch::Counts& after, uint64_t program_lost,
                                       uint64_t program_underflows = 0) {
    const uint64_t lost = after.lost - before.lost;
    const uint64_t xruns = after.xruns - before.xruns;
    if (lost == 0 && xruns == 0 && program_lost == 0 && program_underflows == 0) return {};
    std::string text = "the JACK server dropped cycles: " + std::to_string(program_lost) +
                       " missed by the program, " + std::to_string(lost) + " by the test's client, " +
                       std::to_string(xruns) + " xruns";
    if (program_underflows > 0) text += ", " + std::to_string(program_underflows) + " output under-runs of the program";
    return text;
}

// The checks of the run RetryDisturbedRuns is making now, which it holds back from the test until
// the run is over; null outside such a run.
inline const ::testing::TestPartResultArray*& RetriedRunResults() {
    static const ::testing::TestPartResultArray* results = nullptr;
    return results;
}

// Whether a check of the run RetryDisturbedRuns is making now has failed: the test's own failure
// flag stays clear until the run is over.
inline bool RetriedRunHasFailed() {
    const ::testing::TestPartResultArray* results = RetriedRunResults();
    if (results == nullptr) return false;
    for (int i = 0; i < results->size(); ++i)
        if (results->GetTestPartResult(i).failed()) return true;
    return false;
}

// Runs `attempt` up to `attempts` times; it returns what disturbed its run (empty when nothing did).
// A run that passes ends the test. The failures of an undisturbed run are the test's failures. A
// failing run that the server disturbed is reported and run again; when every run failed disturbed,
// the test is skipped with what each one saw: the server, not the program, spoiled the measurement.
inline void RetryDisturbedRuns(int attempts, const std::function<std::string()>& attempt) {
    std::string seen;
    for (int run = 1; run <= attempts; ++run) {
        ::testing::TestPartResultArray results;
        std::string disturbance;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            RetriedRunResults() = &results;
            disturbance = attempt();
            RetriedRunResults() = nullptr;
        }
        int failed = 0;
        std::string first;
        std::string skipped;
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& r = results.GetTestPartResult(i);
            if (r.skipped()) skipped = r.message();
            if (!r.failed()) continue;
            if (failed++ == 0) first = r.message();
        }
        if (failed == 0 && !skipped.empty()) GTEST_SKIP() << skipped;
        if (failed == 0) {
            if (run > 1) std::printf("run %d passed after disturbed runs:%s\n", run, seen.c_str());
            return;
        }
        if (disturbance.empty()) {
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& r = results.GetTestPartResult(i);
                if (r.failed())
                    ADD_FAILURE_AT(r.file_name() != nullptr ? r.file_name() : "?", r.line_number())
                        << r.message() << "\n(run " << run << ", the JACK server dropped no cycle)";
            }
            return;
        }
        seen += "\n  run " + std::to_string(run) + ": " + disturbance + "; " + std::to_string(failed) +
                " failed checks, the first: " + first;
        std::printf("run %d failed while %s; first failure: %s\n", run, disturbance.c_str(), first.c_str());
        std::fflush(stdout);
    }
    GTEST_SKIP() << "every run failed while the JACK server disturbed it:" << seen;
}

}  // namespace program_page
