/*
 * Checks the path of a live stream, from the address and key it may use, through the encoder's
 * arguments, to the bytes written into the encoder's standard input. Raw frames and 16-bit audio
 * travel as AVI chunks through a pipe to a child process, which encodes them and sends them on.
 * Most process tests put a small shell script in the encoder's place, so that the bytes, the
 * shutdown or a blocked write can be watched; two use the real ffmpeg when it is installed. The
 * wait times are static members and PATH belongs to the process, so tests that change them must
 * put them back.
 */
#include "video/live_encoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/preferences_snapshot.h"
#include "video_test_support.h"

// POSIX leaves it to the program to declare this variable. It hands the test's environment,
// including PATH, to the server started in the last test.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// Reads four bytes as a little-endian number, the byte order of RIFF files. The top byte is
// widened to unsigned before the shift, since shifting a value of 128 or more by 24 does not fit
// into an int.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
std::string Id(const std::vector<uint8_t>& b, size_t at) {
    return std::string(b.begin() + at, b.begin() + at + 4);
}

// A file that cannot be opened yields an empty vector, so the caller's size check is what reports
// it.
std::vector<uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Collects standard output alone and ignores the exit status. If the command cannot be started the
// result is empty, and the searches in it fail.
std::string RunAndRead(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The rates chosen here come back in the expected arguments: 8 Mbit/s as 8000k, 30 frames a second
// as a key frame distance of 60, and 192 for the audio.
VideoCaptureSettings LivePreset() {
    VideoCaptureSettings s;
    s.sizePreset = 2;
    s.fps = 30;
    s.bitrateMbps = 8;
    s.audioEnabled = true;
    s.audioKbps = 192;
    return s;
}

}  // namespace

TEST(LiveIngestTarget, AcceptsOnlyTheConfiguredServiceOverRtmps) {
    const std::string suffix = ".rtmp.example.test";
    // An address passes with a lower-case rtmps scheme, a lower-case host that has something
    // before the suffix, no port or 443, and the path /live2 with or without a final slash. The
    // row with a question mark ends in the right suffix, but that character cannot be part of a
    // host name.
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"rtmps://a.rtmp.example.test/live2", true},
        {"rtmps://a.rtmp.example.test:443/live2/", true},
        {"rtmps://a-1.b.rtmp.example.test/live2", true},
        {"rtmps://a.rtmp.example.test:1935/live2", false},
        {"rtmps://A.rtmp.example.test/live2", false},
        {"rtmps://a.rtmp.example.test/live", false},
        {"rtmps://a.rtmp.example.test/live2/x", false},
        {"rtmps://.rtmp.example.test/live2x", false},
        {"rtmps://rtmp.example.test/live2", false},
        {"rtmps://.rtmp.example.test/live2", false},
        {"rtmp://a.rtmp.example.test/live2", false},
        {"RTMPS://a.rtmp.example.test/live2", false},
        {"rtmps://a.rtmp.example.test", false},
        {"rtmps://evil.test?.rtmp.example.test/live2", false},
        {"rtmps://", false},
    };
    for (const Case& c : cases) EXPECT_EQ(LiveIngestUrl(c.url, suffix), c.ok) << c.url;
    // Any host name ends with an empty suffix, so without this rule a missing setting would accept
    // all of them.
    EXPECT_FALSE(LiveIngestUrl("rtmps://a.rtmp.example.test/live2", "")) << "no suffix: nothing is accepted";
}

TEST(LiveIngestTarget, StreamKeysAreShortPlainTokens) {
    EXPECT_TRUE(IsValidLiveStreamKey("abcd-EFGH_1234"));
    // 200 characters is the longest key accepted. Letters, digits, hyphen and underscore are
    // allowed; the key becomes the last part of the address, where a slash or a dot could change
    // the path.
    EXPECT_TRUE(IsValidLiveStreamKey(std::string(200, 'k')));
    EXPECT_FALSE(IsValidLiveStreamKey(std::string(201, 'k')));
    EXPECT_FALSE(IsValidLiveStreamKey(""));
    EXPECT_FALSE(IsValidLiveStreamKey("a.b"));
    EXPECT_FALSE(IsValidLiveStreamKey("a/b"));
    EXPECT_FALSE(IsValidLiveStreamKey("a b"));
}

