// The host-side objects a VST 3 plug-in is handed: the process-wide host context, memory streams for
// state transfer, the fixed event list and parameter changes of one block, the lock-free ring that
// carries parameter values to the next block, and the component handler. The block objects are
// filled and read on the core thread inside a block and allocate nothing after construction; the
// streams and the handler are used on the user-interface thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "foundation/bounded_mpmc_ring.h"
#include "plugins/vst3_abi.h"

class Vst3Plugin;

namespace vst3host {

class HostRunLoop;

// The host context every initialize call receives. Lives until the process ends.
vst3::IHostApplication* HostContext();

// The attribute list of a host message: typed values under C-string ids. Counted references; starts
// at 1. Made and read on the user-interface thread, where components and controllers talk.
class HostAttributeList final : public vst3::IAttributeList {
public:
    vst3::tresult queryInterface(const char* iid, void** obj) override;
    uint32_t addRef() override { return ++refs_; }
    uint32_t release() override;
    vst3::tresult setInt(const char* id, int64_t value) override;
    vst3::tresult getInt(const char* id, int64_t* value) override;
    vst3::tresult setFloat(const char* id, double value) override;
    vst3::tresult getFloat(const char* id, double* value) override;
    vst3::tresult setString(const char* id, const vst3::char16* text) override;
    vst3::tresult getString(const char* id, vst3::char16* text, uint32_t size_in_bytes) override;
    vst3::tresult setBinary(const char* id, const void* data, uint32_t size_in_bytes) override;
    vst3::tresult getBinary(const char* id, const void** data, uint32_t* size_in_bytes) override;

private:
    // A binary value is kept as bytes (std::string), a text as UTF-16.
    using Value = std::variant<int64_t, double, std::u16string, std::string>;
    template <typename T>
    const T* find_(const char* id) const;
    std::atomic<uint32_t> refs_{1};
    std::map<std::string, Value> values_;
};

// A message made through the host context: an id and an attribute list. Counted references; starts
// at 1.
class HostMessage final : public vst3::IMessage {
public:
    HostMessage();
    ~HostMessage();
    HostMessage(const HostMessage&) = delete;
    HostMessage& operator=(const HostMessage&) = delete;

    vst3::tresult queryInterface(const char* iid, void** obj) override;
    uint32_t addRef() override { return ++refs_; }
    uint32_t release() override;
    const char* getMessageID() override { return hasId_ ? id_.c_str() : nullptr; }
    void setMessageID(const char* id) override;
    vst3::IAttributeList* getAttributes() override { return attributes_; }

private:
    std::atomic<uint32_t> refs_{1};
    std::string id_;
    bool hasId_ = false;
    HostAttributeList* attributes_;
};

// A growing byte stream, or a stream over given bytes. Counted references; starts at 1.
class MemoryStream final : public vst3::IBStream {
public:
    MemoryStream() = default;
    MemoryStream(const char* data, size_t size) : bytes_(data, size) {}

    vst3::tresult queryInterface(const char* iid, void** obj) override;
    uint32_t addRef() override { return ++refs_; }
    uint32_t release() override;
    vst3::tresult read(void* buffer, int32_t bytes, int32_t* bytes_read) override;
    vst3::tresult write(void* buffer, int32_t bytes, int32_t* bytes_written) override;
    vst3::tresult seek(int64_t pos, int32_t mode, int64_t* result) override;
    vst3::tresult tell(int64_t* pos) override;

    const std::string& bytes() const { return bytes_; }

private:
    std::atomic<uint32_t> refs_{1};
    std::string bytes_;
    int64_t pos_ = 0;
};

// Room for a fixed number of events; an event added to a full list is refused.
class EventList final : public vst3::IEventList {
public:
    static constexpr int32_t kCapacity = 50;

    vst3::tresult queryInterface(const char* iid, void** obj) override;
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    int32_t getEventCount() override { return count_; }
    vst3::tresult getEvent(int32_t index, vst3::Event* e) override;
    vst3::tresult addEvent(vst3::Event* e) override;

    bool full() const { return count_ >= kCapacity; }
    void clear() { count_ = 0; }

private:
    vst3::Event events_[kCapacity] = {};
    int32_t count_ = 0;
};

class RtParamValueQueue final : public vst3::IParamValueQueue {
public:
    static constexpr int32_t kMaxPoints = 8;

    vst3::tresult queryInterface(const char* iid, void** obj) override;
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    vst3::ParamID getParameterId() override { return id_; }
    int32_t getPointCount() override { return count_; }
    vst3::tresult getPoint(int32_t index, int32_t* sample_offset, vst3::ParamValue* value) override;
    vst3::tresult addPoint(int32_t sample_offset, vst3::ParamValue value, int32_t* index) override;

    void reset(vst3::ParamID id) {
        id_ = id;
        count_ = 0;
    }

private:
    vst3::ParamID id_ = 0;
    int32_t count_ = 0;
    struct Point {
        int32_t offset;
        double value;
    } points_[kMaxPoints] = {};
};

class RtParameterChanges final : public vst3::IParameterChanges {
public:
    static constexpr int32_t kMaxQueues = 64;

    vst3::tresult queryInterface(const char* iid, void** obj) override;
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    int32_t getParameterCount() override { return count_; }
    vst3::IParamValueQueue* getParameterData(int32_t index) override;
    vst3::IParamValueQueue* addParameterData(const vst3::ParamID* id, int32_t* index) override;

