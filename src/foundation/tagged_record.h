// The tagged union shared by the UI bus records: a fixed block of payload storage and a kind
// number that names the payload type living in it. Payloads are moved, never copied, between
// threads; destruction and assignment dispatch on the kind through a table of operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

struct PayloadOps {
    void (*destroy)(void* payload) noexcept;
    void (*move_construct)(void* dst, void* src) noexcept;
    void (*move_assign)(void* dst, void* src) noexcept;
    void (*construct_default)(void* dst) noexcept;
};

template <typename P>
struct PayloadOpsFor {
    static void destroy(void* p) noexcept { static_cast<P*>(p)->~P(); }
    static void move_construct(void* dst, void* src) noexcept { ::new (dst) P(std::move(*static_cast<P*>(src))); }
    static void move_assign(void* dst, void* src) noexcept {
        *static_cast<P*>(dst) = std::move(*static_cast<P*>(src));
    }
    static void construct_default(void* dst) noexcept { ::new (dst) P{}; }
    static constexpr PayloadOps kOps{&destroy, &move_construct, &move_assign, &construct_default};
};

// Traits name the kind type, the number of kinds, the storage size and, through
// `Traits::template PayloadOf<K>::type`, the payload type of each kind.
template <typename Traits>
class TaggedRecord {
public:
    using Kind = typename Traits::Kind;
    static constexpr int kKindCount = Traits::kKindCount;
    static constexpr std::size_t kPayloadBytes = Traits::kPayloadBytes;
    static constexpr Kind kNoPayload = Traits::kNoPayload;

    template <int K>
    using PayloadOf = typename Traits::template PayloadOf<K>::type;

    TaggedRecord() noexcept : kind_(0) {
        std::memset(storage_, 0, sizeof storage_);
        ::new (storage_) PayloadOf<0>{};
    }

    TaggedRecord(TaggedRecord&& other) noexcept : kind_(other.kind_) {
        std::memset(storage_, 0, sizeof storage_);
        Ops_(kind_).move_construct(storage_, other.storage_);
    }

    TaggedRecord& operator=(TaggedRecord&& other) noexcept {
        if (this == &other) return *this;
        if (kind_ == other.kind_) {
            Ops_(kind_).move_assign(storage_, other.storage_);
        } else {
            Ops_(kind_).destroy(storage_);
            kind_ = kNoPayload;
            Ops_(other.kind_).move_construct(storage_, other.storage_);
            kind_ = other.kind_;
        }
        return *this;
    }

    TaggedRecord(const TaggedRecord&) = delete;
    TaggedRecord& operator=(const TaggedRecord&) = delete;

    ~TaggedRecord() { Ops_(kind_).destroy(storage_); }

    Kind kind() const { return kind_; }

    // Releases whatever the payload owns and leaves a value-initialised payload of the same kind.
    void reset_payload() noexcept {
        Ops_(kind_).destroy(storage_);
        Ops_(kind_).construct_default(storage_);
    }

    // Replaces the payload with a new one of kind K; the kind is stored last.
    template <int K, typename... Args>
    PayloadOf<K>& emplace(Args&&... args) {
        static_assert(K >= 0 && K < kKindCount, "kind out of range");
        static_assert(sizeof(PayloadOf<K>) <= kPayloadBytes, "payload too large for the record");
        Ops_(kind_).destroy(storage_);
        kind_ = kNoPayload;
        auto* p = ::new (storage_) PayloadOf<K>(std::forward<Args>(args)...);
        kind_ = static_cast<Kind>(K);
        return *p;
    }

    template <int K>
    PayloadOf<K>* get_if() {
        return kind_ == static_cast<Kind>(K) ? std::launder(reinterpret_cast<PayloadOf<K>*>(storage_)) : nullptr;
    }
    template <int K>
    const PayloadOf<K>* get_if() const {
        return kind_ == static_cast<Kind>(K) ? std::launder(reinterpret_cast<const PayloadOf<K>*>(storage_))
                                             : nullptr;
    }

private:
    template <std::size_t... I>
    static constexpr std::array<PayloadOps, sizeof...(I)> MakeOpsTable_(std::index_sequence<I...>) {
        return {PayloadOpsFor<PayloadOf<static_cast<int>(I)>>::kOps...};
    }
    static constexpr std::array<PayloadOps, kKindCount> kOpsTable_ =
        MakeOpsTable_(std::make_index_sequence<kKindCount>{});
    // A record whose kind is the no-payload mark (only mid-assignment) has nothing to destroy.
    static constexpr PayloadOps kNoOps_{[](void*) noexcept {}, [](void*, void*) noexcept {},
                                        [](void*, void*) noexcept {}, [](void*) noexcept {}};
    static const PayloadOps& Ops_(Kind k) {
        const int i = static_cast<int>(k);
        return (i >= 0 && i < kKindCount) ? kOpsTable_[static_cast<std::size_t>(i)] : kNoOps_;
    }

protected:
    alignas(8) unsigned char storage_[kPayloadBytes];
    Kind kind_;
};