TEST(LiveEncoderArguments, AreTheDesignedVectorWithVerifiedTls) {
    const std::vector<std::string> args =
        LiveEncoderArguments("/usr/bin/ffmpeg", 48000, LivePreset(), "rtmps://a.x.test/live2/KEY");
    // Derived values: the buffer of 16000k is twice the video rate, and -g 60 is two seconds at 30
    // frames. The TLS options stand before the address because ffmpeg applies options to the next
    // file or address named after them.
    const std::vector<std::string> expected = {"/usr/bin/ffmpeg",
                                               "-hide_banner",
                                               "-loglevel",
                                               "error",
                                               "-nostdin",
                                               "-thread_queue_size",
                                               "128",
                                               "-f",
                                               "avi",
                                               "-i",
                                               "pipe:0",
                                               "-map",
                                               "0:v:0",
                                               "-map",
                                               "0:a:0",
                                               "-c:v",
                                               "libx264",
                                               "-preset",
                                               "veryfast",
                                               "-tune",
                                               "zerolatency",
                                               "-pix_fmt",
                                               "yuv420p",
                                               "-b:v",
                                               "8000k",
                                               "-maxrate",
                                               "8000k",
                                               "-bufsize",
                                               "16000k",
                                               "-g",
                                               "60",
                                               "-r",
                                               "30",
                                               "-c:a",
                                               "aac",
                                               "-ar",
                                               "48000",
                                               "-ac",
                                               "2",
                                               "-b:a",
                                               "192k",
                                               "-f",
                                               "flv",
                                               "-tls_verify",
                                               "1",
                                               "-ca_file",
                                               kSystemCaFile,
                                               "rtmps://a.x.test/live2/KEY"};
    EXPECT_EQ(args, expected);
    VideoCaptureSettings fast = LivePreset();
    fast.bitrateMbps = 32;
    // Entry 24 is the value after -b:v: a request for 32 Mbit/s still gives 8000k.
    EXPECT_EQ(LiveEncoderArguments("f", 44100, fast, "u")[24], "8000k")
        << "the video rate is capped at 8 Mbit/s";
}

TEST(LiveAviStream, HeaderLayout) {
    const std::vector<uint8_t> h = BuildLiveAviHeader(48000, 1280, 720, 30);
    // 12 bytes of RIFF header, 8 + 292 for the hdrl list and 12 for the start of the movi list
    // make 324.
    ASSERT_EQ(h.size(), 324u);
    const std::pair<size_t, const char*> ids[] = {
        {0, "RIFF"},   {8, "AVI "},   {12, "LIST"},  {20, "hdrl"},  {24, "avih"},  {88, "LIST"},
        {96, "strl"},  {100, "strh"}, {108, "vids"}, {112, "DIB "}, {164, "strf"}, {212, "LIST"},
        {220, "strl"}, {224, "strh"}, {232, "auds"}, {288, "strf"}, {312, "LIST"}, {320, "movi"}};
    for (const auto& [at, id] : ids) EXPECT_EQ(Id(h, at), id) << at;
    // List sizes count from just after the size field: hdrl runs from 20 to 312, which is 292.
    // 33333 is one frame at 30 per second in microseconds, and 192000 is 48000 samples of 4 bytes,
    // two channels of 16 bits. RIFF and movi carry 0xFFFFFFFF because the length of a live stream
    // is not known at the start and a pipe cannot be rewound to fill it in.
    const std::pair<size_t, uint32_t> values[] = {{4, 0xFFFFFFFFu},
                                                  {16, 292},
                                                  {28, 56},
                                                  {32, 33333},
                                                  {36, 30u * 1280 * 720 * 4},
                                                  {56, 2},
                                                  {60, 1280u * 720 * 4},
                                                  {64, 1280},
                                                  {68, 720},
                                                  {92, 116},
                                                  {104, 56},
                                                  {128, 1},
                                                  {132, 30},
                                                  {168, 40},
                                                  {176, 1280},
                                                  {180, 720},
                                                  {216, 92},
                                                  {252, 4},
                                                  {256, 192000},
                                                  {292, 16},
                                                  {300, 48000},
                                                  {304, 192000},
                                                  {316, 0xFFFFFFFFu}};
    for (const auto& [at, v] : values) EXPECT_EQ(U32(h, at), v) << at;
}