    void clear() { count_ = 0; }

private:
    int32_t count_ = 0;
    RtParamValueQueue queues_[kMaxQueues];
};

// The latest value of each output parameter the processor reported, for the controller. One writer
// (the core thread, inside a block: no locks, no allocation) and one reader (the user-interface
// thread); a value written again before it was read replaces the older one, so a meter never lags
// behind a backlog. Parameters beyond the capacity are not followed.
class OutputParamValues {
public:
    static constexpr int32_t kCapacity = 64;

    void publish(vst3::ParamID id, double value) {
        const int32_t used = used_.load(std::memory_order_relaxed);
        for (int32_t i = 0; i < used; ++i) {
            if (slots_[i].id == id) {
                slots_[i].value.store(value, std::memory_order_relaxed);
                slots_[i].changed.store(true, std::memory_order_release);
                return;
            }
        }
        if (used >= kCapacity) return;
        slots_[used].id = id;
        slots_[used].value.store(value, std::memory_order_relaxed);
        slots_[used].changed.store(true, std::memory_order_relaxed);
        used_.store(used + 1, std::memory_order_release);
    }
    // Calls take(id, value) for every parameter written since the last call.
    template <typename Take>
    void takeChanged(Take take) {
        const int32_t used = used_.load(std::memory_order_acquire);
        for (int32_t i = 0; i < used; ++i) {
            if (slots_[i].changed.exchange(false, std::memory_order_acq_rel))
                take(slots_[i].id, slots_[i].value.load(std::memory_order_relaxed));
        }
    }

private:
    struct Slot {
        vst3::ParamID id = 0;
        std::atomic<double> value{0.0};
        std::atomic<bool> changed{false};
    };
    Slot slots_[kCapacity];
    std::atomic<int32_t> used_{0};
};

struct ParamChange {
    uint32_t id = 0;
    double value = 0.0;
};
// 256 (id, value) cells; a push into a full ring is dropped and counted.
using ParamChangeRing = BoundedMpmcRing<ParamChange>;
inline constexpr uint64_t kParamRingCapacity = 256;

// What a plug-in edit does beyond the plug-in: whether plug-in loads are pending on the core thread
// (edits then neither mark the song nor enter the history) and marking the song modified. The
// program installs them; either may be null.
struct Vst3EditSessionHooks {
    bool (*pluginLoadsPending)() = nullptr;
    void (*markSongModified)() = nullptr;
};
void SetVst3EditSessionHooks(const Vst3EditSessionHooks& hooks);
// The installed hooks, for every plug-in host (false / nothing when none is installed).
bool PluginLoadsPending();
void MarkSessionSongModified();

// Handed to the edit controller. Edits from the plug-in's own editor reach the processor through the
// owner's parameter ring at once; each finished gesture (beginEdit .. endEdit) that changed the value
// becomes one history entry through a kind 143 command. The gesture slots have no lock: a plug-in
// drives one gesture from one thread.
class ComponentHandler final : public vst3::IComponentHandler {
public:
    static constexpr int kEditSlots = 32;

    explicit ComponentHandler(Vst3Plugin* owner) : owner_(owner) {}

    vst3::tresult queryInterface(const char* iid, void** obj) override;
    uint32_t addRef() override { return ++refs_; }
    uint32_t release() override;
    vst3::tresult beginEdit(vst3::ParamID id) override;
    vst3::tresult performEdit(vst3::ParamID id, vst3::ParamValue value) override;
    vst3::tresult endEdit(vst3::ParamID id) override;
    vst3::tresult restartComponent(int32_t) override { return vst3::kResultOk; }

    // Teardown cuts the link; later calls from the plug-in succeed without effect.
    void clearOwner() { owner_.store(nullptr, std::memory_order_release); }

private:
    struct ParamEditSlot {
        uint32_t id = 0;
        double start = 0.0;
        double current = 0.0;
        bool active = false;
        bool changed = false;
    };
    ParamEditSlot* find_(vst3::ParamID id);

    ParamEditSlot slots_[kEditSlots];
    std::atomic<Vst3Plugin*> owner_;
    std::atomic<uint32_t> refs_{1};
};

// Handed to the editor view: the plug-in asks for a new editor size through it, and asks it for the
// run loop its editor's descriptors and timers run on.
class HostPlugFrame final : public vst3::IPlugFrame {
public:
    explicit HostPlugFrame(Vst3Plugin* owner);
    ~HostPlugFrame();
    HostPlugFrame(const HostPlugFrame&) = delete;
    HostPlugFrame& operator=(const HostPlugFrame&) = delete;

    vst3::tresult queryInterface(const char* iid, void** obj) override;
    uint32_t addRef() override { return ++refs_; }
    uint32_t release() override;
    vst3::tresult resizeView(vst3::IPlugView* view, vst3::ViewRect* new_size) override;

    void clearOwner() { owner_.store(nullptr, std::memory_order_release); }
    // Takes the view's handlers off the run loop and releases them; the view is gone.
    void closeRunLoop();

private:
    std::atomic<uint32_t> refs_{1};
    std::atomic<Vst3Plugin*> owner_;
    HostRunLoop* runLoop_;
};

}  // namespace vst3host
