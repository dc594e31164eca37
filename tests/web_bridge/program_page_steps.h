// The steps the end-to-end tests that measure the program's output take with the page client: ask and
// wait for the answer, wait for a message or for time to pass, start a session, drop a clip into a cell
// and wait until it is there, and the 16-bit WAV files they drop. Test helper, run on the test's
// thread; every wait ends after a time limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "web_bridge/program_page_client.h"
#include "web_bridge/test_base64.h"

namespace program_page {

inline bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

// A request with an id, answered by its ack (null when the connection ended first).
inline json Ask(PageClient& page, json request) {
    static int sent = 0;
    const std::string type = request["type"];
    request["requestId"] = "step" + std::to_string(++sent);
    page.Send(request);
    return page.WaitForAck(type);
}

// Reads the page's messages until `pred` holds or `seconds` passed; the match or null.
inline json WaitUntil(PageClient& page, const std::function<bool(const json&)>& pred, double seconds = 10.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    json found;
    page.WaitFor([&](const json& m) {
        if (pred(m)) found = m;
        return found.is_object() || std::chrono::steady_clock::now() >= until;
    });
    return found;
}

// Lets the program play on for `seconds` while the page's messages are read and dropped.
inline void PlayOn(PageClient& page, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    page.WaitFor([until](const json&) { return std::chrono::steady_clock::now() >= until; });
}

// Fires the cell and starts the transport: the track's first state that says it plays, or null.
inline json FireAndPlay(PageClient& page, const std::string& track, const std::string& scene) {
    Ask(page, {{"type", "fireCell"}, {"trackId", track}, {"sceneId", scene}});
    Ask(page, {{"type", "transportPlay"}});
    return WaitUntil(page, [&](const json& m) {
        return IsType(m, "trackState") && m.value("trackId", "") == track && m.value("isPlaying", false);
    });
}

// "projectSave" while the transport plays: the page is asked whether audio may be interrupted, says
// yes, and gets the save's answer (null when the question or the answer never came).
inline json SaveWhilePlaying(PageClient& page, const std::string& id) {
    page.Send({{"type", "projectSave"}, {"requestId", id}});
    const json question = WaitUntil(page, [](const json& m) { return IsType(m, "manualSaveAudioPrompt"); });
    if (!question.is_object()) return json();
    page.Send({{"type", "manualSaveAudioPromptResponse"},
               {"requestId", question["requestId"]},
               {"action", "continue"}});
    return page.WaitForAck("projectSave");
}

// Logs the page in and asks for the session; false (with the reason) when it does not arrive.
inline bool StartPageSession(Program& program, PageClient& page, std::string& why) {
    if (!ConnectToProgram(program, page, why)) return false;
    page.Send({{"type", "rebuildSession"}, {"requestId", "r0"}});
    // Longer than any other wait: the JACK server the tests share stops answering for up to half a
    // minute while a client that another test killed is still being torn down, and the program's
    // start waits for it to open its stream. The hang guard still ends a start that never comes.
    if (WaitUntil(page, [](const json& m) { return IsType(m, "sessionInit"); }, 90.0).is_object()) return true;
    why = "no session arrived: " + page.Seen();
    return false;
}

// Drops a WAV file into the cell and waits until the cell holds a layer: the cell's layer list, or null
// (with the reason).
inline json DropAudioClip(PageClient& page, const std::string& track, const std::string& scene,
                          const std::vector<uint8_t>& wav, std::string& why) {
    const json dropped = Ask(page, {{"type", "addAudioClipFromDrop"},
                                    {"trackId", track},
                                    {"sceneId", scene},
                                    {"fileName", "dropped.wav"},
                                    {"where", "cell"},
                                    {"dataUrl", "data:audio/wav;base64," + Base64(wav)}});
    if (dropped.value("ok", false) != true) {
        why = "the drop was refused: " + dropped.dump() + " " + page.Seen();
        return nullptr;
    }
    json layers = WaitUntil(page, [&](const json& m) {
        return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == track && !m["layers"].empty();
    });
    if (!layers.is_object()) why = "the dropped clip never showed in its cell: " + page.Seen();
    return layers;
}

// A constant stereo signal: every sample is `value` / 32768.
inline std::vector<uint8_t> ConstantWav(int frames, int16_t value) {
    return Pcm16StereoWav(frames, [value](int) { return std::make_pair(value, value); });
}

// The most frequent sample value of a stretch: the constant the program played there.
inline float SteadyValue(const std::vector<float>& samples) {
    std::vector<float> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    float best = 0.0f;
    size_t best_run = 0;
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        if (j - i > best_run) {
            best_run = j - i;
            best = sorted[i];
        }
        i = j;
    }
    return best;
}

// Asks for a project load (request ids "L1", "L2", ... counted in `request`) and waits for its
// "projectLoaded"; `summaries` gets each track's latest "pluginSlotsChanged" seen on the way.
inline bool LoadProjectNotingSlots(PageClient& page, const std::string& path, int& request,
                                   std::map<std::string, json>& summaries) {
    summaries.clear();
    page.Send({{"type", "projectLoad"}, {"requestId", "L" + std::to_string(++request)}, {"filepath", path}});
    return WaitUntil(
               page,
               [&](const json& m) {
                   if (IsType(m, "pluginSlotsChanged")) summaries[m.value("trackId", "")] = m;
                   return IsType(m, "projectLoaded") && m.value("filepath", "") == path;
               },
               20.0)
        .is_object();
}

}  // namespace program_page
