// Records a real X11 window on a virtual X server while a loop plays into the master-audio hand-off,
// then checks the file with ffprobe and the audio against what was played by cross-correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/virtual_display.h"
#include "video/capture_worker.h"
#include "video_test_support.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace {

std::string RunAndRead(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

}  // namespace

TEST(XvfbRecording, AWindowWithAPlayingLoopBecomesAnMp4WithTheMasterAudio) {
    // Xvfb picks a free display number itself: a guessed one can belong to another test's server
    // that goes away mid-recording.
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no DISPLAY and no Xvfb to start one";
    if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed";

    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const int screen = DefaultScreen(x);
    const Window win = XCreateSimpleWindow(x, RootWindow(x, screen), 0, 0, 640, 360, 0, 0, 0x3366cc);
    XMapWindow(x, win);
    XSync(x, False);
    ASSERT_TRUE(WaitUntil([&] {
        XWindowAttributes a{};
        XGetWindowAttributes(x, win, &a);
        return a.map_state == IsViewable;
    }));
    GC gc = XCreateGC(x, win, 0, nullptr);
    XSetForeground(x, gc, 0xffcc00);
    XFillRectangle(x, win, gc, 100, 100, 200, 100);
    XSync(x, False);

    ScratchFolder folder;
    VideoCaptureRecorder recorder;
    VideoCaptureSettings settings;
    settings.directory = folder.path.string();
    settings.sizePreset = 2;
    settings.fps = 30;
    ASSERT_TRUE(recorder.startRecording(MakeX11CaptureWindow(win), 48000, settings));
    // The encoder's start alone can take seconds on a busy machine.
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureRunning; },
                          std::chrono::seconds(60)))
        << recorder.getStatus().message;

    // The loop: 1.5 s of noise bursts, played twice, in 480-frame blocks at the real-time pace.
    constexpr int kRate = 48000;
    std::vector<float> loop(kRate * 3 / 2);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (size_t i = 0; i < loop.size(); ++i)
        loop[i] = (i % 12000) < 6000 ? noise(random) : 0.05f * noise(random);
    std::vector<float> played;
    // The first block is placed at the picture's time when it comes: on a busy machine well after the
    // recording began.
    const int64_t anchor = (VideoCaptureNowMs() - recorder.startTimeMs.load()) * kRate / 1000;
    const auto start = std::chrono::steady_clock::now();
    for (int block = 0; block < 2 * static_cast<int>(loop.size()) / 480; ++block) {
        float left[480];
        for (int i = 0; i < 480; ++i) left[i] = loop[(static_cast<size_t>(block) * 480 + i) % loop.size()];
        recorder.pushMasterAudio(left, left, 480, kRate);
        played.insert(played.end(), left, left + 480);
        std::this_thread::sleep_until(start + std::chrono::microseconds(10000 * (block + 1)));
    }
    recorder.stop();
    ASSERT_TRUE(WaitForJobEnd(recorder));
    const VideoCaptureStatus st = recorder.getStatus();
    XFreeGC(x, gc);
    XDestroyWindow(x, win);
    XCloseDisplay(x);
    ASSERT_EQ(st.state, kVideoCaptureFinished) << st.message;
    EXPECT_EQ(st.message, "");
    EXPECT_EQ(st.audioBlocksDropped, 0u);

    const std::string probe = RunAndRead(
        "ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate,channels "
        "-of compact '" +
        st.outputPath + "'");
    EXPECT_NE(probe.find("codec_name=h264|width=640|height=360|r_frame_rate=30/1"), std::string::npos)
        << probe;
    EXPECT_NE(probe.find("codec_name=aac|sample_rate=48000|channels=2"), std::string::npos) << probe;

    const std::string raw =
        RunAndRead("ffmpeg -v error -i '" + st.outputPath + "' -map 0:a -f f32le -ac 2 -ar 48000 -");
    std::vector<float> decoded(raw.size() / 8);
    for (size_t i = 0; i < decoded.size(); ++i) std::memcpy(&decoded[i], raw.data() + 8 * i, 4);
    ASSERT_GT(decoded.size(), static_cast<size_t>(kRate * 2)) << "the audio covers the recording";

    // The encoder drops the top of the spectrum, where white noise holds a good part of its energy,
    // and how much depends on where the blocks fall in its frames: both sides are compared below it.
    auto lowpass = [](std::vector<float>& v) {
        for (size_t i = 0; i + 3 < v.size(); ++i) v[i] = 0.25f * (v[i] + v[i + 1] + v[i + 2] + v[i + 3]);
    };
    lowpass(decoded);
    lowpass(played);
    // Normalised cross-correlation of one second of the file against what was played, over lags of
    // up to 0.1 s around where the first block was placed (the encoder's priming shifts the start).
    const size_t from = kRate / 2 + static_cast<size_t>(anchor);
    const size_t length = kRate;
    double best = 0.0;
    int bestLag = 0;
    for (int lag = -static_cast<int>(anchor) - 4800; lag <= -static_cast<int>(anchor) + 4800; ++lag) {
        double dot = 0.0, a2 = 0.0, b2 = 0.0;
        for (size_t i = 0; i < length; i += 2) {
            const long j = static_cast<long>(from + i) + lag;
            if (j < 0 || static_cast<size_t>(j) >= played.size() || from + i >= decoded.size()) continue;
            const double a = decoded[from + i];
            const double b = played[static_cast<size_t>(j)];
            dot += a * b;
            a2 += a * a;
            b2 += b * b;
        }
        const double c = a2 > 0 && b2 > 0 ? dot / std::sqrt(a2 * b2) : 0.0;
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    EXPECT_GT(best, 0.9) << "best lag " << bestLag;
}
