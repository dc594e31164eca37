// Real streams: the silent output that runs the engine without a device, and a JACK device through
// PortAudio (a JACK server with the dummy backend, started by scripts/jack-dummy.sh). The ring is kept
// fed the way the renderer does; the callback count is checked against the elapsed time with wide
// bounds, since the test machine may be loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/audio_server.h"
#include "audio/device_enumeration.h"
#include "audio/ring_feeder.h"

namespace {

void ExpectPacedLikeTheDevice(const StreamRunResult& run) {
    EXPECT_GE(run.callbacks, 0.5 * run.expected - 4.0) << "expected about " << run.expected;
    EXPECT_LE(run.callbacks, 1.25 * run.expected + 4.0) << "expected about " << run.expected;
    EXPECT_EQ(run.underflows, 0u) << "the ring was kept fed after the prefill";
}

}  // namespace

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
