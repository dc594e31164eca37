// The window recorder driven by the page's requests against the real program: while a loop plays on
// the JACK server, a few seconds are recorded to MP4 (the test pattern stands in for the window, as the
// program runs without a display); the file's streams are checked with ffprobe and its audio against
// the program's output by cross-correlation, and against a session recording of the master made at the
// same time, which holds every block the master rendered: one offset holds across the whole file. A live
// stream then runs through a stand-in encoder found on PATH, and each side refuses to start while the other
// is busy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "program_page_client.h"
#include "test_base64.h"
#include "web_bridge/float_wav_reader.h"

namespace fs = std::filesystem;

namespace {

using namespace program_page;

constexpr int kRate = 44100;
constexpr const char* kStreamKey = "VerySecretKey_42";
// Set when any message of the program carries the stream key.
bool g_keyEchoed = false;

// The default wait is generous: on a busy machine the program may take many seconds to answer.
json WaitFor(PageClient& page, const std::function<bool(const json&)>& pred, double seconds = 30.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    json found;
    page.WaitFor([&](const json& m) {
        if (m.dump().find(kStreamKey) != std::string::npos) g_keyEchoed = true;
        if (pred(m)) found = m;
        return found.is_object() || std::chrono::steady_clock::now() >= until;
    });
    return found;
}

json Request(PageClient& page, json request, const char* answer) {
    static int sent = 0;
    request["requestId"] = "v" + std::to_string(++sent);
    page.Send(request);
    return WaitFor(page, [answer](const json& m) { return m.value("type", "") == answer; });
}

std::string ShellOutput(const std::string& command) {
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

// How alike `length` frames of `a` from `a_from` and of `b` from `b_at` are (normalised correlation over
// every second frame; 0 where either is silent).
double Similarity(const std::vector<float>& a, size_t a_from, const std::vector<float>& b, size_t b_at,
                  size_t length) {
    double dot = 0.0, a2 = 0.0, b2 = 0.0;
    for (size_t i = 0; i < length; i += 2) {
        const double x = a[a_from + i];
        const double y = b[b_at + i];
        dot += x * y;
        a2 += x * x;
        b2 += y * y;
    }
    return a2 > 0 && b2 > 0 ? dot / std::sqrt(a2 * b2) : 0.0;
}

TEST(VideoCaptureEndToEnd, RecordsThePlayingSessionAndStreamsLiveThroughTheEncoder) {
    if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    PrivateJackServer server("quillvar-video-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    JackCapture capture(static_cast<size_t>(kRate) * 60, "quillvar-video-test");
    std::string why;
    ASSERT_TRUE(capture.Open(server.name(), why)) << why;

    TempAppData app_data;
    const fs::path folder = app_data.base() / "Videos";
    json prefs = JackSessionPreferences();
    prefs["videoCaptureDirectory"] = folder.string();
    prefs["liveIngestHostSuffix"] = ".live.example.test";
    prefs["sessionRecordLocation"] = "FIXED";
    prefs["sessionRecordFixedDir"] = (app_data.base() / "Session recordings").string();
    TempAppData::Write(app_data.preferences(), prefs.dump());
    // The stand-in encoder keeps its arguments (outside the program's folders) and reads its input.
    char encoder_dir[] = "/tmp/qv_encoder_XXXXXX";
    ASSERT_NE(mkdtemp(encoder_dir), nullptr);
    const fs::path encoder_args = fs::path(encoder_dir) / "args";
    std::ofstream(fs::path(encoder_dir) / "ffmpeg")
        << "#!/bin/sh\necho \"$@\" > " << encoder_args << "\nexec cat > /dev/null\n";
    fs::permissions(fs::path(encoder_dir) / "ffmpeg", fs::perms::owner_all);
    const char* path_env = std::getenv("PATH");
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name(), "DISPLAY=",
                               std::string("PATH=") + encoder_dir + ":" + (path_env ? path_env : "")});
    PageClient page;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
    ASSERT_TRUE(Request(page, {{"type", "rebuildSession"}}, "sessionInit").is_object()) << page.Seen();
    ASSERT_TRUE(capture.Connect(program.pid(), why)) << why;

    // The settings are held to their choices, and what is in force comes back.
    const json settings = Request(page,
                                  {{"type", "videoCapture:configure"},
                                   {"videoCaptureSize", 7},
                                   {"videoCaptureFps", 50},
                                   {"videoCaptureBitrateMbps", 20},
                                   {"videoCaptureAudioKbps", 256}},
                                  "videoCaptureSettings");
    ASSERT_TRUE(settings.is_object()) << page.Seen();
    EXPECT_EQ(settings["videoCaptureSize"], 2);
    EXPECT_EQ(settings["videoCaptureFps"], 30);
    EXPECT_EQ(settings["videoCaptureBitrateMbps"], 16);
    EXPECT_EQ(settings["videoCaptureAudioKbps"], 256);
    EXPECT_EQ(settings["videoCaptureDirectory"], folder.string());

    // A loop of noise plays.
    page.Send({{"type", "addAudioClipFromDrop"},
               {"requestId", "d1"},
               {"trackId", "t1"},
               {"sceneId", "sc1"},
               {"fileName", "noise.wav"},
               {"where", "cell"},
               {"dataUrl", "data:audio/wav;base64," + Base64(NoiseWav(2 * kRate))}});
    ASSERT_TRUE(WaitFor(page,
                        [](const json& m) {
                            return m.value("type", "") == "sceneLayersChanged" && !m["layers"].empty();
                        })
                    .is_object())
        << page.Seen();
    page.Send({{"type", "fireCell"}, {"requestId", "f1"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    page.Send({{"type", "transportPlay"}, {"requestId", "p1"}});
    ASSERT_TRUE(WaitFor(page,
                        [](const json& m) {
                            return m.value("type", "") == "trackState" && m.value("isPlaying", false);
                        })
                    .is_object())
        << page.Seen();

    // The master's own recording runs around the video's.
    const json master_info = Request(page, {{"type", "sessionRecord:start"}}, "sessionRecordInfo");
    const fs::path master_path = master_info.value("recordingPath", "");
    ASSERT_FALSE(master_path.empty()) << master_info;

    // The encoder's start alone can take seconds on a busy machine: the waits are generous.
    page.Send({{"type", "videoCapture:start"}, {"requestId", "s1"}});
    const json recording = WaitFor(
        page,
        [](const json& m) {
            return m.value("type", "") == "videoCaptureState" && m.value("phase", "") == "recording";
        },
        60.0);
    ASSERT_TRUE(recording.is_object()) << page.Seen();
    const size_t startedAt = capture.Frames();
    // Settings stay as they are while a job runs.
    const json unchanged =
        Request(page, {{"type", "videoCapture:configure"}, {"videoCaptureFps", 60}}, "videoCaptureSettings");
    EXPECT_EQ(unchanged.value("videoCaptureFps", 0), 30) << unchanged;
    // A local recording keeps the live stream from starting.
    const json busy =
        Request(page, {{"type", "youtubeLive:start"}, {"url", "rtmps://a.b.test/live2"}, {"streamKey", "k"}},
                "youtubeLiveState");
    EXPECT_EQ(busy.value("error", ""), "Stop local REC before starting YouTube LIVE") << busy;
    WaitFor(
        page, [](const json&) { return false; }, 3.0);
    page.Send({{"type", "videoCapture:stop"}, {"requestId", "s2"}});
    const json saved = WaitFor(
        page,
        [](const json& m) {
            return m.value("type", "") == "videoCaptureState" && m.value("phase", "") == "saved";
        },
        60.0);
    ASSERT_TRUE(saved.is_object()) << page.Seen();
    // The master stops only when the machine holds the whole program up while the JACK server goes on
    // (a server held up with it catches up in a burst, which the file takes whole): the device played
    // silence for that time, and so does the file, which says so.
    const int resyncs = saved.value("audioResyncs", -1);
    ASSERT_GE(resyncs, 0) << saved;
    if (resyncs == 0) {
        EXPECT_EQ(saved.value("error", "?"), "") << saved;
    } else {
        EXPECT_EQ(saved.value("error", "").rfind("MP4 saved, but the Master audio stopped ", 0), 0u) << saved;
    }
    EXPECT_GT(saved.value("audioBlocksWithSignal", 0), 0) << saved;
    // The engine kept up, so the recording kept every master block however busy the machine was.
    EXPECT_EQ(saved.value("audioBlocksDropped", -1), 0) << saved;
    page.Send({{"type", "sessionRecord:stop"}, {"requestId", "s3"}});
    ASSERT_TRUE(WaitFor(page,
                        [](const json& m) {
                            return m.value("type", "") == "masterState" && m["isRecording"] == false;
                        })
                    .is_object())
        << page.Seen();
    const std::string path = saved.value("path", "");
    EXPECT_EQ(fs::path(path).parent_path(), folder);

    const std::string probe =
        ShellOutput("ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,"
            "sample_rate,channels -of compact '" +
            path + "'");
    EXPECT_NE(probe.find("codec_name=h264|width=1280|height=720|r_frame_rate=30/1"), std::string::npos)
        << probe;
    EXPECT_NE(probe.find("codec_name=aac|sample_rate=44100|channels=2"), std::string::npos) << probe;

    // The file's audio is the program's output: stretches from its middle are found in what the JACK
    // server heard from the program, near the moment the recording began. On a busy machine the server
    // may drop a cycle of the test's own client, which shifts what it heard against the file from there
    // on: a stretch across such a cut matches less well, so the best of a few stretches decides.
    const std::string raw =
        ShellOutput("ffmpeg -v error -i '" + path + "' -map 0:a -f f32le -ac 2 -ar 44100 -");
    std::vector<float> file(raw.size() / 8);
    for (size_t i = 0; i < file.size(); ++i) std::memcpy(&file[i], raw.data() + 8 * i, 4);
    ASSERT_GT(file.size(), static_cast<size_t>(kRate * 2)) << "the audio covers the recording";
    const std::vector<float> heard = capture.Slice(0, capture.Frames());
    const size_t length = kRate / 8;
    double best = 0.0;
    for (const size_t from :
         {size_t{kRate}, size_t{kRate} * 5 / 4, size_t{kRate} * 3 / 2, size_t{kRate} * 7 / 4}) {
        for (long lag = -kRate / 2; lag <= kRate / 2; ++lag) {
            const long base = static_cast<long>(startedAt + from) + lag;
            if (base < 0 || static_cast<size_t>(base) + length > heard.size()) continue;
            best = std::max(best, Similarity(file, from, heard, static_cast<size_t>(base), length));
        }
    }
    EXPECT_GT(best, 0.9) << "the recorded audio does not match the program's output";

    // Against the master's recording: the first stretch is found anywhere in it, and every later one at
    // the same offset. Silence the master never had, or a block dropped, would move the stretches after
    // it; a late burst written after a jump to the clock would too. Not where the master stopped: the
    // file then rightly holds silence the recording has not.
    if (resyncs == 0) {
        const std::vector<float> master_wav = ReadFloatStereoWav(master_path, kRate, why);
        ASSERT_FALSE(master_wav.empty()) << why;
        const long master_frames = static_cast<long>(master_wav.size() / 2);
        std::vector<float> master(static_cast<size_t>(master_frames));
        for (size_t i = 0; i < master.size(); ++i) master[i] = master_wav[2 * i];
        // The encoder drops the top of the noise's spectrum: both sides are compared below it.
        std::vector<float> encoded = file;
        for (std::vector<float>* v : {&master, &encoded}) {
            for (size_t i = 0; i + 3 < v->size(); ++i)
                (*v)[i] = 0.25f * ((*v)[i] + (*v)[i + 1] + (*v)[i + 2] + (*v)[i + 3]);
        }
        const size_t stretch = 2048;
        auto match = [&](size_t from, long at) {
            return Similarity(encoded, from, master, static_cast<size_t>(at), stretch);
        };
        const size_t first = kRate / 2;
        long offset = 0;
        double first_match = 0.0;
        // The earliest place that matches: the loop repeats, and a later one may leave too little after it.
        for (long at = 0; at + static_cast<long>(stretch) <= master_frames && first_match <= 0.9; ++at) {
            first_match = match(first, at);
            offset = at - static_cast<long>(first);
        }
        ASSERT_GT(first_match, 0.9) << "the file's audio is not found in the master's recording";
        for (long at = offset + static_cast<long>(first) + 1, last = at + 4;
             at <= last && at + static_cast<long>(stretch) <= master_frames; ++at) {
            const double m = match(first, at);
            if (m > first_match) {
                first_match = m;
                offset = at - static_cast<long>(first);
            }
        }
        int checked = 0;
        for (size_t from = first + kRate / 4; from + stretch + kRate / 2 <= file.size(); from += kRate / 4) {
            const long at = static_cast<long>(from) + offset;
            if (at + static_cast<long>(stretch) > master_frames) break;
            double here = 0.0;
            long found = at;
            for (long d = -kRate / 2; d <= kRate / 2; ++d) {
                if (at + d < 0 || at + d + static_cast<long>(stretch) > master_frames) continue;
                const double m = match(from, at + d);
                if (m > here) {
                    here = m;
                    found = at + d;
                }
            }
            EXPECT_GT(here, 0.9) << "the file's audio at " << from << " is not the master's";
            EXPECT_LE(std::abs(found - at), 2)
                << "the file's audio at frame " << from << " is " << found - at << " frames off the master's";
            ++checked;
        }
        EXPECT_GE(checked, 6) << "the recording is long enough for stretches across it";
    }

    // Publishing reveals the picked file and opens the upload page; nothing is uploaded.
    auto answer_dialog = [&page](const char* kind, json answer) {
        const json shown = WaitFor(page, [kind](const json& m) {
            return m.value("type", "") == "dialog:show" && m.value("kind", "") == kind;
        });
        ASSERT_TRUE(shown.is_object()) << page.Seen();
        answer["type"] = "dialog:answer";
        answer["dialogId"] = shown["dialogId"];
        answer["requestId"] = "a" + shown["dialogId"].dump();
        page.Send(answer);
    };
    page.Send({{"type", "youtube:publish"}, {"requestId", "y1"}});
    answer_dialog("openFile", {{"path", path}});
    const json ready = WaitFor(page, [](const json& m) { return m.value("type", "") == "youtubePublishState"; });
    EXPECT_EQ(ready.value("phase", ""), "ready") << ready;
    EXPECT_EQ(ready.value("fileName", ""), fs::path(path).filename().string()) << ready;
    page.Send({{"type", "youtube:publish"}, {"requestId", "y2"}});
    answer_dialog("openFile", {{"cancelled", true}});
    const json cancelled = WaitFor(page, [](const json& m) { return m.value("type", "") == "youtubePublishState"; });
    EXPECT_EQ(cancelled.value("phase", ""), "cancelled") << cancelled;
    page.Send({{"type", "videoCapture:openFolder"}, {"requestId", "o1"}});
    page.Send({{"type", "videoCapture:browseFolder"}, {"requestId", "o2"}});
    const fs::path other = app_data.base() / "Elsewhere";
    fs::create_directories(other);
    answer_dialog("pickFolder", {{"path", other.string()}});
    const json picked =
        WaitFor(page, [](const json& m) { return m.value("type", "") == "videoCaptureFolderSelected"; });
    EXPECT_EQ(picked.value("path", ""), other.string()) << picked;
    std::ifstream opened_in(app_data.base() / "opened.txt");
    const std::string opened((std::istreambuf_iterator<char>(opened_in)), {});
    EXPECT_NE(opened.find("xdg-open\thttps://studio.youtube.com/"), std::string::npos) << opened;
    EXPECT_NE(opened.find("xdg-open\t" + folder.string()), std::string::npos) << opened;

    // A live stream: the encoder gets the target with the key, the page never sees the key again.
    page.Send({{"type", "youtubeLive:start"},
               {"requestId", "l1"},
               {"url", "rtmps://a.live.example.test/live2"},
               {"streamKey", kStreamKey}});
    const json sending = WaitFor(
        page,
        [](const json& m) {
            return m.value("type", "") == "youtubeLiveState" && m.value("phase", "") == "recording";
        },
        60.0);
    ASSERT_TRUE(sending.is_object()) << page.Seen();
    const json local_refused = Request(page, {{"type", "videoCapture:start"}}, "videoCaptureState");
    EXPECT_EQ(local_refused.value("error", ""), "Stop YouTube LIVE before starting local REC")
        << local_refused;
    // A local stop does not touch the live job, and reports the local side as idle.
    const json local = Request(page, {{"type", "videoCapture:stop"}}, "videoCaptureState");
    EXPECT_EQ(local.value("phase", ""), "idle") << local;
    Request(page, {{"type", "videoCapture:cancel"}}, "videoCaptureState");
    const json still = Request(page, {{"type", "youtubeLive:status"}}, "youtubeLiveState");
    EXPECT_EQ(still.value("phase", ""), "sending") << "a local stop or cancel leaves the stream running: " << still;
    page.Send({{"type", "youtubeLive:stop"}, {"requestId", "l2"}});
    const json ended = WaitFor(
        page,
        [](const json& m) {
            return m.value("type", "") == "youtubeLiveState" && m.value("phase", "") == "ended";
        },
        60.0);
    ASSERT_TRUE(ended.is_object()) << page.Seen();
    EXPECT_EQ(ended.value("error", "?"), "");
    std::ifstream args_in(encoder_args);
    const std::string args((std::istreambuf_iterator<char>(args_in)), {});
    EXPECT_NE(args.find("-tls_verify 1 -ca_file /etc/ssl/certs/ca-certificates.crt "
                        "rtmps://a.live.example.test/live2/VerySecretKey_42"),
              std::string::npos)
        << args;
    fs::remove_all(encoder_dir);

    EXPECT_FALSE(g_keyEchoed) << "a message to the page carried the stream key";
    // Nor is it written anywhere: the log, the preferences, any file of the program's own folder.
    for (const auto& entry : fs::recursive_directory_iterator(app_data.base())) {
        if (!entry.is_regular_file() || entry.path().extension() == ".mp4") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text.find(kStreamKey), std::string::npos) << entry.path();
    }
}
