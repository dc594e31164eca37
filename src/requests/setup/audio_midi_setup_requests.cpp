// The audio and MIDI setup requests. User-interface thread.
#include "requests/setup/audio_midi_setup_requests.h"

#include <functional>
#include <memory>

#include "audio/audio_server.h"
#include "foundation/audio_midi_settings.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "persistence/settings/audio_midi_settings_file.h"
#include "requests/clips/session_view_requests.h"
#include "web_bridge/audio_setup_documents.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// Answers the page's audio and MIDI setup requests, either with a JSON document built from the
// audio server or by queueing device commands. State requests may first wait in a poll chain until
// plug-in restores have gone quiet. Each poll carries its whole state (generation, name, answer,
// remaining budget, quiet count) in the scheduled closure, so waiting requests share nothing. A
// settings push is parsed and checked in full before its first command is queued; the name
// selections then go out in a fixed order with the apply command last. A push that fails midway is
// acknowledged with the count already queued.
void FinalizeDeferredSimpleWebViewRequest(uint64_t generation, std::string name,
                                          std::function<void(WebView*)> answer, int32_t remaining,
                                          int32_t quiet) {
    // Checked again at each poll because the page can be replaced during the wait; an outdated
    // generation ends the chain without an answer.
    if (!IsWebViewGenerationCurrent(generation)) return;
    std::shared_ptr<WebView> view = GetMainShellWebView();
    if (view == nullptr) return;
    const bool pending = GetPendingPluginRestoreCount() > 0;
    // An answer needs two idle polls behind it and a third idle one now: quiet 0 reschedules with
    // 1, 1 reschedules with 2, and 2 falls through to the answer. With `remaining` at 0 the wait
    // ends whatever the state is.
    if (remaining > 0 && (pending || quiet < 2)) {
        // The closure is mutable so that it can move its name and answer on to the next poll. It
        // relies on being run once, since the moved captures are not refilled.
        ScheduleUiCall(kDeferredPollMs, [generation, name = std::move(name), answer = std::move(answer),
                                         remaining, quiet, pending]() mutable {
            // A pending restore puts the quiet count back to 0, so a restore that begins after two
            // idle polls starts the count again. The budget falls by one either way, which bounds
            // the whole wait.
            FinalizeDeferredSimpleWebViewRequest(generation, std::move(name), std::move(answer),
                                                 remaining - 1, pending ? 0 : quiet + 1);
        });
        return;
    }
    // Reached with a restore still pending only when the budget is used up. The page is answered
    // all the same, and the log tells that the state may still change.
    if (pending) {
        QV_LOG(1) << "[DIAG] WebRequestTimeout request=" << name << " reason=plugin_restore_quiescent_timeout"
                  << std::endl;
    }
    // The local shared pointer keeps the view alive for this call. It is the shell's present view,
    // not a pointer kept from the request.
    answer(view.get());
}

// The ack of a "setAudioMidiState" whose push failed: what was queued before stays queued.
void SendSetAudioMidiStateReply(WebView* view, const std::string& failed_step, int32_t queued) {
    // If the host and input commands were queued and the output one was not, this reports
    // failedStep "SelectOutputDevice", a count of 2 and partialEnqueuePossible true. With a count
    // of 0 the page knows that nothing of its push is under way.
    json reply{{"ok", false},
               {"error", "queueUnavailableOrFull"},
               {"failedStep", failed_step.empty() ? "unknown" : failed_step},
               {"queuedCommandCount", queued},
               {"partialEnqueuePossible", queued > 0}};
    AttachUiBusStats(reply);
    SendAckToWebView(view, "setAudioMidiState", std::move(reply));
}

}  // namespace

