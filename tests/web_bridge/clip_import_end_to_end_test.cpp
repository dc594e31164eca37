// Large imports against the real program: while browsed files of many megabytes decode, the
// page's other requests are answered first; a file whose samples do not fit in the memory the machine
// can spare is refused with "insufficientMemory" by every way in, and the session keeps what it held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_client.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;

namespace {

using program_page::ConnectToProgram;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;

bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }
bool IsAck(const json& m, const char* op) { return IsType(m, "ack") && m.value("op", "") == op; }

// A 32-bit float stereo WAV of `frames` frames of silence at 48 kHz, written as a sparse file: its
// header and a length, so that hundreds of megabytes cost neither time nor disk.
void WriteSparseFloatWav(const std::filesystem::path& path, uint32_t frames) {
    std::vector<uint8_t> b;
    auto put = [&b](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    const uint32_t data_bytes = frames * 8;
    tag("RIFF");
    put(36 + data_bytes, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(3, 2);  // IEEE float
    put(2, 2);
    put(48000, 4);
    put(48000 * 8, 4);
    put(8, 2);
    put(32, 2);
    tag("data");
    put(data_bytes, 4);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(b.size() + data_bytes)), 0);
    ::close(fd);
}

// A minute: 23 MB of samples, which take a decode far longer than a request's answer, while two of
// them still decode within the waits below on a machine that many test runs share.
constexpr uint32_t kLargeFrames = 48000 * 60;
// An import's answer waits for its decode.
constexpr auto kImportWait = std::chrono::seconds(120);

class ClipImportEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        folder = app_data.base() / "media";
        std::filesystem::create_directories(folder);
        const std::vector<uint8_t> tone = program_page::ToneWav();
        std::ofstream(folder / "tone.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size()));
    }
    void Start(std::vector<std::string> env = {}) {
        TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
        // Nothing here is listened to: the program plays into its silent output.
        env.push_back(program_page::NoJackServerEnv());
        program = std::make_unique<Program>(app_data, env);
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
        page.Send({{"type", "rebuildSession"}, {"requestId", "p0"}});
        ASSERT_TRUE(page.WaitFor([](const json& m) { return IsType(m, "sessionInit"); }).is_object())
            << page.Seen();
        // Only files the browser listed to this page are read.
        page.Send({{"type", "browser:listDir"}, {"requestId", "b0"}, {"path", folder.string()}});
        ASSERT_TRUE(page.WaitFor([](const json& m) { return IsType(m, "browser:dir"); }).is_object())
            << page.Seen();
    }
    json ImportToCell(const std::string& name, const char* scene, const std::string& id) {
        page.Send({{"type", "browser:importToCell"},
                   {"requestId", id},
                   {"path", (folder / name).string()},
                   {"trackId", "t1"},
                   {"sceneId", scene}});
        return page.WaitForAck("browser:importToCell");
    }
    json CellWithLayers(const char* scene, size_t count) {
        return page.WaitFor([&](const json& m) {
            return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" &&
                   m.value("sceneId", "") == scene && m.contains("layers") && m["layers"].size() == count;
        });
    }
    TempAppData app_data;
    std::filesystem::path folder;
    std::unique_ptr<Program> program;
    PageClient page;
};

// Each import is answered only once its decode is done; a cheap request sent while the first decodes,
// and another sent while the second does, are answered before the import that was running.
TEST_F(ClipImportEndToEnd, CheapRequestsAreAnsweredWhileLargeImportsDecode) {
    WriteSparseFloatWav(folder / "large-a.wav", kLargeFrames);
    WriteSparseFloatWav(folder / "large-b.wav", kLargeFrames);
    Start();

    page.Send({{"type", "browser:importToCell"},
               {"requestId", "i1"},
               {"path", (folder / "large-a.wav").string()},
               {"trackId", "t1"},
               {"sceneId", "sc1"}});
    page.Send({{"type", "browser:addToClipsPool"},
               {"requestId", "i2"},
               {"path", (folder / "large-b.wav").string()}});
    std::vector<std::string> order;
    // The cell's new layer may be published before the second import is answered.
    bool layered = false;
    auto note = [&order, &layered](const json& m) {
        if (IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" &&
            m.value("sceneId", "") == "sc1" && m.contains("layers") && m["layers"].size() == 1)
            layered = true;
        if (IsAck(m, "getSelectedTrack")) order.push_back(m.value("_hostBridgeRequestId", ""));
        if (IsAck(m, "browser:importToCell") || IsAck(m, "browser:addToClipsPool")) {
            EXPECT_EQ(m["ok"], true) << m.dump();
            order.push_back(m.value("_hostBridgeRequestId", ""));
        }
    };
    page.Send({{"type", "getSelectedTrack"}, {"requestId", "g1"}});
    ASSERT_TRUE(page.WaitFor(
                        [&](const json& m) {
                            note(m);
                            return IsAck(m, "browser:importToCell");
                        },
                        kImportWait)
                    .is_object())
        << page.Seen();
    page.Send({{"type", "getSelectedTrack"}, {"requestId", "g2"}});
    ASSERT_TRUE(page.WaitFor(
                        [&](const json& m) {
                            note(m);
                            return IsAck(m, "browser:addToClipsPool");
                        },
                        kImportWait)
                    .is_object())
        << page.Seen();
    EXPECT_EQ(order, (std::vector<std::string>{"g1", "i1", "g2", "i2"})) << page.Seen();
    EXPECT_TRUE(layered || CellWithLayers("sc1", 1).is_object())
        << "the large file never became a layer: " << page.Seen();
}

