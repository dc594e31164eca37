// Tempo changes the engine makes by itself reach the page once, against the real program on the JACK
// dummy server with a scripted controller (QUILLVAR_TEST_MIDI_SCRIPT) as its MIDI input: the first clip
// dropped into an empty session sets the tempo from its length, a tempo note sets it from the root
// note's interval, and a followed MIDI clock, which wavers from tick to tick, does not send the page a
// tempo message per tick but one once it holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using program_page::IsType;
using program_page::JackServerRunning;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::PlayOn;
using program_page::Program;
using program_page::StartPageSession;
using program_page::WaitUntil;

class TempoMessagesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!JackServerRunning())
            GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
        script_ = app_data_.base() / "midi-script.txt";
        std::ofstream(script_).flush();
        json prefs = JackSessionPreferences();
        // The controller plays notes to the tracks (where a tempo note is heard) and is the clock source.
        prefs["midiInputRouting"] = json::array(
            {{{"name", "Quillvar Script In"}, {"track", true}, {"sync", true}, {"remote", false}}});
        prefs["bpmNoteMode"] = 1;
        prefs["bpmNoteRoot"] = 60;
        prefs["bpmNoteChannel"] = -1;
        TempAppData::Write(app_data_.preferences(), prefs.dump());
        program_ = std::make_unique<Program>(
            app_data_, std::vector<std::string>{"QUILLVAR_TEST_MIDI_SCRIPT=" + script_.string()});
        std::string why;
        ASSERT_TRUE(StartPageSession(*program_, page_, why)) << why;
    }
    void TearDown() override {
        if (program_ == nullptr) return;
        program_->Signal(SIGTERM);
        EXPECT_EQ(program_->Wait(), 0);
    }
    void Play(const char* line) { std::ofstream(script_, std::ios::app) << line << "\n"; }
    // Notes every tempo message the page is sent; true for `m` once it is one.
    // The tempo the session starts at is sent again whenever the page connects or asks for the
    // session; only messages that tell of another tempo announce a change.
    bool Note(const json& m) {
        if (!IsType(m, "tempo")) return false;
        const double bpm = m.value("bpm", -1.0);
        if (std::fabs(bpm - 120.0) < 0.01) return false;
        tempos_.push_back(bpm);
        return true;
    }
    // Reads on until a tempo message near `bpm` came, then for one more second; the tempos heard.
    std::vector<double> TemposUntil(double bpm) {
        const json hit = WaitUntil(
            page_, [&](const json& m) { return Note(m) && std::fabs(tempos_.back() - bpm) < 0.01; });
        EXPECT_TRUE(hit.is_object()) << "no tempo message near " << bpm << ": " << page_.Seen()
                                     << program_page::ProgramLogLines(app_data_.folder() / "quillvar_log.txt", {""});
        // A second message for the same change would come within a few engine cycles.
        page_.WaitFor([&, until = std::chrono::steady_clock::now() + std::chrono::seconds(1)](const json& m) {
            Note(m);
            return std::chrono::steady_clock::now() >= until;
        });
        return tempos_;
    }

    TempAppData app_data_;
    std::filesystem::path script_;
    std::unique_ptr<Program> program_;
    PageClient page_;
    std::vector<double> tempos_;
};

// 132 300 frames at 44.1 kHz are one bar of 80 BPM: the session takes that tempo and the page hears it
// once.
TEST_F(TempoMessagesEndToEnd, TheFirstDroppedClipSetsTheTempoAndThePageHearsItOnce) {
    page_.Send({{"type", "addAudioClipFromDrop"},
                {"requestId", "d1"},
                {"trackId", "t1"},
                {"sceneId", "sc1"},
                {"fileName", "dropped.wav"},
                {"where", "cell"},
                {"dataUrl", "data:audio/wav;base64," + Base64(program_page::ConstantWav(132300, 1000))}});
    const json ack = WaitUntil(page_, [&](const json& m) {
        Note(m);
        return IsType(m, "ack") && m.value("op", "") == "addAudioClipFromDrop";
    });
    ASSERT_EQ(ack.value("ok", false), true) << ack.dump() << " " << page_.Seen();
    const std::vector<double> heard = TemposUntil(80.0);
    ASSERT_EQ(heard.size(), 1u) << ::testing::PrintToString(heard);
    EXPECT_NEAR(heard[0], 80.0, 0.01);
}

// With the root note 60, note 67 is a fifth up: 120 × 2^(7/12) BPM.
TEST_F(TempoMessagesEndToEnd, ATempoNoteSetsTheTempoAndThePageHearsItOnce) {
    Play("90 43 7F");
    Play("80 43 00");
    const double expected = 120.0 * std::pow(2.0, 7.0 / 12.0);
    const std::vector<double> heard = TemposUntil(expected);
    ASSERT_EQ(heard.size(), 1u) << ::testing::PrintToString(heard);
    EXPECT_NEAR(heard[0], expected, 0.01);
}

// A 100 BPM clock for three seconds (a tick every 25 ms), then silence: the follower's tempo wavers with
// the ticks' arrival, which used to send the page a tempo message per tick. Now the page hears the
// followed tempo when it holds, and the transport pauses when the clock is gone.
TEST_F(TempoMessagesEndToEnd, AFollowedClockSendsNoFloodOfTempoMessages) {
    Play("FA");
    std::thread clock([this] {
        // The ticks are the stimulus: a clock that keeps time, not a wait for the program. Each is
        // dated when it is due, as a MIDI driver dates what it receives, so that a loaded machine's
        // delays in writing and reading the script do not bend the tempo the program follows.
        const auto start = std::chrono::steady_clock::now();
        for (int tick = 1; tick <= 120; ++tick) {
            const auto due = start + std::chrono::microseconds(25000) * tick;
            std::this_thread::sleep_until(due);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(due.time_since_epoch()).count();
            Play(("F8 @" + std::to_string(ms)).c_str());
        }
    });
    const json playing = WaitUntil(page_, [&](const json& m) {
        Note(m);
        return IsType(m, "stateChanged") && m.value("playing", false) && !m.value("paused", false);
    });
    EXPECT_TRUE(playing.is_object()) << "the clock's start never started the transport: " << page_.Seen();
    clock.join();
    const json paused = WaitUntil(page_, [&](const json& m) {
        Note(m);
        return IsType(m, "stateChanged") && m.value("paused", false);
    });
    EXPECT_TRUE(paused.is_object()) << "the lost clock never paused the transport: " << page_.Seen();
    // The tempo held from the last tick on; its message came before the pause, or comes now.
    if (tempos_.empty()) WaitUntil(page_, [&](const json& m) { return Note(m); });
    ASSERT_FALSE(tempos_.empty()) << "the followed tempo never reached the page: " << page_.Seen();
    EXPECT_LE(tempos_.size(), 3u) << ::testing::PrintToString(tempos_);
    EXPECT_NEAR(tempos_.back(), 100.0, 10.0) << ::testing::PrintToString(tempos_);
}

}  // namespace
