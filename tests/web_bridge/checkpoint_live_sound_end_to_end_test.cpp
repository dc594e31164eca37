// The crash-recovery checkpoint and live playing, against the real program on a JACK dummy server of
// the test's own: a JACK client of the test plays a tone into the program's inputs, which the session's
// track monitors with the transport stopped, and keeps what the program's first output plays. An
// unsaved edit makes a checkpoint due within seconds; while the tone is heard the program holds the
// checkpoint back (it would stop the stream for as long as the save takes) and the output never falls
// silent; once the tone ends and the outputs are quiet, the checkpoint is written.
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/jack_disturbance.h"
#include "web_bridge/jack_test_client.h"
#include "web_bridge/program_jack_ports.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

constexpr int kRate = 44100;
constexpr int64_t kBlock = 256;  // the dummy server's period

// Plays a 441 Hz tone (or nothing) into the program's first two inputs and keeps the program's first
// output. The buffer is sized before the client starts, so the process callback never allocates.
class ToneClient {
public:
    explicit ToneClient(size_t frames) : captured_(frames, 0.0f) {}
    ~ToneClient() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    bool Open(const std::string& server, std::string& why) {
        client_ = OpenJackTestClient("quillvar-checkpoint-test", server);
        if (client_ == nullptr) {
            why = "no JACK client on the test's server";
            return false;
        }
        out_[0] = jack_port_register(client_, "out_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        out_[1] = jack_port_register(client_, "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &ToneClient::Process, this);
        watch_.Attach(client_);
        if (out_[0] == nullptr || out_[1] == nullptr || in_ == nullptr || jack_activate(client_) != 0) {
            why = "the test's ports could not be set up";
            return false;
        }
        return true;
    }
    // Our outputs into the program's first two inputs, its first output into ours. The program
    // registers its ports once its stream runs, which on a loaded machine may take a while.
    bool Connect(std::string& why) {
        for (int attempt = 0; attempt < 600; ++attempt) {
            const std::vector<std::string> inputs = ProgramJackPorts(client_, JackPortIsInput);
            const std::vector<std::string> outputs = ProgramJackPorts(client_, JackPortIsOutput);
            if (inputs.size() >= 2 && !outputs.empty()) {
                bool ok = jack_connect(client_, jack_port_name(out_[0]), inputs[0].c_str()) == 0;
                ok = ok && jack_connect(client_, jack_port_name(out_[1]), inputs[1].c_str()) == 0;
                ok = ok && jack_connect(client_, outputs[0].c_str(), jack_port_name(in_)) == 0;
                if (!ok) why = "could not connect to the program's ports";
                return ok;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why = "the program has no JACK input and output ports";
        return false;
    }
    void SetTone(bool on) { tone_.store(on, std::memory_order_release); }
    int64_t Frames() const { return frames_.load(std::memory_order_acquire); }
    float At(int64_t n) const { return captured_[static_cast<size_t>(n)]; }
    JackCycleWatch::Counts Disturbances() const { return watch_.Now(); }

private:
    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<ToneClient*>(arg);
        self->watch_.Cycle(self->client_, frames);
        auto* l = static_cast<float*>(jack_port_get_buffer(self->out_[0], frames));
        auto* r = static_cast<float*>(jack_port_get_buffer(self->out_[1], frames));
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->in_, frames));
        const bool tone = self->tone_.load(std::memory_order_acquire);
        const int64_t start = self->frames_.load(std::memory_order_relaxed);
        const int64_t kept =
            std::clamp<int64_t>(static_cast<int64_t>(self->captured_.size()) - start, 0, frames);
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const float v =
                tone ? 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 441.0 * double(start + i) / kRate))
                     : 0.0f;
            l[i] = v;
            r[i] = v;
        }
        std::copy(in, in + kept, self->captured_.begin() + start);
        self->frames_.store(start + kept, std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* out_[2] = {nullptr, nullptr};
    jack_port_t* in_ = nullptr;
    std::vector<float> captured_;
    std::atomic<bool> tone_{false};
    std::atomic<int64_t> frames_{0};
    JackCycleWatch watch_;
};

bool LogHolds(const fs::path& log_file, const std::string& key) {
    std::ifstream log(log_file);
    std::string line;
    while (std::getline(log, line))
        if (line.find(key) != std::string::npos) return true;
    return false;
}

