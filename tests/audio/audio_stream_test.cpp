// Real streams: the silent output that runs the engine without a device, and a JACK device through
// PortAudio (a JACK server with the dummy backend, started by scripts/jack-dummy.sh). The ring is kept
// fed the way the renderer does; the callback count is checked against the elapsed time with wide
// bounds, since the test machine may be loaded. And a device of the test's own whose calls block, as
// PortAudio's do once the JACK server has died: the server gives such a stream up instead of hanging.
#include "audio/audio_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/audio_server.h"
#include "audio/audio_server_test_peer.h"
#include "audio/device_enumeration.h"
#include "audio/ring_feeder.h"

namespace {

void ExpectPacedLikeTheDevice(const StreamRunResult& run) {
    EXPECT_GE(run.callbacks, 0.5 * run.expected - 4.0) << "expected about " << run.expected;
    EXPECT_LE(run.callbacks, 1.25 * run.expected + 4.0) << "expected about " << run.expected;
    EXPECT_EQ(run.underflows, 0u) << "the ring was kept fed after the prefill";
}

enum DeviceCall { kStart, kStop, kAbort, kClose, kDeviceCalls };

// What the test sees of its device, which outlives the test when the server gives it up.
struct DeviceRecord {
    std::mutex mutex;
    std::condition_variable released;
    bool free = false;
    int calls[kDeviceCalls] = {};
    bool destroyed = false;

    // Lets every blocked call return.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            free = true;
        }
        released.notify_all();
    }
    int count(DeviceCall call) {
        std::lock_guard<std::mutex> lock(mutex);
        return calls[call];
    }
};

// A device whose calls in `stalls` (bits of DeviceCall) block until the test releases them, as a JACK
// stream's do once its server died; the others return at once, and the stream's state follows them.
// A `slow` device's server still answers when asked, and its blocked call returns once it has: a
// loaded server that holds a start up beyond the call's limit.
class FakeDevice final : public AudioStreamBackend {
public:
    FakeDevice(std::shared_ptr<DeviceRecord> record, unsigned stalls, bool active, bool stopped,
               bool slow = false)
        : record_(std::move(record)), stalls_(stalls), slow_(slow), active_(active), stopped_(stopped) {}
    ~FakeDevice() override {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->destroyed = true;
    }
    int start() override { return call(kStart); }
    int stop() override { return call(kStop); }
    int abort() override { return call(kAbort); }
    int close() override { return call(kClose); }
    bool isActive() const override { return active_.load(); }
    bool isStopped() const override { return stopped_.load(); }
    double outputLatency() const override { return 0.0; }
    bool deviceAnswers(std::chrono::milliseconds /*limit*/) const override {
        if (slow_) record_->release();
        return slow_;
    }

private:
    int call(DeviceCall c) {
        std::unique_lock<std::mutex> lock(record_->mutex);
        ++record_->calls[c];
        if ((stalls_ & (1u << c)) != 0) record_->released.wait(lock, [this] { return record_->free; });
        active_.store(c == kStart);
        stopped_.store(c != kStart);
        return 0;
    }

    std::shared_ptr<DeviceRecord> record_;
    const unsigned stalls_;
    const bool slow_;
    std::atomic<bool> active_;
    std::atomic<bool> stopped_;
};

// Runs `act` and waits for it a bounded time: a hang is a failure, not a hung test.
bool ReturnsWithoutHanging(const std::function<int()>& act, DeviceRecord& record, int& result) {
    auto done = std::async(std::launch::async, act);
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) record.release();  // the future's end waits for the call
    result = done.get();
    return returned;
}

}  // namespace

