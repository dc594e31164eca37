// A track's 32 plug-in slots: loading by path or built-in id, the editor show and hide requests, the
// slot path table the project stores, starting and stopping slot plug-ins with the track's transport
// (asked for on the core thread, also from block rendering, and run on the user-interface thread
// from a fixed request ring) and silencing instruments. Loads run on the core thread (and on the
// user-interface thread while a project loads) with the track's `ready` flag cleared; the path table
// is guarded by `plugin_slot_mutex`.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include "foundation/audio_config.h"
#include "foundation/bounded_mpmc_ring.h"
#include "foundation/logging.h"
#include "foundation/text_helpers.h"
#include "foundation/ui_runtime.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_folders.h"
#include "plugins/vst2_plugin.h"
#include "tracks/track.h"
#include "tracks/track_session.h"

namespace {

std::atomic<TrackPluginCreateHook> g_create_hook{nullptr};

constexpr const wchar_t* kBuiltInEffectIds[] = {
    L"native:filter", L"native:reverb",  L"native:delay",      L"native:eq",   L"native:phaser",
    L"native:chorus", L"native:flanger", L"native:compressor", L"native:gain",
};

}  // namespace

namespace {

std::string Utf8FromWide(const std::wstring& wide) {
    std::u16string u16;
    for (wchar_t w : wide) {
        const char32_t c = static_cast<char32_t>(w);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            u16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            u16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            u16.push_back(static_cast<char16_t>(c > 0xFFFF ? 0xFFFD : c));
        }
    }
    return ToUtf8(u16);
}

bool ValidSlot(int slot) { return slot >= 0 && slot < kTrackPluginSlots; }

// The slot's plug-in of a track in the runtime session, with the track found.
std::shared_ptr<IPlugin> FindSlotPlugin(int track_id, int slot, Track** track_out) {
    if (track_out != nullptr) *track_out = nullptr;
    if (track_id < 0 || slot < 0 || slot >= kTrackPluginSlots) return {};
    TrackSession* song = GetRuntimeTrackSession();
    if (song == nullptr) return {};
    Track* track = song->find_track(track_id);
    if (track == nullptr) return {};
    if (track_out != nullptr) *track_out = track;
    const PluginFactory* factory = track->plugin_slots[static_cast<size_t>(slot)];
    return factory != nullptr ? factory->getPlugin() : std::shared_ptr<IPlugin>();
}

// Restores `ready` however the loader leaves.
struct ReadyRestore {
    Track& track;
    ~ReadyRestore() { track.ready.store(true); }
};

// ---- Plug-in start and stop requests
//
// Starts and stops are asked for by the transport flag setters, which the bar handler inside block
// rendering reaches, so the asking side may not allocate, log or do I/O; a posted task (a function
// object wrapped twice and queued to the dispatcher) allocates several times and takes the
// dispatcher's lock. The asking side therefore writes a small record into a fixed ring and the
// user-interface thread runs, from each record and in order, exactly the work the task would have.
//
// Waking the user-interface thread: every wake-up of it from here (a post, a descriptor write)
// costs a system call and, through the dispatcher, a lock and allocations. Instead the
// user-interface thread polls the ring on a short self-renewing timer, as the event pump polls the
// event ring, and the asking side only pushes and reads one flag. The poll is started with an
// ordinary post when a plug-in is loaded (away from block rendering) and, as a safety net, by the
// first request that finds it not running, for instance after the runtime was published again.
// Each link of the poll holds a token; a link destroyed without having scheduled its successor (its
// timer dropped because the runtime was unpublished, the generation changed or the application is
// shutting down) clears the flag, so the next request starts the poll again.

struct SlotPluginRequest {
    enum class Op : uint8_t { kNone, kStart, kStop };
    Op op = Op::kNone;
    int32_t track_id = -1;
    int32_t slot = -1;
    // The runtime generation the request was made under; like a posted task, it is dropped when it
    // would run under another one.
    uint64_t generation = 0;
    // Stop only: the plug-in the stop was asked for. A weak reference rather than an address, since
    // only it tells that plug-in from a new one built at the same address; copying and moving it
    // allocate nothing.
    std::weak_ptr<IPlugin> plugin;
};

// A bar that stops a whole scene asks for one request per loaded slot of every track it stops.
BoundedMpmcRing<SlotPluginRequest> g_requests(kTrackSlotPluginRequestCapacity);
// The poll period: a start or stop waits at most this long for the user-interface thread.
constexpr int32_t kRequestPollMs = 5;
std::atomic<bool> g_poll_live{false};
// Requests posted the ordinary way because the ring was full, not yet run or dropped. While there
// are any, new requests follow them the same way, so none overtakes another.
std::atomic<uint64_t> g_fallbacks_outstanding{0};
std::atomic<uint64_t> g_fallbacks{0};