bool DeferSimpleWebViewRequestUntilPluginRestoreQuiescent(WebView* view, const std::string& name,
                                                          std::function<void(WebView*)> answer) {
    if (view == nullptr || GetPendingPluginRestoreCount() <= 0) return false;
    QV_LOG(2) << "[DIAG] WebRequestDeferred request=" << name << " reason=plugin_restore_quiescent"
              << std::endl;
    // The generation is taken while the asking page is still loaded. Taken at the first poll
    // instead, it would belong to whatever page is there by then, and the replacement would go
    // unnoticed.
    const uint64_t generation = GetMainShellWebViewGeneration();
    ScheduleUiCall(kDeferredPollMs, [generation, name, answer = std::move(answer)]() mutable {
        // The chain starts with the full budget and no quiet polls credited, so even a restore
        // that ends at once still has to pass the quiet count.
        FinalizeDeferredSimpleWebViewRequest(generation, name, std::move(answer), kDeferredPollBudget, 0);
    });
    return true;
}

// `present` is set to true but never back to false, and a missing key leaves the list alone. This
// lets a caller read several objects into the same pair, where a later object that has the key
// replaces the earlier list.
void ReadJsonIntArrayField(const json& object, const char* key, bool& present, std::vector<int32_t>& list) {
    if (!object.is_object() || !object.contains(key)) return;
    present = true;
    // Cleared before the type check, so a key holding null or a string leaves an empty list with
    // `present` set, and no values from an earlier object remain.
    list.clear();
    if (object[key].is_array()) PreferencesIntListReader(object, key, list);
}

// The posted document is itself the answer; an ack named "getAudioConfig" goes out only when
// something here throws.
void ExecuteGetAudioConfigRequest(WebView* view) {
    try {
        json message = BuildAudioConfigJson(AudioServer::instance());
        // The same message also reports device changes unasked; the id tells the page which is its answer.
        if (const std::string id = GetCurrentHostBridgeRequestId(); !id.empty())
            message["_hostBridgeRequestId"] = id;
        // Passed without a move because the log line below still reads the channel counts from the
        // message.
        PostJsonToWebView(view, message);
        const std::string line =
            "[WV2] audioConfig (reply): maxInputChannels=" +
            std::to_string(message["maxInputChannels"].get<int64_t>()) +
            " maxOutputChannels=" + std::to_string(message["maxOutputChannels"].get<int64_t>());
        WriteDebuggerOutput(line);
        QV_LOG(3) << line << std::endl;
    } catch (...) {
        WriteDebuggerOutput("[WV2] ERROR al enviar audioConfig (reply)");
        SendAckToWebView(view, "getAudioConfig", json{{"ok", false}, {"error", "requestFailed"}});
    }
}

void ExecuteGetAudioMidiStateRequest(WebView* view) {
    // Captures nothing and builds the document when it runs, so a deferred answer shows the
    // devices as they are after the wait, not as they were when the page asked.
    auto answer = [](WebView* target) {
        json document;
        PostJsonToWebView(target, BuildAudioMidiStateJson(document, *AudioServer::instance()));
    };
    try {
        // The lambda is copied into the function object here, so it is still usable for the direct
        // answer when this returns false.
        if (DeferSimpleWebViewRequestUntilPluginRestoreQuiescent(view, "getAudioMidiState", answer)) return;
        answer(view);
    } catch (...) {
        WriteDebuggerOutput("[WV2] ERROR en getAudioMidiState");
    }
}

void ExecuteSetAudioConfigRequest(WebView* view, const json& request) {
    try {
        // The two values are read for the log line only. A field of the wrong type throws, and the
        // refusal after the catch is sent just the same.
        const double rate = request.is_object() ? request.value("sampleRate", 0.0) : 0.0;
        const int64_t frames = request.is_object() ? request.value("framesPerBuffer", int64_t{0}) : 0;
        QV_LOG(2) << "[DIAG] LegacyWebRequestIgnored request=setAudioConfig sr=" << rate << " fpb=" << frames
                  << " replacement=setAudioMidiState" << std::endl;
    } catch (...) {
        // Nothing is changed either way; the answer below is the same.
        WriteDebuggerOutput("[WV2] ERROR en setAudioConfig (legacy)");
    }
    SendAckToWebView(view, "setAudioConfig",
                     json{{"ok", false}, {"reason", "LEGACY_IGNORED_USE_setAudioMidiState"}});
}

