// The page bridge benchmarks. BM_RequestRoundTrip serves the real page host, dispatcher and request
// handlers on this thread while a separate Node.js process (bridge_roundtrip_client.mjs) sends 20 000
// small requests one at a time and measures request-to-reply; the same client then measures a
// minimal `ws` server that only acknowledges. A drain thread stands in for the core thread, popping
// the queued commands. BM_WorstPumpRun times event pump runs over a 64-track x 16-row session under a
// full event load with a structure-change refresh, and reports the worst run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "foundation/ui_event_publishers.h"
#include "foundation/ui_runtime.h"
#include "requests/clips/session_view_requests.h"
#include "requests/session/session_requests.h"
#include "song/song.h"
#include "tracks/track.h"
#include "web_bridge/event_pump.h"
#include "web_bridge/message_dispatcher.h"
#include "web_bridge/page_host.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/web_view.h"

extern char** environ;

namespace {

std::filesystem::path BenchSourceDir() { return QUILLVAR_BENCH_DIR; }

struct Session {
    std::unique_ptr<Song> song = std::make_unique<Song>(ProcessSessionEngine());
    Session(int tracks, int scenes) {
        CreateUiBusQueues();
        song->TotalScenes = scenes;
        for (int i = 0; i < tracks; ++i) {
            Track* t = new Track(10 + i, scenes, 1);
            t->song = song.get();
            song->tracks.push_back(t);
        }
        SetUiRuntimeContext({song.get(), nullptr, nullptr, true, false});
    }
    ~Session() {
        ClearUiRuntimeContext();
        song.reset();
        DestroyUiBusQueues();
    }
};

// Pops commands as a resting core thread does until stopped: what has queued, then a sleep until the
// next command wakes it (or a millisecond has passed), so that each request pays for the wake-up it
// causes in the program, and no spinning thread takes a processor from the client and both servers.
class CommandDrain {
public:
    CommandDrain()
        : thread_([this] {
              UiCommand cmd;
              while (!stop_.load()) {
                  while (TryPopUiCommand(cmd)) {
                  }
                  const auto now = std::chrono::steady_clock::now().time_since_epoch();
                  WaitForUiCommandUntil(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now + std::chrono::milliseconds(1))
                          .count());
              }
          }) {}
    ~CommandDrain() {
        stop_.store(true);
        WakeUiCommandWaiter();
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string RunClient(const std::string& launch, int count) {
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = (BenchSourceDir() / "bridge_roundtrip_client.mjs").string();
    std::string n = std::to_string(count);
    std::vector<char*> argv{const_cast<char*>("node"), script.data(), const_cast<char*>(launch.c_str()),
                            n.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return {};
    }
    std::string text;
    char buf[4096];
    for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(r));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

void BM_RequestRoundTrip(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Session session(4, 8);
    WebRequestTable& table = GetWebRequestTable();
    RegisterSessionLaunchRequestHandlers(table);
    RegisterSessionViewRequestHandlers(table);
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "qv_bridge_bench_page";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "index.html") << "<!doctype html><title>bench</title>";

    for (auto _ : state) {
        boost::asio::io_context io;
        PageHost host(io, PageHostOptions{folder, 0},
                      [](const std::shared_ptr<WebView>& sender, std::string text) {
                          HandleMainShellWebMessageReceived(GetMainShellWebView().get(), sender.get(), text);
                      });
        std::string error;
        if (!host.Start(&error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        CommandDrain drain;
        std::string result;
        std::thread client([&] {
            result = RunClient(host.LaunchAddress(), count);
            io.stop();
        });
        io.run();
        client.join();
        host.Stop();
        nlohmann::json r = nlohmann::json::parse(result, nullptr, false);
        if (!r.is_object()) {
            state.SkipWithError(("client failed: " + result).c_str());
            break;
        }
        state.counters["ours_median_us"] = r["ours"]["median_us"].get<double>();
        state.counters["ours_p99_us"] = r["ours"]["p99_us"].get<double>();
        state.counters["ws_median_us"] = r["ws_peer"]["median_us"].get<double>();
        state.counters["ws_p99_us"] = r["ws_peer"]["p99_us"].get<double>();
        const nlohmann::json& paired = r["paired"];
        state.counters["rounds_ours_ahead"] = paired["ours_ahead"].get<double>();
        state.counters["median_round_gain_us"] = paired["median_gain_us"].get<double>();
        std::printf(
            "round trip over %d requests: ours median %.1f us p99 %.1f us; ws peer median %.1f us p99 %.1f "
            "us; ours ahead in %d of %d rounds, by %.1f us in the middle one\n",
            count, r["ours"]["median_us"].get<double>(), r["ours"]["p99_us"].get<double>(),
            r["ws_peer"]["median_us"].get<double>(), r["ws_peer"]["p99_us"].get<double>(),
            paired["ours_ahead"].get<int>(), paired["rounds"].get<int>(), paired["median_gain_us"].get<double>());
    }
    table.UnbindAll();
}
BENCHMARK(BM_RequestRoundTrip)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

class NullView : public WebView {
public:
    void PostWebMessageAsJson(std::string json_utf8) override { bytes += json_utf8.size(); }
    size_t bytes = 0;
};

// Fills the event ring with one run's worth of the busiest traffic: a state for every track, the
// layers of a cell per track, transport and scene news.
void PublishRunLoad(int tracks) {
    for (int i = 0; i < tracks; ++i) {
        TrackState s;
        s.trackId = 10 + i;
        s.name = "Track";
        s.outChannels = {0, 1};
        PublishTrackStateEvent(std::move(s));
    }
    for (int i = 0; i < 56; ++i) {
        SceneLayersChanged e;
        e.trackId = 10 + i % tracks;
        e.sceneIndex = i % 16;
        e.layers.resize(4);
        PublishSceneLayersChangedEvent(std::move(e));
    }
    for (int i = 0; i < 8; ++i) PublishTransportChangedEvent(TransportChanged{});
}

void BM_WorstPumpRun(benchmark::State& state) {
    Session session(64, 16);
    CommandDrain drain;
    NullView view;
    ResetEventPumpState();
    std::vector<int64_t> runs;
    for (auto _ : state) {
        PublishRunLoad(64);
        UiEvent structure;
        EmplaceStructureChangedEvent(structure, "bench");
        TryPushUiEvent(structure);
        // The load run, then runs until the debounced refresh has gone out.
        for (int k = 0; k < 3; ++k) {
            auto t0 = std::chrono::steady_clock::now();
            PumpMainShellSpaEvents(&view);
            runs.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                    .count());
            std::this_thread::sleep_for(std::chrono::milliseconds(9));
        }
    }
    std::sort(runs.begin(), runs.end());
    state.counters["worst_run_us"] = static_cast<double>(runs.back());
    state.counters["median_run_us"] = static_cast<double>(runs[runs.size() / 2]);
    state.counters["view_bytes"] = static_cast<double>(view.bytes);
    ResetSessionRefreshState();
}
BENCHMARK(BM_WorstPumpRun)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
