// Shared pieces of the recorder tests: windows that behave as a test needs, a scratch folder and the
// wait for a job's end.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_capture.h"
#include "test_wait.h"
#include "video/video_capture_recorder.h"

// A window of a chosen size that hands out frames only once `deliver` is set. While `stall` is set, the
// capture thread's next frame request waits (counted in `stalled`), as a pass held up by a slow encoder
// or a busy machine would.
class ScriptedWindow : public CaptureWindow {
public:
    ScriptedWindow(int32_t w, int32_t h) : width(w), height(h) {}
    bool isLive() const override { return live; }
    std::unique_ptr<WindowCaptureSession> createCapture(std::string*) override {
        return std::make_unique<Session>(*this);
    }
    int32_t width;
    int32_t height;
    bool live = true;
    std::atomic<bool> deliver{true};
    std::atomic<bool> stall{false};
    std::atomic<int> stalled{0};

private:
    class Session : public WindowCaptureSession {
    public:
        explicit Session(ScriptedWindow& w)
            : w_(w), pixels_(static_cast<size_t>(w.width) * w.height * 4, 0x80) {}
        int32_t width() const override { return w_.width; }
        int32_t height() const override { return w_.height; }
        bool tryGetNextFrame(CaptureFrame& f) override {
            if (w_.stall) {
                ++w_.stalled;
                while (w_.stall) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!w_.deliver) return false;
            f = CaptureFrame{pixels_.data(), w_.width, w_.height, static_cast<size_t>(w_.width) * 4};
            return true;
        }

    private:
        ScriptedWindow& w_;
        std::vector<uint8_t> pixels_;
    };
};

struct ScratchFolder {
    ScratchFolder() {
        char tmpl[] = "/tmp/qv_video_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// PATH pointed at a folder holding a stand-in "ffmpeg" script for the life of the object.
struct FakeEncoder {
    explicit FakeEncoder(const std::string& body) {
        const std::filesystem::path script = folder.path / "ffmpeg";
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const char* old = std::getenv("PATH");
        saved = old != nullptr ? old : "";
        setenv("PATH", (folder.path.string() + ":" + saved).c_str(), 1);
        setenv("QV_FAKE_OUT", (folder.path / "stream.bin").c_str(), 1);
    }
    ~FakeEncoder() { setenv("PATH", saved.c_str(), 1); }
    std::filesystem::path out() const { return folder.path / "stream.bin"; }
    ScratchFolder folder;
    std::string saved;
};

inline bool WaitForJobEnd(const VideoCaptureRecorder& r,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitUntil(
        [&] {
            const uint8_t s = r.getStatus().state;
            return s == kVideoCaptureIdle || s == kVideoCaptureFinished || s == kVideoCaptureFailed;
        },
        timeout);
}
