// The host objects handed to VST 3 plug-ins. The event list, parameter changes and ring are used on
// the core thread inside a block (no locks, no allocation); streams and the handler on the
// user-interface thread.
#include "plugins/vst3_host_objects.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "plugins/plugin_factory.h"
#include "plugins/vst3_plugin.h"
#include "plugins/vst3_run_loop.h"

namespace vst3host {

namespace {

// One object for the whole process: plug-ins may keep the context past any one instance.
class HostApplication final : public vst3::IHostApplication {
public:
    // Hands out the object without counting, since addRef and release do nothing here. The one
    // context is never deleted, so a plug-in may release it too often or not at all.
    vst3::tresult queryInterface(const char* iid, void** obj) override {
        if (vst3::SameId(iid, vst3::kHostApplicationIid.data()) || vst3::SameId(iid, vst3::kFUnknownIid.data())) {
            *obj = this;
            return vst3::kResultOk;
        }
        *obj = nullptr;
        return vst3::kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    vst3::tresult getName(vst3::char16* name) override {
        static constexpr char16_t kName[] = u"Quillvar";
        // sizeof covers the terminator as well: eight characters and a zero make 18 bytes, and the
        // caller's buffer must have room for them.
        std::memcpy(name, kName, sizeof(kName));
        return vst3::kResultOk;
    }
    // Messages and attribute lists are what a component and its controller talk through; plug-ins
    // whose editor and processor share nothing else depend on them.
    vst3::tresult createInstance(char* cid, char* iid, void** obj) override {
        if (obj == nullptr) return vst3::kInvalidArgument;
        *obj = nullptr;
        if (vst3::SameId(cid, vst3::kMessageIid.data())) {
            // The new object starts with one reference, and a successful queryInterface adds the
            // plug-in's own. The release below drops the first, so the plug-in ends up as sole
            // owner. If iid is not supported, the same release brings the count to zero and
            // deletes the object, leaving *obj null.
            HostMessage* message = new HostMessage();
            const vst3::tresult r = message->queryInterface(iid, obj);
            message->release();
            return r;
        }
        if (vst3::SameId(cid, vst3::kAttributeListIid.data())) {
            HostAttributeList* list = new HostAttributeList();
            const vst3::tresult r = list->queryInterface(iid, obj);
            list->release();
            return r;
        }
        return vst3::kResultFalse;
    }
};

// Shared answer for interface queries: the object's own id and FUnknown both yield self with one
// more reference, which the caller has to release. Any other id clears *obj, so a stale pointer is
// never left behind.
template <typename Self>
vst3::tresult AnswerSelf(Self* self, const char* iid, const vst3::Iid& own, void** obj) {
    if (vst3::SameId(iid, own.data()) || vst3::SameId(iid, vst3::kFUnknownIid.data())) {
        self->addRef();
        *obj = self;
        return vst3::kResultOk;
    }
    *obj = nullptr;
    return vst3::kNoInterface;
}

}  // namespace

vst3::IHostApplication* HostContext() {
    // Allocated once on first use and never deleted, so static destruction at exit cannot pull the
    // context from under a plug-in that still holds it.
    static HostApplication* context = new HostApplication();
    return context;
}

vst3::tresult HostAttributeList::queryInterface(const char* iid, void** obj) {
    if (obj == nullptr) return vst3::kInvalidArgument;
    return AnswerSelf(this, iid, vst3::kAttributeListIid, obj);
}

uint32_t HostAttributeList::release() {
    // The count is copied to a local because refs_ is gone once the object has deleted itself.
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
}

// Gives null both for an unknown id and for a value stored under another type. Nothing is
// converted: an id written with setFloat reads as missing through getInt. The pointer leads into
// the map and holds until that id is set again or the list goes away.
template <typename T>
const T* HostAttributeList::find_(const char* id) const {
    if (id == nullptr) return nullptr;
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
}

vst3::tresult HostAttributeList::setInt(const char* id, int64_t value) {
    if (id == nullptr) return vst3::kInvalidArgument;
    // Setting an id again replaces the old value, even one of a different type.
    values_[id] = value;
    return vst3::kResultOk;
}

vst3::tresult HostAttributeList::getInt(const char* id, int64_t* value) {
    const int64_t* found = find_<int64_t>(id);
    if (found == nullptr || value == nullptr) return vst3::kResultFalse;
    *value = *found;
    return vst3::kResultOk;
}

vst3::tresult HostAttributeList::setFloat(const char* id, double value) {
    if (id == nullptr) return vst3::kInvalidArgument;
    values_[id] = value;
    return vst3::kResultOk;
}

vst3::tresult HostAttributeList::getFloat(const char* id, double* value) {
    const double* found = find_<double>(id);
    if (found == nullptr || value == nullptr) return vst3::kResultFalse;
    *value = *found;
    return vst3::kResultOk;
}

vst3::tresult HostAttributeList::setString(const char* id, const vst3::char16* text) {
    if (id == nullptr || text == nullptr) return vst3::kInvalidArgument;
    // Copies up to the terminating zero, so the caller's buffer need not outlive the call.
    values_[id] = std::u16string(text);
    return vst3::kResultOk;
}

vst3::tresult HostAttributeList::getString(const char* id, vst3::char16* text, uint32_t size_in_bytes) {
    const std::u16string* found = find_<std::u16string>(id);
    // Less than one character of room could not even take the terminator, so it is refused before
    // the subtraction below, which would otherwise wrap around.
    if (found == nullptr || text == nullptr || size_in_bytes < sizeof(vst3::char16))
        return vst3::kResultFalse;
    // Cut to the caller's room, always terminated.
    const size_t room = size_in_bytes / sizeof(vst3::char16) - 1;
    // With 8 bytes the room is 8 / 2 - 1 = 3 characters, so "Hello" comes back as "Hel" plus the
    // terminator. The cut is not reported; the result is still kResultOk.
    const size_t n = std::min(room, found->size());
    std::memcpy(text, found->data(), n * sizeof(vst3::char16));
    text[n] = 0;
    return vst3::kResultOk;
}

vst3::tresult HostAttributeList::setBinary(const char* id, const void* data, uint32_t size_in_bytes) {
    if (id == nullptr || (data == nullptr && size_in_bytes > 0)) return vst3::kInvalidArgument;
    // The explicit length keeps zero bytes inside the data, which a plain C-string conversion
    // would stop at.
    values_[id] = std::string(static_cast<const char*>(data), size_in_bytes);
    return vst3::kResultOk;
}

// Lends a pointer into the stored bytes instead of copying them. The list keeps ownership, and the
// pointer is good only until the id is set again or the list is destroyed.
vst3::tresult HostAttributeList::getBinary(const char* id, const void** data, uint32_t* size_in_bytes) {
    const std::string* found = find_<std::string>(id);
    if (found == nullptr || data == nullptr || size_in_bytes == nullptr) return vst3::kResultFalse;
    *data = found->data();
    *size_in_bytes = static_cast<uint32_t>(found->size());
    return vst3::kResultOk;
}

HostMessage::HostMessage() : attributes_(new HostAttributeList()) {}

// Drops only the message's own reference. A plug-in that took one on the attribute list can go on
// using the list after the message is gone.
HostMessage::~HostMessage() { attributes_->release(); }

vst3::tresult HostMessage::queryInterface(const char* iid, void** obj) {
    if (obj == nullptr) return vst3::kInvalidArgument;
    return AnswerSelf(this, iid, vst3::kMessageIid, obj);
}

uint32_t HostMessage::release() {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
}

// Keeps "no id" apart from an empty id: after null, getMessageID returns null, while after "" it
// returns an empty string.
void HostMessage::setMessageID(const char* id) {
    hasId_ = id != nullptr;
    id_ = id != nullptr ? id : "";
}

vst3::tresult MemoryStream::queryInterface(const char* iid, void** obj) {
    return AnswerSelf(this, iid, vst3::kBStreamIid, obj);
}

uint32_t MemoryStream::release() {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
}

vst3::tresult MemoryStream::read(void* buffer, int32_t bytes, int32_t* bytes_read) {
    if (bytes < 0 || (buffer == nullptr && bytes > 0)) return vst3::kInvalidArgument;
    // A seek may leave the position beyond the end, which would make this difference negative; it
    // then counts as nothing to read.
    const int64_t available = std::max<int64_t>(0, static_cast<int64_t>(bytes_.size()) - pos_);
    // A short read is not an error. With 10 bytes stored and the position at 8, a request for 4
    // copies 2, moves to 10 and returns kResultOk, so callers must look at bytes_read to notice
    // the end.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(bytes, available));
    if (n > 0) std::memcpy(buffer, bytes_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    if (bytes_read != nullptr) *bytes_read = n;
    return vst3::kResultOk;
}

vst3::tresult MemoryStream::write(void* buffer, int32_t bytes, int32_t* bytes_written) {
    if (bytes < 0 || (buffer == nullptr && bytes > 0)) return vst3::kInvalidArgument;
    const size_t end = static_cast<size_t>(pos_) + static_cast<size_t>(bytes);
    // Grows only when the write passes the present end; bytes beyond a shorter overwrite stay. If
    // the position was past the end, resize fills the gap with zeros: 4 bytes stored, position 6
    // and a write of 2 give 8 bytes, with 4 and 5 zero.
    if (end > bytes_.size()) bytes_.resize(end);
    if (bytes > 0) std::memcpy(bytes_.data() + pos_, buffer, static_cast<size_t>(bytes));
    pos_ = static_cast<int64_t>(end);
    if (bytes_written != nullptr) *bytes_written = bytes;
    return vst3::kResultOk;
}

vst3::tresult MemoryStream::seek(int64_t pos, int32_t mode, int64_t* result) {
    int64_t base = 0;
    if (mode == kIBSeekCur) {
        base = pos_;
    } else if (mode == kIBSeekEnd) {
        base = static_cast<int64_t>(bytes_.size());
    } else if (mode != kIBSeekSet) {
        return vst3::kInvalidArgument;
    }
    // The offset is signed and relative to the chosen base: -4 from the end of a 10-byte stream
    // gives 6. A target before the start is refused and the position stays as it was, while one
    // past the end is accepted.
    const int64_t next = base + pos;
    if (next < 0) return vst3::kInvalidArgument;
    pos_ = next;
    if (result != nullptr) *result = pos_;
    return vst3::kResultOk;
}

vst3::tresult MemoryStream::tell(int64_t* pos) {
    if (pos == nullptr) return vst3::kInvalidArgument;
    *pos = pos_;
    return vst3::kResultOk;
}

vst3::tresult EventList::queryInterface(const char* iid, void** obj) {
    return AnswerSelf(this, iid, vst3::kEventListIid, obj);
}

vst3::tresult EventList::getEvent(int32_t index, vst3::Event* e) {
    if (e == nullptr || index < 0 || index >= count_) return vst3::kInvalidArgument;
    *e = events_[index];
    return vst3::kResultOk;
}

vst3::tresult EventList::addEvent(vst3::Event* e) {
    if (e == nullptr) return vst3::kInvalidArgument;
    // The 51st event of a block is refused rather than making the array grow, as allocation is not
    // allowed on the core thread. The events already held are untouched.
    if (count_ >= kCapacity) return vst3::kOutOfMemory;
    events_[count_++] = *e;
    return vst3::kResultOk;
}

vst3::tresult RtParamValueQueue::queryInterface(const char* iid, void** obj) {
    // Handed out without counting: the queue is a member of RtParameterChanges and lives exactly
    // as long as that does, whatever the plug-in releases.
    if (vst3::SameId(iid, vst3::kParamValueQueueIid.data())) {
        *obj = this;
        return vst3::kResultOk;
    }
    *obj = nullptr;
    return vst3::kNoInterface;
}

vst3::tresult RtParamValueQueue::getPoint(int32_t index, int32_t* sample_offset, vst3::ParamValue* value) {
    if (index < 0 || index >= count_) return vst3::kInvalidArgument;
    // Either output may be null when the caller wants just the other half of the point.
    if (sample_offset != nullptr) *sample_offset = points_[index].offset;
    if (value != nullptr) *value = points_[index].value;
    return vst3::kResultOk;
}

vst3::tresult RtParamValueQueue::addPoint(int32_t sample_offset, vst3::ParamValue value, int32_t* index) {
    // Normalized values lie in 0 to 1, so anything outside is pulled to the nearer bound before it
    // is stored.
    value = std::clamp(value, 0.0, 1.0);
    // The ninth and later values of one block overwrite the last point: the newest value wins.
    const int32_t at = count_ < kMaxPoints ? count_++ : kMaxPoints - 1;
    points_[at] = {sample_offset, value};
    if (index != nullptr) *index = at;
    return vst3::kResultOk;
}

vst3::tresult RtParameterChanges::queryInterface(const char* iid, void** obj) {
    if (vst3::SameId(iid, vst3::kParameterChangesIid.data())) {
        *obj = this;
        return vst3::kResultOk;
    }
    *obj = nullptr;
    return vst3::kNoInterface;
}

vst3::IParamValueQueue* RtParameterChanges::getParameterData(int32_t index) {
    return index >= 0 && index < count_ ? &queues_[index] : nullptr;
}

// Returns the queue for a parameter, making one if needed. Looking for an existing queue first
// keeps one queue per id, so all points of a parameter in a block sit together. The scan is linear
// but bounded by kMaxQueues.
vst3::IParamValueQueue* RtParameterChanges::addParameterData(const vst3::ParamID* id, int32_t* index) {
    const vst3::ParamID wanted = id != nullptr ? *id : 0;
    for (int32_t i = 0; i < count_; ++i) {
        if (queues_[i].getParameterId() == wanted) {
            if (index != nullptr) *index = i;
            return &queues_[i];
        }
    }
    // With all 64 queues taken, a further parameter gets null and index -1, so callers must check
    // the result before adding points.
    if (count_ >= kMaxQueues) {
        if (index != nullptr) *index = -1;
        return nullptr;
    }
    // clear() only sets the count back to zero, so this slot may still hold the id and points of
    // an earlier block. Resetting it before it is handed out keeps those from being played again.
    queues_[count_].reset(wanted);
    if (index != nullptr) *index = count_;
    return &queues_[count_++];
}

namespace {
// Both pointers start null, which the two functions below read as "no loads pending" and "nothing
// to mark".
Vst3EditSessionHooks g_edit_hooks;
}  // namespace

void SetVst3EditSessionHooks(const Vst3EditSessionHooks& hooks) { g_edit_hooks = hooks; }

bool PluginLoadsPending() {
    return g_edit_hooks.pluginLoadsPending != nullptr && g_edit_hooks.pluginLoadsPending();
}

void MarkSessionSongModified() {
    if (g_edit_hooks.markSongModified != nullptr) g_edit_hooks.markSongModified();
}

vst3::tresult ComponentHandler::queryInterface(const char* iid, void** obj) {
    if (obj == nullptr) return vst3::kInvalidArgument;
    // Only the handler's own id: a plug-in asking for FUnknown gets nothing, as the hosts it was
    // written against answer.
    if (vst3::SameId(iid, vst3::kComponentHandlerIid.data())) {
        addRef();
        *obj = static_cast<vst3::IComponentHandler*>(this);
        return vst3::kResultOk;
    }
    *obj = nullptr;
    return vst3::kNoInterface;
}

uint32_t ComponentHandler::release() {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
}

ComponentHandler::ParamEditSlot* ComponentHandler::find_(vst3::ParamID id) {
    for (ParamEditSlot& slot : slots_) {
        // The active test is needed because a finished gesture leaves its id in the slot, and
        // unused slots carry id 0, which would match a real parameter 0.
        if (slot.active && slot.id == id) return &slot;
    }
    return nullptr;
}

// Opens a gesture by recording the value the controller holds now, which endEdit later uses as the
// old value of the history entry. It succeeds even when nothing is recorded, so the plug-in
// carries on editing.
vst3::tresult ComponentHandler::beginEdit(vst3::ParamID id) {
    Vst3Plugin* owner = owner_.load(std::memory_order_acquire);
    if (owner == nullptr || owner->editController_() == nullptr) return vst3::kResultOk;
    // A second beginEdit for an open gesture keeps the first start value, so undo goes back to
    // where the gesture really began.
    if (find_(id) != nullptr) return vst3::kResultOk;
    // Takes the first free slot. When all 32 are busy the gesture goes unrecorded: performEdit
    // still forwards its values, but endEdit finds no slot and sends no command.
    for (ParamEditSlot& slot : slots_) {
        if (slot.active) continue;
        const double v = std::clamp(owner->editController_()->getParamNormalized(id), 0.0, 1.0);
        slot = {id, v, v, true, false};
        break;
    }
    return vst3::kResultOk;
}

vst3::tresult ComponentHandler::performEdit(vst3::ParamID id, vst3::ParamValue value) {
    value = std::clamp(value, 0.0, 1.0);
    Vst3Plugin* owner = owner_.load(std::memory_order_acquire);
    if (owner == nullptr) return vst3::kResultOk;
    // The value goes to the processor whether or not a gesture is open. Without a beginEdit it is
    // heard and marks the song, but makes no history entry.
    owner->pushParameterChangeFromEditor_(id, value);
    if (ParamEditSlot* slot = find_(id)) {
        slot->current = value;
        slot->changed = true;
    }
    if (!PluginLoadsPending()) MarkSessionSongModified();
    return vst3::kResultOk;
}

vst3::tresult ComponentHandler::endEdit(vst3::ParamID id) {
    ParamEditSlot* slot = find_(id);
    if (slot == nullptr) return vst3::kResultOk;
    // Works on a copy so the slot can be freed at once. It is freed before the owner is checked,
    // so a gesture that ends after teardown does not keep its slot.
    const ParamEditSlot gesture = *slot;
    slot->active = false;
    slot->changed = false;
    Vst3Plugin* owner = owner_.load(std::memory_order_acquire);
    if (owner == nullptr) return vst3::kResultOk;
    // One entry is sent per gesture, and only if it ended somewhere else than it began. Going from
    // 0.25 to 0.75 and back to 0.25 sends nothing, since the difference is below 1e-7; ending at
    // 0.5 sends 0.25 as old and 0.5 as new value.
    if (!owner->hostSettingParameter() && !PluginLoadsPending() && gesture.changed &&
        std::isfinite(gesture.start) && std::abs(gesture.current - gesture.start) > 1e-7) {
        UiCommand cmd;
        ui_cmd::PluginParameterEditedPayload p;
        p.plugin = static_cast<const IPlugin*>(owner);
        p.sessionInstanceId = owner->songInstanceId;
        p.parameter = id;
        p.oldValue = gesture.start;
        p.newValue = gesture.current;
        p.continuous = 0;
        cmd.emplace<143>(p);
        TryPushUiCommand(cmd);
    }
    return vst3::kResultOk;
}

HostPlugFrame::HostPlugFrame(Vst3Plugin* owner) : owner_(owner), runLoop_(new HostRunLoop()) {}

HostPlugFrame::~HostPlugFrame() {
    // Closing comes before the release because the plug-in may still hold the run loop. It then
    // outlives the frame, but with the view's handlers already taken off.
    runLoop_->close();
    runLoop_->release();
}

void HostPlugFrame::closeRunLoop() { runLoop_->close(); }

vst3::tresult HostPlugFrame::queryInterface(const char* iid, void** obj) {
    if (obj == nullptr) return vst3::kInvalidArgument;
    if (vst3::SameId(iid, vst3::kPlugFrameIid.data()) || vst3::SameId(iid, vst3::kFUnknownIid.data())) {
        addRef();
        *obj = static_cast<vst3::IPlugFrame*>(this);
        return vst3::kResultOk;
    }
    // Linux editors take their run loop from the frame (a separate object the plug-in may keep).
    if (vst3::SameId(iid, vst3::kRunLoopIid.data())) return runLoop_->queryInterface(iid, obj);
    *obj = nullptr;
    return vst3::kNoInterface;
}

uint32_t HostPlugFrame::release() {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
}

vst3::tresult HostPlugFrame::resizeView(vst3::IPlugView*, vst3::ViewRect* new_size) {
    // Null once clearOwner has run; the acquire load pairs with its release store. A late request
    // from a closing editor then ends here instead of reaching the plug-in object.
    Vst3Plugin* owner = owner_.load(std::memory_order_acquire);
    if (owner == nullptr || new_size == nullptr) return vst3::kInvalidArgument;
    // The rectangle may have any origin and only its extent counts: left 10 and right 810 ask for
    // a width of 800.
    const int width = new_size->right - new_size->left;
    const int height = new_size->bottom - new_size->top;
    QV_LOG_AS(3, 1) << "HostPlugFrame::resizeView request " << width << "x" << height << std::endl;
    if (owner->owner == nullptr) return vst3::kResultFalse;
    // Noted before the resize starts, so the owner already knows of the request while resizeEditor
    // runs.
    owner->notePluginResizeRequest_();
    owner->owner->resizeEditor(width, height);
    return vst3::kResultOk;
}

}  // namespace vst3host