TEST(LiveAviStream, SamplesBecome16BitWithNanAsSilence) {
    // Samples are clamped to -1..1 and scaled by 32767, so the lowest result is -32767 and not
    // -32768. 0.5 gives 16383.5, which rounds to 16384. Infinity is clamped like any large value,
    // whereas NaN has no nearest limit and becomes 0.
    EXPECT_EQ(ConvertSampleToInt16(1.5f), 32767);
    EXPECT_EQ(ConvertSampleToInt16(-1.5f), -32767);
    EXPECT_EQ(ConvertSampleToInt16(0.5f), 16384);
    EXPECT_EQ(ConvertSampleToInt16(std::nanf("")), 0);
    EXPECT_EQ(ConvertSampleToInt16(-std::numeric_limits<float>::infinity()), -32767);
}

TEST(LiveEncoderProcess, WritesChunksAndFillsSkippedFramesWithEmptyOnes) {
    // A write to a pipe whose reader has gone raises SIGPIPE, which would end the whole test
    // program. Ignored, it turns into a write error that the encoder class can report.
    signal(SIGPIPE, SIG_IGN);
    FakeEncoder fake("exec cat > \"$QV_FAKE_OUT\"");
    std::vector<uint8_t> frame(16 * 16 * 4, 7);
    {
        LiveEncoderProcess enc(48000, 16, 16, LivePreset(), "rtmps://a.x.test/live2/k", -1);
        enc.WriteLiveVideoFrame(frame.data(), 0);
        enc.WriteLiveVideoFrame(frame.data(), 4);  // indices 1..3 were skipped
        enc.WriteLiveVideoFrame(frame.data(), 2);  // behind: nothing
        const float audio[4] = {1.5f, -1.5f, std::nanf(""), 0.0f};
        enc.WriteLiveAudioChunk(audio, 2);
        // Frame 0, three empty chunks for 1 to 3, and frame 4 make five. Empty chunks count too,
        // because the number of chunks is what keeps the picture in time with the sound.
        EXPECT_EQ(enc.videoFramesWritten, 5u);
        EXPECT_EQ(enc.audioFramesWritten, 2u);
        EXPECT_EQ(enc.finishAfterStop(), 0) << "cat ends with its input";
    }
    // The file is read after the block has ended, when cat has seen the end of its input and
    // written everything.
    const std::vector<uint8_t> b = ReadFile(fake.out());
    const size_t frameChunk = 8 + frame.size();
    // A full frame takes 8 + 16 * 16 * 4 = 1032 bytes. Header, frame, three bare chunk headers,
    // frame and one audio chunk add up to 324 + 1032 + 24 + 1032 + 16 = 2428; the late frame 2
    // adds nothing.
    ASSERT_EQ(b.size(), 324 + frameChunk + 3 * 8 + frameChunk + 8 + 8);
    size_t at = 324;
    EXPECT_EQ(Id(b, at), "00db");
    EXPECT_EQ(U32(b, at + 4), frame.size());
    at += frameChunk;
    for (int i = 0; i < 3; ++i, at += 8) {
        EXPECT_EQ(Id(b, at), "00db");
        EXPECT_EQ(U32(b, at + 4), 0u);
    }
    EXPECT_EQ(Id(b, at), "00db");
    at += frameChunk;
    EXPECT_EQ(Id(b, at), "01wb");
    // Two stereo frames of 16-bit samples: 2 * 2 * 2 = 8 bytes.
    EXPECT_EQ(U32(b, at + 4), 8u);
    const int16_t* pcm = reinterpret_cast<const int16_t*>(b.data() + at + 8);
    EXPECT_EQ(pcm[0], 32767);
    EXPECT_EQ(pcm[1], -32767);
    EXPECT_EQ(pcm[2], 0) << "NaN";
}

