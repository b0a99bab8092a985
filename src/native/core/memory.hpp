// The native blocks of the graph's storage, the bulk loads and the engine:
// one allocator, one owner type. Plain C++.
//
// Blocks of 4 MiB and more go on 2 MiB boundaries and ask for transparent huge
// pages: bulk loads and the engine's gathers touch them in random order, and
// with 4 KiB pages the page faults and TLB misses cost more than the work.
// Every block is released with std::free.
#ifndef NORVANE_MEMORY_HPP
#define NORVANE_MEMORY_HPP

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace norvane {

struct FreeDeleter {
    void operator()(void* block) const noexcept { std::free(block); }
};

// An owned block of values from one of the allocators below.
template <typename T>
using Block = std::unique_ptr<T[], FreeDeleter>;

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kCacheLine = 64;

// `bytes` (at least one) on a boundary of `alignment` (a power of two; 0 means
// malloc's own), zero-filled if asked; null when the memory cannot be had.
inline void* try_allocate(size_t bytes, bool zeroed, size_t alignment = 0) noexcept {
    if (bytes == 0) bytes = 1;
    if (bytes >= 2 * kHugePage) {
        alignment = kHugePage;
    } else if (alignment == 0) {
        return zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    }
    if (bytes > SIZE_MAX - alignment) return nullptr;
    const size_t rounded = (bytes + alignment - 1) & ~(alignment - 1);
    void* block = std::aligned_alloc(alignment, rounded);
    if (!block) return nullptr;
#ifdef MADV_HUGEPAGE
    // Advice only: without transparent huge pages the block is as good.
    if (alignment == kHugePage) madvise(block, rounded, MADV_HUGEPAGE);
#endif
    if (zeroed) std::memset(block, 0, bytes);
    return block;
}

// The throwing forms: std::bad_alloc when the block cannot be had.
template <typename T>
Block<T> allocate_block(size_t count, bool zeroed = false, size_t alignment = 0) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* block = try_allocate(count * sizeof(T), zeroed, alignment);
    if (!block) throw std::bad_alloc();
    return Block<T>(static_cast<T*>(block));
}

// On a cache-line boundary, so that a slot's values in a batch span as few
// lines as they can.
template <typename T>
Block<T> allocate_lines(size_t count) {
    return allocate_block<T>(count, false, kCacheLine);
}

// A std::vector allocator on try_allocate.
template <class T>
struct BlockAllocator {
    using value_type = T;
    BlockAllocator() noexcept = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return allocate_block<T>(n).release(); }
    void deallocate(T* block, size_t) noexcept { std::free(block); }
    template <class U>
    bool operator==(const BlockAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace norvane

#endif  // NORVANE_MEMORY_HPP