// Waits (bounded, generously: a checkpoint is due eight seconds after the edit, and a loaded machine
// runs the program's two-second tick late) until `done` holds.
bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The device blocks of [from, to) in which the output held no sound at all.
int64_t SilentBlocks(const ToneClient& client, int64_t from, int64_t to) {
    int64_t silent = 0;
    for (int64_t b = from; b + kBlock <= to; b += kBlock) {
        float peak = 0.0f;
        for (int64_t n = b; n < b + kBlock; ++n) peak = std::max(peak, std::abs(client.At(n)));
        silent += peak < 1.0e-3f ? 1 : 0;
    }
    return silent;
}

void CheckpointWaitsForTheLiveTone(std::string& disturbance) {
    PrivateJackServer server("quillvar-checkpoint-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    ToneClient client(static_cast<size_t>(kRate) * 240);
    std::string why;
    ASSERT_TRUE(client.Open(server.name(), why)) << why;

    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    const fs::path log_file = app_data.folder() / "quillvar_log.txt";
    const fs::path manifest = app_data.folder() / "Recovery" / "manifest.json";
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ASSERT_TRUE(client.Connect(why)) << why;

    // The session's track monitors its input: the tone comes out with the transport stopped.
    client.SetTone(true);
    int64_t heard_from = 0;
    ASSERT_TRUE(WaitFor([&] {
        const int64_t now = client.Frames();
        if (now < kRate) return false;
        if (SilentBlocks(client, now - kRate / 2, now) != 0) return false;
        heard_from = now - kRate / 2;
        return true;
    })) << "the monitored tone never reached the output";

    const JackCycleWatch::Counts watched_from = client.Disturbances();
    const uint64_t lost_from = ProgramLostCycles(log_file);
    const uint64_t underflows_from = ProgramOutputUnderflows(log_file);
    ASSERT_TRUE(
        Ask(page, {{"type", "setTrackName"}, {"trackId", "t1"}, {"name", "Unsaved Name"}}).is_object())
        << page.Seen();
    // The checkpoint falls due with the tone still playing: the program holds it back (and says so),
    // or, as it did before, writes it.
    ASSERT_TRUE(WaitFor([&] {
        return LogHolds(log_file, "ProjectRecoveryCheckpointSkipped reason=sound_heard") ||
               fs::exists(manifest);
    })) << "no checkpoint fell due"
        << ProgramLogLines(log_file, {"ProjectRecovery"});
    // One more tick of the program's (two seconds) while the tone plays on.
    PlayOn(page, 2.5);
    const int64_t heard_to = client.Frames();
    disturbance =
        DescribeDisturbance(watched_from, client.Disturbances(), ProgramLostCycles(log_file) - lost_from,
                            ProgramOutputUnderflows(log_file) - underflows_from);
    // A checkpoint that stopped the stream makes the server miss cycles itself: that is the fault, not a
    // disturbance to run again for.
    if (fs::exists(manifest)) disturbance.clear();
    EXPECT_FALSE(fs::exists(manifest)) << "a checkpoint was written while the tone was heard";
    EXPECT_EQ(SilentBlocks(client, heard_from, heard_to), 0)
        << "the output fell silent while the tone was monitored"
        << ProgramLogLines(log_file, {"ProjectRecovery", "ProjectSave", "[AUDIO]"});

    // The tone ends; with the outputs quiet the checkpoint is written, the edit in it.
    client.SetTone(false);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(manifest); }))
        << "no checkpoint after the outputs fell silent" << ProgramLogLines(log_file, {"ProjectRecovery"});
    std::ifstream in(app_data.folder() / "Recovery" / "slot_a" / "Recovery.qvp", std::ios::binary);
    const json checkpoint = json::parse(in, nullptr, false);
    ASSERT_TRUE(checkpoint.is_object());
    EXPECT_EQ(checkpoint["AudioTracks"][0]["Name"], "Unsaved Name") << checkpoint.dump();
}

TEST(CheckpointLiveSoundEndToEnd, ACheckpointWaitsWhileALiveToneIsHeardAndIsWrittenOnceTheOutputsAreQuiet) {
    RetryDisturbedRuns(3, [] {
        std::string disturbance;
        CheckpointWaitsForTheLiveTone(disturbance);
        return disturbance;
    });
}

}  // namespace