// The machine is made to look short of memory (272 MiB free of 4 GiB, of which 256 MiB are kept): a
// half-second tone still imports; a minute browsed into a cell or the pool, and a dropped file of
// ten megabytes, are refused for want of memory before anything is decoded; the session keeps its
// clip, and the cell that was refused takes the tone afterwards.
TEST_F(ClipImportEndToEnd, AnImportThatDoesNotFitInMemoryIsRefusedAndNothingIsLost) {
    WriteSparseFloatWav(folder / "large.wav", kLargeFrames);
    const std::filesystem::path meminfo = app_data.base() / "meminfo";
    std::ofstream(meminfo) << "MemTotal:        4194304 kB\nMemFree:          100000 kB\n"
                              "MemAvailable:     278528 kB\n";
    Start({"QUILLVAR_TEST_MEMINFO=" + meminfo.string()});

    json reply = ImportToCell("tone.wav", "sc1", "i1");
    ASSERT_TRUE(reply.is_object()) << page.Seen();
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    ASSERT_TRUE(CellWithLayers("sc1", 1).is_object()) << page.Seen();

    reply = ImportToCell("large.wav", "sc2", "i2");
    ASSERT_TRUE(reply.is_object()) << page.Seen();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], "insufficientMemory") << reply.dump();
    EXPECT_EQ(reply["pathValid"], true);
    EXPECT_EQ(reply["targetValid"], true);
    EXPECT_NE(reply.value("message", "").find("MiB"), std::string::npos) << reply.dump();

    page.Send(
        {{"type", "browser:addToClipsPool"}, {"requestId", "i3"}, {"path", (folder / "large.wav").string()}});
    reply = page.WaitForAck("browser:addToClipsPool");
    ASSERT_TRUE(reply.is_object()) << page.Seen();
    EXPECT_EQ(reply["error"], "insufficientMemory") << reply.dump();

    const std::vector<uint8_t> dropped = program_page::ToneWav(2'500'000);
    page.Send({{"type", "addAudioClipFromDrop"},
               {"requestId", "d1"},
               {"trackId", "t1"},
               {"sceneId", "sc2"},
               {"fileName", "long-tone.wav"},
               {"where", "grid"},
               {"dataUrl", "data:audio/wav;base64," + Base64(dropped)}});
    reply = page.WaitForAck("addAudioClipFromDrop");
    ASSERT_TRUE(reply.is_object()) << page.Seen();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], "insufficientMemory") << reply.dump();
    EXPECT_EQ(reply["fileName"], "long-tone.wav");
    EXPECT_FALSE(reply.value("message", "").empty()) << reply.dump();

    page.Send({{"type", "clipsPool:requestState"}, {"requestId", "s1"}});
    const json pool = page.WaitFor([](const json& m) { return IsType(m, "clipsPoolState"); });
    ASSERT_TRUE(pool.is_object()) << page.Seen();
    ASSERT_EQ(pool["items"].size(), 1u) << "only the tone is held: " << pool.dump();
    EXPECT_EQ(pool["items"][0]["uses"], 1) << pool.dump();

    reply = ImportToCell("tone.wav", "sc2", "i4");
    ASSERT_TRUE(reply.is_object()) << page.Seen();
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_TRUE(CellWithLayers("sc2", 1).is_object()) << page.Seen();
}

}  // namespace
