// Every page message that carries a request id is answered, and the final answer carries that id,
// against the real program: a message beyond what a request may hold is refused with its id and the
// next request is answered as usual, while an upload longer than that bound is taken; and requests
// answered late or by a named message, two of each in flight, are told apart by their ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using namespace program_page;

class RequestIdsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        json prefs = JackSessionPreferences();
        prefs["totalTracks"] = 1;
        prefs["customTrackTypes"] = {0};
        TempAppData::Write(app_data.preferences(), prefs.dump());
        // Nothing is listened to: without a JACK server the program plays into its silent output.
        program = std::make_unique<Program>(
            app_data,
            std::vector<std::string>{NoJackServerEnv()});
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
        page.Send({{"type", "rebuildSession"}, {"requestId", "s0"}});
        const json session = WaitUntil(page, [](const json& m) { return IsType(m, "sessionInit"); });
        ASSERT_TRUE(session.is_object()) << page.Seen();
        track = session["tracks"][0]["id"];
    }
    void TearDown() override {
        if (program == nullptr) return;
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }

    static std::string IdOf(const json& m) { return m.value("_hostBridgeRequestId", ""); }

    // The first message about request `id` other than its arrival receipt.
    json AnswerTo(const std::string& id) {
        return page.WaitFor([&](const json& m) {
            return IdOf(m) == id && !(IsType(m, "commandAck") && m.value("phase", "") == "received");
        });
    }

    // Sends `count` requests of `request`'s type at once, then reads until each has the message of
    // type `answer` that carries its id; the answers by id (a null entry when one never came).
    std::map<std::string, std::vector<json>> AskTogether(json request, const char* answer, int count) {
        std::map<std::string, std::vector<json>> by_id;
        for (int i = 0; i < count; ++i) {
            request["_hostBridgeRequestId"] = request["type"].get<std::string>() + "-" + std::to_string(i);
            by_id[request["_hostBridgeRequestId"]];
            page.Send(request);
        }
        page.WaitFor([&](const json& m) {
            if (IsType(m, answer)) {
                const auto it = by_id.find(IdOf(m));
                if (it != by_id.end()) it->second.push_back(m);
            }
            for (const auto& [id, answers] : by_id)
                if (answers.empty()) return false;
            return true;
        });
        return by_id;
    }

    TempAppData app_data;
    std::unique_ptr<Program> program;
    PageClient page;
    std::string track;
};

json Nested(int arrays) {
    json value = json::array();
    for (int i = 1; i < arrays; ++i) value = json::array({std::move(value)});
    return value;
}

TEST_F(RequestIdsEndToEnd, MessagesBeyondTheBoundsAreRefusedWithTheirIdAndTheNextIsAnswered) {
    json many = {{"type", "setTrackVolume"}, {"trackId", track}, {"value", 0.5}};
    for (int i = 0; i < 1'000'000; ++i) many["k" + std::to_string(i)] = 0;
    const std::string long_text(9 << 20, 'x');
    const struct {
        const char* id;
        json message;
    } cases[] = {
        {"many", std::move(many)},
        {"deep", {{"type", "setTrackVolume"}, {"x", Nested(100)}}},
        {"texts", {{"type", "setTrackName"}, {"trackId", track}, {"a", long_text}, {"name", long_text}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        json message = c.message;
        message["_hostBridgeRequestId"] = c.id;
        const std::string text = message.dump();
        const auto sent = std::chrono::steady_clock::now();
        page.Send(message);
        page.Send({{"type", "getAudioConfig"}, {"_hostBridgeRequestId", std::string(c.id) + "-next"}});
        const json refused = AnswerTo(c.id);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        ASSERT_TRUE(refused.is_object()) << page.Seen();
        EXPECT_EQ(refused.value("type", ""), "commandAck") << refused.dump();
        EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
        EXPECT_EQ(refused.value("phase", ""), "refused") << refused.dump();
        EXPECT_EQ(refused.value("error", ""), "invalidRequest") << refused.dump();
        // A figure for the report, not a check: how long the refusal took, sending included.
        std::printf("[ figure ] %s: %zu bytes refused %.1f ms after sending began\n", c.id, text.size(), ms);
        const json next = AnswerTo(std::string(c.id) + "-next");
        ASSERT_TRUE(next.is_object()) << page.Seen();
        EXPECT_EQ(next.value("type", ""), "audioConfig") << next.dump();
    }

    // An upload's Base64 text is longer than anything else a message may hold, and is still taken.
    std::vector<uint8_t> bytes(10 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    page.Send({{"type", "importAudioFile"},
               {"_hostBridgeRequestId", "upload"},
               {"name", "long.wav"},
               {"mime", "audio/wav"},
               {"size", bytes.size()},
               {"dataBase64", Base64(bytes)}});
    const json imported = AnswerTo("upload");
    ASSERT_TRUE(imported.is_object()) << page.Seen();
    EXPECT_EQ(imported.value("op", ""), "importAudioFile") << imported.dump();
    EXPECT_EQ(imported.value("ok", false), true) << imported.dump();
    EXPECT_EQ(imported.value("sizeBytes", size_t{0}), bytes.size()) << imported.dump();
}

TEST_F(RequestIdsEndToEnd, EachFinalAnswerCarriesTheIdOfItsRequest) {
    for (const auto& [type, answer] :
         std::map<std::string, const char*>{{"getPreferences", "preferencesState"},
                                            {"getMetronomeState", "metronomeState"},
                                            {"getAudioConfig", "audioConfig"}}) {
        SCOPED_TRACE(type);
        for (const auto& [id, answers] : AskTogether({{"type", type}}, answer, 2))
            EXPECT_EQ(answers.size(), 1u) << id << " " << page.Seen();
    }

    // A first Save As asks for the file; the project then has a path, which later saves and loads use.
    const std::string path = (app_data.folder() / "ids.qvp").string();
    page.Send({{"type", "projectSaveAs"}, {"_hostBridgeRequestId", "as"}});
    const json dialog = page.WaitFor(
        [](const json& m) { return IsType(m, "dialog:show") && m.value("kind", "") == "saveFile"; });
    ASSERT_TRUE(dialog.is_object()) << page.Seen();
    page.Send({{"type", "dialog:answer"}, {"dialogId", dialog["dialogId"]}, {"path", path}});
    const json saved_as = page.WaitForAck("projectSaveAs");
    ASSERT_TRUE(saved_as.is_object()) << page.Seen();
    EXPECT_EQ(IdOf(saved_as), "as") << saved_as.dump();
    EXPECT_EQ(saved_as.value("path", ""), path) << saved_as.dump();

    // Both saves are answered, each with its own id, whether the second found the first still writing.
    for (const auto& [id, answers] : AskTogether({{"type", "projectSave"}}, "ack", 2)) {
        ASSERT_EQ(answers.size(), 1u) << id << " " << page.Seen();
        EXPECT_EQ(answers[0].value("op", ""), "projectSave") << answers[0].dump();
        EXPECT_EQ(answers[0].value("path", ""), path) << answers[0].dump();
    }
    for (const auto& [id, answers] : AskTogether({{"type", "projectLoad"}, {"filepath", path}}, "ack", 2)) {
        ASSERT_EQ(answers.size(), 1u) << id << " " << page.Seen();
        EXPECT_EQ(answers[0].value("op", ""), "projectLoad") << answers[0].dump();
        EXPECT_EQ(answers[0].value("filepath", ""), path) << answers[0].dump();
    }
}

}  // namespace