void RunStart_(int track_id, int slot) {
    if (!IsUiRuntimePublished()) return;
    const std::shared_ptr<IPlugin> plugin = GetTrackSlotPlugin(track_id, slot);
    if (!plugin) return;
    TrackSession* song = GetRuntimeTrackSession();
    double tempo = song != nullptr ? song->get_bpm() : 120.0;
    if (!std::isfinite(tempo) || tempo <= 0.0) tempo = 120.0;
    plugin->setTempo(tempo);
    plugin->startProcessing();
    plugin->startTransport();
}

void RunStop_(int track_id, int slot, const std::weak_ptr<IPlugin>& weak) {
    if (!IsUiRuntimePublished()) return;
    Track* track = nullptr;
    const std::shared_ptr<IPlugin> current = FindSlotPlugin(track_id, slot, &track);
    if (track == nullptr) return;
    const std::shared_ptr<IPlugin> asked = weak.lock();
    if (!asked || asked != current || !track->stopped) return;
    if (asked->isInstrument()) {
        // The hosts' own held-note release comes with the plug-in hosts; until then the standard
        // channel messages release what the instrument holds.
        for (int channel = 0; channel < 16; ++channel) {
            asked->sendMidiControlChange(channel, 123, 0, 0);
            asked->sendMidiControlChange(channel, 120, 0, 0);
        }
    }
    asked->stopTransport();
}

// One request on the user-interface thread. A plug-in that throws costs its own request only: the
// others in the ring still run, and the poll goes on.
void RunRequest_(const SlotPluginRequest& request) {
    if (request.generation != GetUiRuntimeGeneration()) return;
    try {
        if (request.op == SlotPluginRequest::Op::kStart) RunStart_(request.track_id, request.slot);
        if (request.op == SlotPluginRequest::Op::kStop)
            RunStop_(request.track_id, request.slot, request.plugin);
    } catch (const std::exception& e) {
        QV_LOG(1) << "[TRACK] Plug-in " << (request.op == SlotPluginRequest::Op::kStart ? "start" : "stop")
                  << " failed. trackId=" << request.track_id << " slot=" << request.slot
                  << " error=" << e.what() << std::endl;
    } catch (...) {
        QV_LOG(1) << "[TRACK] Plug-in " << (request.op == SlotPluginRequest::Op::kStart ? "start" : "stop")
                  << " failed. trackId=" << request.track_id << " slot=" << request.slot << std::endl;
    }
}

// User-interface thread. Runs what the ring holds now, at most one ring's worth, so that a producer
// that keeps pushing cannot hold the thread here.
void DrainRequests_() {
    SlotPluginRequest request;
    for (uint64_t n = 0; n < kTrackSlotPluginRequestCapacity && g_requests.try_pop(request); ++n) {
        RunRequest_(request);
        request.plugin.reset();
    }
}

struct PollToken {
    std::atomic<bool> handed_on{false};
    ~PollToken() {
        if (handed_on.load()) return;
        g_poll_live.store(false);
        // Pairs with the fence of Submit_: either the asking side sees the flag cleared and starts
        // the poll again, or the drain below (when this link ended by running) sees its request.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
};

struct PollLink {
    std::shared_ptr<PollToken> token = std::make_shared<PollToken>();
    void operator()() const {
        token->handed_on.store(true);
        ScheduleUiCall(kRequestPollMs, PollLink{});
        DrainRequests_();
    }
};

void StartPollIfIdle_() {
    if (g_poll_live.load() || g_poll_live.exchange(true)) return;
    PostToUi(PollLink{});
}

// Counts one posted request from its post until it has run or, dropped unrun, is destroyed.
class FallbackCount {
public:
    FallbackCount() { g_fallbacks_outstanding.fetch_add(1); }
    ~FallbackCount() { release(); }
    FallbackCount(const FallbackCount&) = delete;
    FallbackCount& operator=(const FallbackCount&) = delete;
    void release() {
        if (!released_.exchange(true)) g_fallbacks_outstanding.fetch_sub(1);
    }

private:
    std::atomic<bool> released_{false};
};

// Any thread but the user-interface thread. Allocates nothing while the poll runs and the ring has
// room; otherwise falls back to an ordinary post, so no start or stop is lost.
void Submit_(SlotPluginRequest& request) {
    if (g_fallbacks_outstanding.load() == 0 && g_requests.try_push(request)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        StartPollIfIdle_();
        return;
    }
    g_fallbacks.fetch_add(1, std::memory_order_relaxed);
    PostToUi([request = std::move(request), count = std::make_shared<FallbackCount>()] {
        // Every request still in the ring was asked for before this one.
        DrainRequests_();
        RunRequest_(request);
        count->release();
    });
}

}  // namespace