TEST(LiveEncoderProcess, AnEncoderIgnoringEndOfInputIsKilledAfterItsGrace) {
    signal(SIGPIPE, SIG_IGN);
    // Signals that a shell ignores stay ignored across exec, so the sleep survives TERM, INT and
    // HUP. It does not read its input either, so closing the pipe has no effect and a kill that
    // cannot be ignored is needed.
    FakeEncoder fake("trap '' TERM INT HUP; exec sleep 30");
    // Static, and so shared with the tests that follow; the last line of this test puts 5000 back.
    LiveEncoderProcess::stopWaitMs = 300;
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    {
        LiveEncoderProcess enc(48000, 16, 16, LivePreset(), "rtmps://a.x.test/live2/k", -1);
        pid = enc.processId();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(enc.finishAfterStop(), -1) << "it did not end with its input";
        // Signal 0 sends nothing and just reports whether the process exists.
        EXPECT_EQ(::kill(pid, 0), 0) << "still running after the wait";
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // A killed child that nobody has waited for still exists as a zombie and would answer signal
    // 0. The failure here therefore shows that the destructor also collected it.
    EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
    // 300 ms of waiting for a normal end, then 250 ms of grace in the destructor before the final
    // kill.
    EXPECT_GE(took, std::chrono::milliseconds(300 + 250));
    LiveEncoderProcess::stopWaitMs = 5000;
}

TEST(LiveEncoderProcess, MissingEncoderAndCancelledWrites) {
    signal(SIGPIPE, SIG_IGN);
    {
        ScratchFolder empty;
        const char* old = std::getenv("PATH");
        // The value is copied because setenv may invalidate the pointer that getenv returned.
        const std::string saved = old != nullptr ? old : "";
        // An empty folder as the whole search path makes sure no encoder is found there, even on a
        // machine that has one installed.
        setenv("PATH", empty.path.c_str(), 1);
        try {
            LiveEncoderProcess enc(48000, 16, 16, LivePreset(), "rtmps://a.x.test/live2/k", -1);
            ADD_FAILURE() << "started without an encoder";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "YouTube LIVE requires ffmpeg next to Quillvar or in PATH");
        }
        // Put back before the next part, whose script needs PATH to find sleep.
        setenv("PATH", saved.c_str(), 1);
    }
    // An encoder that never reads: the write blocks until it is cancelled from another thread.
    FakeEncoder fake("exec sleep 30");
    VideoCaptureRecorder recorder;
    LiveEncoderProcess::graceMs = 50;
    LiveEncoderProcess enc(48000, 256, 256, LivePreset(), "rtmps://a.x.test/live2/k", recorder.cancelIoFd());
    // 256 * 256 * 4 = 262144 bytes, more than the 64 KiB a Linux pipe holds by default. As nothing
    // reads, the pipe fills and the write blocks; the loop of 1000 frames covers larger pipes as
    // well.
    std::vector<uint8_t> frame(256 * 256 * 4, 1);
    std::thread canceller([&] {
        // The delay gives the writer time to block, so that the cancel has to wake a waiting
        // write.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        recorder.cancelPendingIo();
    });
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000; ++i) enc.WriteLiveVideoFrame(frame.data(), static_cast<uint64_t>(i));
        },
        std::runtime_error);
    // The thread uses the recorder, so it has to finish before the pending cancel is cleared.
    canceller.join();
    recorder.clearPendingIoCancel();
    LiveEncoderProcess::graceMs = 250;
}

