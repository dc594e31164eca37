// Project load support: the audio suspension scope around a load and the MIDI device lookup by name.
#include "song/project_load_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "audio/audio_server.h"
#include "audio/midi_ports.h"
#include "audio/session_engine_impl.h"

namespace {

// Serves a fixed device table through the MidiPorts interface. A row whose flag is false still
// counts in deviceCount but its deviceInfo fails, which imitates a gap in the device numbering.
// Opening a stream fails with -1, so the table is good for lookups and nothing more.
class TableMidiPorts : public MidiPorts {
public:
    explicit TableMidiPorts(std::vector<std::pair<bool, MidiDeviceInfo>> table) : table_(std::move(table)) {}
    bool initialize() override {
        // Counted because isInitialized already answers true: the total shows whether a lookup
        // calls initialize regardless.
        ++initialised;
        return true;
    }
    bool isInitialized() const override { return true; }
    int32_t deviceCount() override { return static_cast<int32_t>(table_.size()); }
    bool deviceInfo(int32_t index, MidiDeviceInfo& out) override {
        // The range test has to come before the casts, since a negative index would turn into a
        // huge size_t. On failure out is left untouched.
        if (index < 0 || index >= deviceCount() || !table_[static_cast<size_t>(index)].first) return false;
        out = table_[static_cast<size_t>(index)].second;
        return true;
    }
    int32_t openInput(int32_t, int32_t, MidiStream*&) override { return -1; }
    int32_t openOutput(int32_t, int32_t, int32_t, MidiStream*&) override { return -1; }
    void close(MidiStream*) override {}
    bool poll(MidiStream*) override { return false; }
    int32_t read(MidiStream*, MidiInputEvent*, int32_t) override { return 0; }
    int32_t writeShort(MidiStream*, int32_t, uint32_t) override { return -1; }
    int32_t timeMs() override { return 0; }
    std::string hostErrorText() override { return {}; }
    int initialised = 0;

private:
    std::vector<std::pair<bool, MidiDeviceInfo>> table_;
};

TEST(ProjectLoadAudioSuspend, RestoresTheFlagReadAtTheStartOnEveryWayOut) {
    AudioServer* server = AudioServer::instance();
    // Both starting values are needed: a scope that put back a fixed value would pass one of the
    // two rounds.
    for (bool before : {true, false}) {
        server->setHasSelectedDevice(before);
        try {
            // The scope lives inside the try block, so unwinding has destroyed it by the time the
            // checks after the handler run.
            ScopedProjectLoadAudioSuspend scope(ProcessSessionEngine());
            EXPECT_FALSE(server->hasSelectedDevice());
            server->setHasSelectedDevice(!before);  // a reconfiguration meanwhile is overwritten
            throw std::runtime_error("load failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(server->hasSelectedDevice(), before);
        EXPECT_EQ(server->outputDepth(), 0u);
    }
    // The server is reached through instance() and outlives this test, so the flag is left false
    // for whatever runs next.
    server->setHasSelectedDevice(false);
}

// The result is the device's row number, gaps included: the removed and unnamed rows still take up
// 1 and 2, so "Pads" is found at 3. "Keys" stands at rows 0 and 4 and the lower one wins. Case, a
// mere prefix, the wrong direction or an empty name give no match.
TEST(FindMidiDeviceByName, ExactNameInTheAskedDirection) {
    auto ports = std::make_shared<TableMidiPorts>(std::vector<std::pair<bool, MidiDeviceInfo>>{
        {true, {"Keys", true, false}},
        {false, {}},                // removed device
        {true, {"", true, false}},  // no name
        {true, {"Pads", false, true}},
        {true, {"Keys", true, false}},
        {true, {"Keys Extended", true, false}},
    });
    SetProcessMidiPorts(ports);
    struct Case {
        const char* name;
        bool input;
        std::optional<int32_t> expected;
    };
    const Case cases[] = {
        {"Keys", true, 0},           {"keys", true, std::nullopt},
        {"Key", true, std::nullopt}, {"Pads", true, std::nullopt},
        {"Pads", false, 3},          {"Keys Extended", true, 5},
        {"", true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindPortMidiDeviceIndexByName(ProcessSessionEngine(), c.name, c.input), c.expected)
            << c.name;
    // One initialize per lookup, so seven cases give seven calls, the empty name and the other
    // misses included.
    EXPECT_EQ(ports->initialised, static_cast<int>(std::size(cases)));
    // Takes the table out of the process-wide slot so that later tests do not look devices up in
    // it.
    SetProcessMidiPorts(nullptr);
}

}  // namespace
