// A live Song with a few tracks published as the runtime session, the UI bus rings and an in-memory
// view; helpers to drain the command ring and to fill it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/ui_runtime.h"
#include "fake_web_view.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "song/song.h"
#include "tracks/track.h"

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override { CreateUiBusQueues(); }
    void TearDown() override {
        ClearUiRuntimeContext();
        song.reset();
        DestroyUiBusQueues();
    }

    // `scenes` cells per track; track ids are 10, 11, ... in list order. Hollow cells are empty
    // entries of the tracks' cell lists, for sessions too large to preallocate every layer pool.
    Song& MakeSong(int tracks, int scenes, bool hollow_cells = false) {
        song = std::make_unique<Song>(ProcessSessionEngine());
        song->TotalScenes = scenes;
        for (int i = 0; i < tracks; ++i) {
            Track* t = AddTrack(10 + i, hollow_cells ? 0 : scenes);
            if (hollow_cells) t->scenes.resize(static_cast<size_t>(scenes), nullptr);
        }
        SetUiRuntimeContext({song.get(), nullptr, nullptr, true, false});
        return *song;
    }
    Track* AddTrack(int id, int scenes) {
        Track* t = new Track(id, scenes, 0);
        t->song = song.get();
        song->tracks.push_back(t);
        return t;
    }

    std::vector<UiCommand> DrainCommands() {
        std::vector<UiCommand> out;
        UiCommand cmd;
        while (TryPopUiCommand(cmd)) out.push_back(std::move(cmd));
        return out;
    }
    static std::vector<int> Kinds(const std::vector<UiCommand>& cmds) {
        std::vector<int> kinds;
        for (const auto& c : cmds) kinds.push_back(c.kind());
        return kinds;
    }
    void FillCommandRing() {
        for (;;) {
            UiCommand cmd;
            cmd.emplace<1>();
            if (!TryPushUiCommand(cmd)) break;
        }
    }
    const nlohmann::json& LastMessage() const { return view.messages.back(); }

    std::unique_ptr<Song> song;
    FakeWebView view;
};