TEST(LiveEncoderProcess, TheRealEncoderReadsTheStream) {
    signal(SIGPIPE, SIG_IGN);
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchFolder folder;
    const fs::path out = folder.path / "live.flv";
    {
        // The last argument goes to ffmpeg as its output, so a file path works in place of an
        // address and no network is needed.
        LiveEncoderProcess enc(48000, 64, 48, LivePreset(), out.string(), -1);
        std::vector<uint8_t> frame(64 * 48 * 4, 0x40);
        // 1600 audio frames are one video frame's worth, 48000 / 30, with two interleaved samples
        // each. Sound and picture thus stay equally long over the 30 rounds.
        std::vector<float> audio(2 * 1600, 0.25f);
        for (int i = 0; i < 30; ++i) {
            enc.WriteLiveVideoFrame(frame.data(), static_cast<uint64_t>(i));
            enc.WriteLiveAudioChunk(audio.data(), 1600);
        }
        // Waiting for a normal exit lets ffmpeg flush its encoders and complete the file before it
        // is probed.
        EXPECT_EQ(enc.finishAfterStop(), 0);
    }
    const std::string probe = RunAndRead(
        "ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate "
        "-of compact " +
        out.string());
    EXPECT_NE(probe.find("codec_name=h264|width=64|height=48"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
}

// A listener with a self-signed certificate: with verification the encoder must give up on it before
// any RTMP byte (and so the stream key) crosses the connection.
TEST(LiveEncoderProcess, ASelfSignedIngestServerIsRefused) {
    signal(SIGPIPE, SIG_IGN);
    if (!fs::exists("/usr/bin/ffmpeg") || !fs::exists("/usr/bin/openssl"))
        GTEST_SKIP() << "ffmpeg or openssl missing";
    ScratchFolder folder;
    const std::string key = (folder.path / "key.pem").string();
    const std::string cert = (folder.path / "cert.pem").string();
    const std::string log = (folder.path / "server.log").string();
    // The certificate signs itself, so no authority in the system's CA file vouches for it, which
    // is the condition this test needs.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                           key + " -out " + cert + " >/dev/null 2>&1")
                              .c_str()),
              0);
    // A free port: bound, read back and released just before the server takes it.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, which asks the kernel for a free one. getsockname writes the
    // chosen port back into addr, which the connection probe below uses again.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(s);

    // The server's standard input stays open for the whole test: at its end s_server drops its client.
    int input[2];
    // Close-on-exec keeps both pipe ends out of child processes. The copy made as descriptor 0
    // does not inherit that flag, so the server keeps its input while the test holds the one write
    // end.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Error output joins the same log, so the search at the end covers everything the server
    // prints.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {"openssl", "s_server", "-accept", std::to_string(port),
                                     "-cert",   cert,       "-key",    key};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the server has been
    // started.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t server = 0;
    ASSERT_EQ(posix_spawnp(&server, "openssl", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    // The server needs a moment before it listens. Trying to connect until it works avoids a
    // refused connection that the encoder would report as a failure for the wrong reason.
    ASSERT_TRUE(WaitUntil([&] {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(c);
        return ok;
    }));

    // An encoder that accepted the server would wait for its RTMP answer and stop reading: the guard
    // then ends the blocked write, so the test fails instead of hanging.
    VideoCaptureRecorder guard_owner;
    std::atomic<bool> done{false};
    std::atomic<bool> timed_out{false};
    std::thread guard([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            // Set before the cancel, so that the reason is already recorded when the blocked write
            // fails. It also ends the sending loop if no write is blocked at that moment.
            timed_out = true;
            guard_owner.cancelPendingIo();
        }
    });
    bool failed = false;
    try {
        LiveEncoderProcess enc(48000, 64, 48, LivePreset(),
                               "rtmps://127.0.0.1:" + std::to_string(port) + "/live2/SECRET_key",
                               guard_owner.cancelIoFd());
        std::vector<uint8_t> frame(64 * 48 * 4, 0x40);
        std::vector<float> audio(2 * 1600, 0.0f);
        // There is no fixed number of frames: the encoder's exit shows up only when a later write
        // meets the closed pipe. The short pause keeps the loop from flooding the encoder while it
        // is still connecting.
        for (uint64_t i = 0; !timed_out; ++i) {
            enc.WriteLiveVideoFrame(frame.data(), i);
            enc.WriteLiveAudioChunk(audio.data(), 1600);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (const std::runtime_error& e) {
        failed = true;
        EXPECT_STREQ(e.what(), "YouTube LIVE encoder pipe closed (connection/codec error)");
    }
    // Set before the join, otherwise the guard would sit out its 20 seconds and report a timeout
    // that did not happen.
    done = true;
    guard.join();
    EXPECT_TRUE(failed);
    EXPECT_FALSE(timed_out) << "the stream went on to a server that could not prove its identity";
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::close(input[1]);
    // The log is read after the server has been ended and waited for, so nothing it wrote is still
    // outstanding.
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // The server echoes what it receives: the encoder's RTMP handshake (C0 and the start of C1) must
    // not be among it. The certificate is checked once the TLS handshake is done, before any RTMP byte.
    const std::string rtmpHello("\x03\x00\x00\x00\x00\x09\x00\x7c\x02", 9);
    EXPECT_EQ(text.str().find(rtmpHello), std::string::npos) << "RTMP data reached an unverified server";
    // The key is the last part of the address given to the encoder, so finding it in the log would
    // mean it had reached the server.
    EXPECT_EQ(text.str().find("SECRET_key"), std::string::npos);
}