bool IsBuiltInEffectId(const std::wstring& id) {
    return std::any_of(std::begin(kBuiltInEffectIds), std::end(kBuiltInEffectIds),
                       [&](const wchar_t* known) { return id == known; });
}

void SetTrackPluginCreateHook(TrackPluginCreateHook hook) { g_create_hook.store(hook); }
TrackPluginCreateHook GetTrackPluginCreateHook() { return g_create_hook.load(); }

void Track::loadVSTPlugin(const char* path, int slot) {
    QV_LOG_AS(3, 3) << "Track::loadVSTPlugin USE THIS ONE" << std::endl;
    loadVSTPluginInternal(WideFromUtf8(path != nullptr ? path : ""), slot);
}

void Track::loadVSTPluginUtf8(const std::string& path, int slot) {
    loadVSTPluginInternal(WideFromUtf8(path), slot);
}

void Track::loadVSTPluginInternal(const std::wstring& path, int slot) {
    if (!ValidSlot(slot)) return;
    ready.store(false);
    ReadyRestore restore{*this};
    if (path.empty()) {
        QV_LOG_AS(3, 1) << "Error: ruta de plugin vacía." << std::endl;
        return;
    }
    const std::string utf8 = Utf8FromWide(path);
    std::string extension = std::filesystem::path(utf8).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    int type = 0;
    if (IsBuiltInEffectId(path)) {
        type = 2;
    } else if (extension == ".dll" || (extension == ".so" && IsVst2ModulePath(utf8))) {
        if (!Vst2SupportEnabled() || extension != ".so") {
            QV_LOG_AS(3, 3) << "Track::loadVSTPluginInternal abort: VST2 disabled by build flag. Path="
                            << utf8 << std::endl;
            return;
        }
        QV_LOG_AS(3, 3) << "Archivo es VST2 (.so): " << utf8 << std::endl;
        type = 0;
    } else if (extension != ".vst3") {
        QV_LOG_AS(3, 1) << "Error: extensión no soportada: " << extension << std::endl;
        return;
    } else {
        QV_LOG_AS(3, 3) << "Archivo es VST3 (.vst3): " << utf8 << std::endl;
        type = 1;
    }
    PluginFactory*& factory = plugin_slots[static_cast<size_t>(slot)];
    if (factory == nullptr) {
        factory = new PluginFactory();
        factory->setOwnerTrack(nullptr, id);
        factory->setOwnerSlot(slot);
    }
    int rate = 44100;
    int block = 64;
    if (audio_config != nullptr) {
        const double r = audio_config->getSampleRate();
        if (r > 0.0 && std::isfinite(r)) rate = static_cast<int>(r);
        if (audio_config->getFramesPerBuffer() > 0) block = audio_config->getFramesPerBuffer();
    }
    // The holder builds the plug-in on the user-interface thread; a test may install its own builder.
    if (const TrackPluginCreateHook hook = g_create_hook.load()) {
        hook(*factory, type, path, rate, block, slot);
    } else {
        factory->createPlugin(static_cast<PluginType>(type), path, rate, block, slot);
    }
    // The slot's starts and stops will come from block rendering, which must find the poll running.
    StartPollIfIdle_();
    QV_LOG_AS(3, 3) << "[TRACK] Plugin load requested (async). trackId=" << id << " slot=" << slot
                    << " path=" << utf8 << std::endl;
}

void Track::showPluginWindow(int slot) {
    QV_LOG_AS(3, 1) << "Track::showPluginWindow START slot=" << slot << std::endl;
    if (!ValidSlot(slot)) {
        QV_LOG_AS(3, 1) << "Track::showPluginWindow ERROR: slot fuera de rango" << std::endl;
        return;
    }
    PluginFactory* factory = plugin_slots[static_cast<size_t>(slot)];
    if (factory == nullptr) {
        QV_LOG_AS(3, 1) << "Track::showPluginWindow ERROR: pluginFactory nulo" << std::endl;
        return;
    }
    std::shared_ptr<IPlugin> plugin = factory->getPlugin();
    if (!plugin) {
        QV_LOG_AS(3, 1) << "Track::showPluginWindow ERROR: no hay plugin cargado" << std::endl;
        return;
    }
    // The editor manager opens it on the user-interface thread, in the slot's own window.
    factory->Show();
}