// Parsing throws on a wrong type and the checks return early, both before the first push, so a
// malformed request queues nothing. From the first push on, a failure can leave earlier commands
// queued.
void ExecuteSetAudioMidiStateRequest(WebView* view, const json& request) {
    try {
        QV_LOG(3) << "[WV2] setAudioMidiState RAW: " << request.dump() << std::endl;
        if (!request.is_object()) throw std::invalid_argument("setAudioMidiState: not an object");
        // A missing name becomes an empty string, which the step loop takes as no change to that
        // device.
        const std::string host = request.value("host", std::string());
        const std::string input = request.value("inputDevice", std::string());
        const std::string output = request.value("outputDevice", std::string());
        const std::string midi_in = request.value("midiInput", std::string());
        const std::string midi_out = request.value("midiOutput", std::string());
        const auto nested = request.find("audioConfig");
        // A nested "audioConfig" object takes the place of the top level for the rate and block
        // size: when it is there but lacks one of them, the top-level value is not looked at. The
        // pair lists below are read from both places.
        const json& source = nested != request.end() && nested->is_object() ? *nested : request;
        ui_cmd::ApplyAudioConfigPayload apply;
        // The default of -1 for a missing value passes the range checks below, which look only at
        // values above zero.
        apply.sampleRate = source.value("sampleRate", -1.0);
        apply.framesPerBuffer = source.value("framesPerBuffer", int32_t{-1});
        ui_cmd::AudioMidiStateChange& pairs = apply.pairs;
        // The request comes second, so its own list wins: nested [0, 1] with top-level [2] gives
        // [2], while nested [0, 1] without a top-level key stays [0, 1]. Without a nested object
        // both pointers name the request, and the second pass repeats the first.
        for (const json* object : {&source, &request}) {
            ReadJsonIntArrayField(*object, "enabledInputMonoPairs", pairs.inputMono,
                                  pairs.enabledInputMonoPairs);
            ReadJsonIntArrayField(*object, "enabledInputStereoPairs", pairs.inputStereo,
                                  pairs.enabledInputStereoPairs);
            ReadJsonIntArrayField(*object, "enabledOutputMonoPairs", pairs.outputMono,
                                  pairs.enabledOutputMonoPairs);
            ReadJsonIntArrayField(*object, "enabledOutputStereoPairs", pairs.outputStereo,
                                  pairs.enabledOutputStereoPairs);
        }
        // Only empty lists, or none at all, change nothing.
        if (pairs.enabledInputMonoPairs.empty() && pairs.enabledInputStereoPairs.empty() &&
            pairs.enabledOutputMonoPairs.empty() && pairs.enabledOutputStereoPairs.empty()) {
            // The reset also clears the presence flags. If one list has entries this is skipped,
            // and an empty list beside it keeps its flag: input mono [0] with output stereo []
            // sends both as present.
            pairs = ui_cmd::AudioMidiStateChange{};
        }
        // A rate or block size the engine cannot run would be dropped by the apply without a word, and
        // this answer would have said ok: refused before anything is queued. Zero and below keep the
        // running value, as designed.
        if (apply.sampleRate > 0.0 && BoundedAudioSampleRate(apply.sampleRate) != apply.sampleRate) {
            // A rate is refused when bounding it would alter it, and the reply returns the rate as
            // it was read so that the page can show which value failed.
            SendAckToWebView(view, "setAudioMidiState",
                             json{{"ok", false},
                                  {"error", "invalidSampleRate"},
                                  {"sampleRate", apply.sampleRate},
                                  {"queuedCommandCount", 0}});
            return;
        }
        // The same test for the block size; a missing one is -1 and passes. The reply adds the
        // lowest and highest size allowed, so the page can offer a valid one.
        if (apply.framesPerBuffer > 0 &&
            BoundedAudioFramesPerBuffer(apply.framesPerBuffer) != apply.framesPerBuffer) {
            SendAckToWebView(view, "setAudioMidiState",
                             json{{"ok", false},
                                  {"error", "invalidFramesPerBuffer"},
                                  {"framesPerBuffer", apply.framesPerBuffer},
                                  {"minFramesPerBuffer", kMinAudioFramesPerBuffer},
                                  {"maxFramesPerBuffer", kMaxAudioFramesPerBuffer},
                                  {"queuedCommandCount", 0}});
            return;
        }
        QV_LOG(3) << "[WV2] setAudioMidiState host=" << host << " input=" << input << " output=" << output
                  << " midiIn=" << midi_in << " midiOut=" << midi_out << " sr=" << apply.sampleRate
                  << " fpb=" << apply.framesPerBuffer << std::endl;

        int32_t queued = 0;
        // One optional selection. `kind` is the index of the command's alternative in UiCommand,
        // and `value` points at one of the strings above, which outlive the loop.
        struct Step {
            int kind;
            const char* name;
            const std::string* value;
        };
        // The order of this array is the order in the queue: the host API before the devices, and
        // all of them before the apply command.
        const Step steps[] = {{25, "SelectHostApi", &host},
                              {26, "SelectInputDevice", &input},
                              {27, "SelectOutputDevice", &output},
                              {28, "SelectMidiInputDevice", &midi_in},
                              {29, "SelectMidiOutputDevice", &midi_out}};
        for (const Step& step : steps) {
            if (step.value->empty()) continue;
            UiCommand cmd;
            ui_cmd::AudioSetupNamePayload payload{*step.value};
            // The alternative index of emplace must be a compile-time constant, so the kind is
            // spelled out case by case. The default stands for 29; a new step needs a case of its
            // own.
            switch (step.kind) {
                case 25:
                    cmd.emplace<25>(std::move(payload));
                    break;
                case 26:
                    cmd.emplace<26>(std::move(payload));
                    break;
                case 27:
                    cmd.emplace<27>(std::move(payload));
                    break;
                case 28:
                    cmd.emplace<28>(std::move(payload));
                    break;
                default:
                    cmd.emplace<29>(std::move(payload));
                    break;
            }
            // The first failed push ends the request: later steps and the apply are not tried, and
            // commands already queued are not withdrawn.
            if (!TryPushUiCommand(cmd)) {
                SendSetAudioMidiStateReply(view, step.name, queued);
                return;
            }
            ++queued;
        }
        UiCommand cmd;
        // Queued even when no name was given, so an accepted request holds at least this one
        // command. `apply` is moved from here and must not be read afterwards.
        cmd.emplace<30>(std::move(apply));
        if (!TryPushUiCommand(cmd)) {
            SendSetAudioMidiStateReply(view, "ApplyAudioConfig", queued);
            return;
        }
        ++queued;
        // Here ok means queued, not carried out. A request naming only a host and an output
        // reports 3: two selections and the apply.
        SendAckToWebView(view, "setAudioMidiState", json{{"ok", true}, {"queuedCommandCount", queued}});
    } catch (...) {
        WriteDebuggerOutput("[WV2] ERROR en setAudioMidiState");
        SendAckToWebView(view, "setAudioMidiState", json{{"ok", false}});
    }
}

// The acks above repeat these names as literals, so a renamed request needs its ack renamed with
// it.
void RegisterAudioMidiSetupRequestHandlers(WebRequestTable& table) {
    table.BindHandler("getAudioConfig", [](const WebRequest& r) { ExecuteGetAudioConfigRequest(r.sender); });
    table.BindHandler("getAudioMidiState",
                      [](const WebRequest& r) { ExecuteGetAudioMidiStateRequest(r.sender); });
    table.BindHandler("setAudioConfig",
                      [](const WebRequest& r) { ExecuteSetAudioConfigRequest(r.sender, r.message); });
    table.BindHandler("setAudioMidiState",
                      [](const WebRequest& r) { ExecuteSetAudioMidiStateRequest(r.sender, r.message); });
}
