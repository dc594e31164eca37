// Replacement global allocation functions that count allocations per thread. Linked into the
// foundation test program only; the memory itself still comes from malloc, so sanitizers see it.
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {

// Kept per thread, so allocations on other threads never show up in a test's own count. The
// constant initial value needs no start-up code, so the counter is usable even when a static
// initialiser calls new before main.
thread_local uint64_t t_allocations = 0;

// Shared by the plain, array and nothrow forms. The count goes up before malloc is tried, so a
// request that fails is counted too.
void* CountedAllocate(std::size_t size) {
    ++t_allocations;
    // malloc(0) may return null, which would be taken for a failure below, while operator new must
    // return a non-null pointer even for zero bytes.
    if (size == 0) size = 1;
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
}

void* CountedAllocateAligned(std::size_t size, std::align_val_t alignment) {
    ++t_allocations;
    std::size_t align = static_cast<std::size_t>(alignment);
    // Small alignments are raised to pointer size, which keeps the value acceptable to
    // aligned_alloc.
    if (align < sizeof(void*)) align = sizeof(void*);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
    // requires. For size 20 and alignment 16 this is 35 / 16 * 16 = 32. Size 0 stays 0 and is
    // raised to one full alignment unit next.
    std::size_t rounded = (size + align - 1) / align * align;
    if (rounded == 0) rounded = align;
    if (void* p = std::aligned_alloc(align, rounded)) return p;
    throw std::bad_alloc();
}

}  // namespace

uint64_t ThreadAllocationCount() { return t_allocations; }

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
// The nothrow forms reuse the throwing helper and turn its exception into a null return. The
// exception must not leave, because these functions are noexcept.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return CountedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return CountedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return CountedAllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return CountedAllocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return CountedAllocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return CountedAllocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// The compiler pairs an inlined new-expression with these frees and warns; they do match malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// free accepts memory from aligned_alloc as well as from malloc, so the aligned and sized forms
// can ignore their extra arguments.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