TEST(AudioStreamCalls, AStreamWhoseDeviceStoppedCallingBackIsGivenUpInsteadOfHangingTheCaller) {
    struct Case {
        const char* what;
        unsigned stalls;
        bool active;
        bool stopped;
        std::function<int(AudioServer&)> act;
        int expectedResult;
        DeviceCall blockedIn;
    };
    const auto pause = [](bool abort) {
        return [abort](AudioServer& s) {
            s.pause_engine(abort);
            return 0;
        };
    };
    const auto close = [](AudioServer& s) { return s.stopAndCloseStreamIfAny(); };
    const Case cases[] = {
        {"pause", 1u << kStop, true, false, pause(false), 0, kStop},
        // The save's pause aborts; a device that never answers gets no second try with stop.
        {"pause with abort", 1u << kAbort, true, false, pause(true), 0, kAbort},
        // What a dead JACK server leaves: no longer active, but never stopped.
        {"close of a running stream", 1u << kAbort, false, false, close, kPaErrorTimedOut, kAbort},
        {"close of a stopped stream", 1u << kClose, false, true, close, kPaErrorTimedOut, kClose},
        {"resume", 1u << kStart, false, true,
         [](AudioServer& s) {
             s.resume_engine();
             return 0;
         },
         0, kStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioServer server;
        AudioServerTestPeer peer(server);
        peer.setStreamCallLimit(std::chrono::milliseconds(50));
        auto record = std::make_shared<DeviceRecord>();
        peer.setStream(std::make_unique<FakeDevice>(record, c.stalls, c.active, c.stopped));
        const size_t abandonedBefore = AbandonedAudioStreamCount();

        int result = 0;
        ASSERT_TRUE(ReturnsWithoutHanging([&] { return c.act(server); }, *record, result));
        EXPECT_EQ(result, c.expectedResult);
        EXPECT_FALSE(server.isStreamOpen());
        EXPECT_FALSE(server.isEngineReady());
        EXPECT_FALSE(server.isStreamStarted());
        EXPECT_EQ(AbandonedAudioStreamCount(), abandonedBefore + 1);

        // The rest of a close path: the stream given up is never called again.
        server.pause_engine(false);
        server.resume_engine();
        EXPECT_EQ(server.stopAndCloseStreamIfAny(), 0);
        server.stopStreamAndMarkNotReady();
        for (int call = 0; call < kDeviceCalls; ++call)
            EXPECT_EQ(record->count(static_cast<DeviceCall>(call)), call == c.blockedIn ? 1 : 0) << call;
        EXPECT_FALSE(record->destroyed) << "a stream still inside a call is never destroyed";
        record->release();
    }
}

// A server that answers while it holds a start up is slow, not gone: the start is waited for and the
// stream kept, where giving it up would leave the rest of the set silent.
TEST(AudioStreamCalls, ASlowServerKeepsItsStream) {
    AudioServer server;
    AudioServerTestPeer peer(server);
    peer.setStreamCallLimit(std::chrono::milliseconds(50));
    auto record = std::make_shared<DeviceRecord>();
    peer.setStream(std::make_unique<FakeDevice>(record, 1u << kStart, false, true, true));
    const size_t abandonedBefore = AbandonedAudioStreamCount();

    int result = -1;
    ASSERT_TRUE(ReturnsWithoutHanging(
        [&] {
            server.resume_engine();
            return 0;
        },
        *record, result));
    EXPECT_TRUE(server.isStreamOpen());
    EXPECT_TRUE(server.isStreamActive());
    EXPECT_TRUE(server.isEngineReady());
    EXPECT_EQ(AbandonedAudioStreamCount(), abandonedBefore);
    EXPECT_EQ(record->count(kStart), 1);
    EXPECT_EQ(server.stopAndCloseStreamIfAny(), 0);
    EXPECT_TRUE(record->destroyed);
}

TEST(AudioStreamCalls, AWorkingDeviceIsPausedResumedAndClosedAsBefore) {
    AudioServer server;
    AudioServerTestPeer peer(server);
    auto record = std::make_shared<DeviceRecord>();
    peer.setStream(std::make_unique<FakeDevice>(record, 0u, true, false));
    const size_t abandonedBefore = AbandonedAudioStreamCount();

    server.pause_engine(false);
    EXPECT_TRUE(server.isStreamStopped());
    server.resume_engine();
    EXPECT_TRUE(server.isStreamActive());
    EXPECT_TRUE(server.isEngineReady());
    EXPECT_EQ(server.stopAndCloseStreamIfAny(), 0);
    EXPECT_FALSE(server.isStreamOpen());

    EXPECT_EQ(record->count(kStop), 1);
    EXPECT_EQ(record->count(kStart), 1);
    EXPECT_EQ(record->count(kAbort), 1);
    EXPECT_EQ(record->count(kClose), 1);
    EXPECT_TRUE(record->destroyed);
    EXPECT_EQ(AbandonedAudioStreamCount(), abandonedBefore);
}

TEST(AudioStreamStart, QueuesAboutFiftyMillisecondsOfSilenceBeforeTheStreamStarts) {
    struct Case {
        double rate;
        int frames;
        uint64_t prefill;
    };
    for (const Case& c : {Case{44100, 512, 5}, Case{48000, 4096, 2}, Case{96000, 32, 31}}) {
        AudioServer server;
        server.selectSilentOutput();
        ASSERT_TRUE(server.reconfigure(c.rate, c.frames));
        server.setChannelMaps({}, {}, {}, {});
        ASSERT_EQ(server.start_audio(), 0);
        EXPECT_EQ(server.counters().outputWriteCount, c.prefill) << c.rate << "/" << c.frames;
        EXPECT_TRUE(server.isStreamActive());
        server.stopStreamAndMarkNotReady();
        EXPECT_FALSE(server.isStreamOpen());
    }
}

TEST(AudioStreamStart, RefusesWithoutAnOutputOrAValidRateAndLeavesNoStream) {
    AudioServer noDevice;
    EXPECT_EQ(noDevice.startPaAudioStream(), kPaErrorInvalidChannelCount);
    EXPECT_FALSE(noDevice.isStreamOpen());
    EXPECT_FALSE(noDevice.isEngineReady());

    AudioServer noRate;
    noRate.selectSilentOutput();  // rate still 0
    EXPECT_EQ(noRate.startPaAudioStream(), kPaErrorInvalidSampleRate);
    EXPECT_FALSE(noRate.isStreamOpen());
}

TEST(SilentOutput, RunsTheCallbackAtTheBlockPeriodSoTheEngineRunsHeadless) {
    AudioServer server;
    server.selectSilentOutput();
    EXPECT_EQ(server.getSelectedOutputName(), kSilentOutputDeviceName);
    EXPECT_TRUE(server.hasSelectedDevice());
    ASSERT_TRUE(server.reconfigure(44100.0, 256));
    server.setChannelMaps({}, {}, {}, {});
    ASSERT_EQ(server.start_audio(), 0);
    EXPECT_TRUE(server.isEngineReady());
    EXPECT_TRUE(server.isStreamStarted());
    ExpectPacedLikeTheDevice(RunFedStream(server, 1.0));
    server.stopStreamAndMarkNotReady();
}

TEST(SilentOutput, PausesResumesAndPassesTheProjectSaveBarrier) {
    AudioServer server;
    server.selectSilentOutput();
    ASSERT_TRUE(server.reconfigure(44100.0, 256));
    server.setChannelMaps({}, {}, {}, {});
    ASSERT_EQ(server.start_audio(), 0);

    server.pause_engine(false);
    EXPECT_FALSE(server.isStreamActive());
    EXPECT_TRUE(server.isStreamOpen());
    EXPECT_FALSE(server.isEngineReady());
    EXPECT_TRUE(server.isCallbackIdle());
    server.resume_engine();
    EXPECT_TRUE(server.isStreamActive());
    EXPECT_TRUE(server.isEngineReady());

    {
        RingFeeder feeder(server, 8);
        EXPECT_TRUE(server.fadeOutForProjectSave());
        EXPECT_TRUE(server.pauseOutputAndWaitForCallback());
        feeder.stop();
        server.dropRingContentsIfPaused();
        EXPECT_EQ(server.outputDepth(), 0u);
        EXPECT_EQ(server.inputDepth(), 0u);
    }
    EXPECT_TRUE(server.resumeOutputAfterSave());
    server.pause_engine(true);
    EXPECT_TRUE(server.isStreamStopped());
    server.stopStreamAndMarkNotReady();
    EXPECT_FALSE(server.isStreamOpen());
}

// With 4096-frame blocks the device calls back every 93 ms, longer than the usual 60 ms wait for the
// callback to acknowledge the pause: the mute must still be acknowledged, so the save need not stop the
// stream.
TEST(SilentOutput, AcknowledgesTheSaveMuteWhenItsPeriodIsLongerThanTheUsualWait) {
    AudioServer server;
    server.selectSilentOutput();
    ASSERT_TRUE(server.reconfigure(44100.0, 4096));
    server.setChannelMaps({}, {}, {}, {});
    ASSERT_EQ(server.start_audio(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(server.pauseOutputAndWaitForCallback()) << "attempt " << i;
        server.clearOutputPause();
    }
    server.stopStreamAndMarkNotReady();
}

TEST(JackStream, OpensTheJackDeviceThroughPortAudioAndKeepsUpWithIt) {
    AudioServer server;
    ASSERT_TRUE(server.ensurePortAudioInitialized());
    const PaHostApiRecord* jack = nullptr;
    const std::vector<PaHostApiRecord> hosts = ListPaHostApis();
    for (const PaHostApiRecord& host : hosts) {
        if (host.type == kHostTypeJack) jack = &host;
    }
    if (jack == nullptr || jack->deviceCount < 1) {
        GTEST_SKIP() << "No JACK server reachable (PortAudio's JACK host lists no device); start one with "
                        "scripts/jack-dummy.sh start";
    }
    ASSERT_TRUE(server.selectHostApiByName(jack->name));
    PaDeviceRecord device;
    for (const PaDeviceRecord& d : listPaDevicesOfHostApi(jack->index)) {
        if (d.maxOutputChannels > 0) {
            device = d;
            break;
        }
    }
    ASSERT_GE(device.index, 0);
    EXPECT_EQ(findPaDeviceIndexByNameForHost(device.name, kHostTypeJack), device.index);
    server.selectOutputDevice(device.index);
    server.selectInputDevice(device.index);
    EXPECT_EQ(server.getSelectedHostApiName(), jack->name);
    EXPECT_EQ(server.getSelectedOutputName(), device.name);

    // JACK runs at its own rate; the stream opens at the device's default rate.
    ASSERT_TRUE(server.reconfigure(device.defaultSampleRate, 256));
    server.setChannelMaps({}, {}, {}, {});
    std::string formatError;
    ASSERT_EQ(server.checkFormatSupported(device.defaultSampleRate, formatError), 0) << formatError;
    ASSERT_EQ(server.start_audio(), 0);
    EXPECT_TRUE(server.isStreamActive());

    ExpectPacedLikeTheDevice(RunFedStream(server, 1.5));
    EXPECT_GT(server.counters().inputWriteCount, 0u) << "the device's input reached the input ring";

    server.pause_engine(false);
    EXPECT_TRUE(server.isCallbackIdle());
    server.resume_engine();
    EXPECT_TRUE(server.isStreamActive());

    // Selecting the device already in use leaves the stream running; another choice closes it first.
    server.selectInputDevice(device.index);
    EXPECT_TRUE(server.isStreamActive());
    server.selectInputDevice(-1);
    EXPECT_FALSE(server.isStreamOpen());
    EXPECT_FALSE(server.isStreamStarted());
    EXPECT_EQ(server.getSelectedInputName(), "");
}