void Track::hidePluginWindow(int slot) {
    QV_LOG_AS(3, 1) << "Track::hidePluginWindow START slot=" << slot << "\n" << std::flush;
    if (!ValidSlot(slot)) {
        QV_LOG_AS(3, 1) << "Track::hidePluginWindow: slot fuera de rango\n" << std::flush;
        return;
    }
    PluginFactory* factory = plugin_slots[static_cast<size_t>(slot)];
    if (factory == nullptr) {
        QV_LOG_AS(3, 1) << "Track::hidePluginWindow: slot null\n" << std::flush;
        return;
    }
    std::shared_ptr<IPlugin> plugin = factory->getPlugin();
    if (!plugin) {
        QV_LOG_AS(3, 1) << "Track::hidePluginWindow: slot sin plugin\n" << std::flush;
        return;
    }
    factory->Hide();
}

void Track::set_plugin_slot_path(int slot, const std::string& path) {
    if (!ValidSlot(slot)) return;
    std::lock_guard<std::mutex> lock(plugin_slot_mutex);
    plugin_slot_path_set[static_cast<size_t>(slot)] = true;
    plugin_slot_path[static_cast<size_t>(slot)] = path;
}

void Track::clear_plugin_slot_path(int slot) {
    if (!ValidSlot(slot)) return;
    std::lock_guard<std::mutex> lock(plugin_slot_mutex);
    plugin_slot_path_set[static_cast<size_t>(slot)] = false;
    plugin_slot_path[static_cast<size_t>(slot)].clear();
}

bool Track::get_plugin_slot_path(int slot, std::string* out) const {
    if (!ValidSlot(slot)) return false;
    std::lock_guard<std::mutex> lock(plugin_slot_mutex);
    const bool set = plugin_slot_path_set[static_cast<size_t>(slot)];
    if (out != nullptr) *out = set ? plugin_slot_path[static_cast<size_t>(slot)] : std::string();
    return set;
}

void Track::silence_instrument_plugins() {
    for (PluginFactory* factory : plugin_slots) {
        if (factory == nullptr) continue;
        const std::shared_ptr<IPlugin> plugin = factory->getPlugin();
        if (!plugin || !plugin->isInstrument()) continue;
        for (size_t k = 0; k < held_notes.size(); ++k) {
            for (int n = 0; n < held_notes[k]; ++n)
                plugin->sendMidiNote(static_cast<int>(k / 128), static_cast<int>(k % 128), false, 0.0f, 0);
        }
        if (plugin->getType() == PluginType::VST2) {
            // The VST 2 host also releases the notes it remembers and delivers at once, so the
            // silence does not wait for the next block the bypass will skip.
            static_cast<Vst2Plugin*>(plugin.get())->sendAllNotesOff();
            continue;
        }
        for (int channel = 0; channel < 16; ++channel) {
            plugin->sendMidiControlChange(channel, 123, 0, 0);
            plugin->sendMidiControlChange(channel, 120, 0, 0);
        }
    }
    held_notes.fill(0);
    held_note_count = 0;
    instrument_hold_blocks = 0;
    plugin_tail_blocks = 0;
    plugin_tail_request.store(0, std::memory_order_release);
    midi_thru_notes.fill(0);
    midi_thru_count = 0;
    all_notes_off_pending = false;
    input_note_count.store(0, std::memory_order_release);
    input_hold_blocks.store(0, std::memory_order_release);
}

std::shared_ptr<IPlugin> GetTrackSlotPlugin(int track_id, int slot) {
    return FindSlotPlugin(track_id, slot, nullptr);
}

void StartTrackSlotPlugin(int track_id, int slot) {
    if (track_id < 0 || slot < 0 || !IsUiRuntimePublished()) return;
    if (IsUiThread()) {
        // Whatever the ring still holds was asked for earlier.
        DrainRequests_();
        RunStart_(track_id, slot);
        return;
    }
    SlotPluginRequest request;
    request.op = SlotPluginRequest::Op::kStart;
    request.track_id = track_id;
    request.slot = slot;
    request.generation = GetUiRuntimeGeneration();
    Submit_(request);
}

void StopTrackSlotPlugin(int track_id, int slot) {
    if (track_id < 0 || slot < 0) return;
    const std::shared_ptr<IPlugin> now = GetTrackSlotPlugin(track_id, slot);
    if (!now || !IsUiRuntimePublished()) return;
    if (IsUiThread()) {
        DrainRequests_();
        RunStop_(track_id, slot, now);
        return;
    }
    SlotPluginRequest request;
    request.op = SlotPluginRequest::Op::kStop;
    request.track_id = track_id;
    request.slot = slot;
    request.generation = GetUiRuntimeGeneration();
    request.plugin = now;
    Submit_(request);
}

uint64_t PendingTrackSlotPluginRequests() { return g_requests.size_approx(); }

uint64_t TrackSlotPluginRequestFallbacks() { return g_fallbacks.load(std::memory_order_relaxed); }
