/*
 * Rounds a small request up to a power of two and serves it from that size's free list, or else
 * from the unused end of the newest page. A larger request gets its own heap block, linked into a
 * list so that the destructor can find it. Freed small buffers stay in their pages until
 * destruction, while large ones return to the heap at once. Nothing here locks, so calls on one
 * object must not overlap.
 */
#include "list_memory.h"

#include <bit>
#include <new>

#include "error.h"

namespace pindle {

namespace {

// The size class of a small buffer: 0 for 32 bytes, 1 for 64, ...
std::size_t class_of(std::size_t bytes) { return static_cast<std::size_t>(std::bit_width(bytes - 1)) - 5; }

}  // namespace

ListMemory::~ListMemory() {
    for (void* page : pages_) ::operator delete(page);
    while (large_) {
        Large* next = large_->next;
        ::operator delete(large_);
        large_ = next;
    }
}

void* ListMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (alignment > alignof(std::max_align_t)) broken_invariant("list buffers need no more than the heap's alignment");
    // Raising the size to 32 keeps a request for 0 bytes from wrapping in class_of. For 100 bytes,
    // bit_width(99) is 7, so class 2 serves 128 bytes.
    if (bytes <= kLargestSmall) return allocate_small(class_of(std::max(bytes, kSmallest)));
    void* raw = ::operator new(sizeof(Large) + bytes);
    auto* header = static_cast<Large*>(raw);
    header->prev = nullptr;
    header->next = large_;
    if (large_) large_->prev = header;
    large_ = header;
    return header + 1;
}

// The size must be the one allocated with, since it alone selects the path and the free list.
void ListMemory::do_deallocate(void* p, std::size_t bytes, std::size_t) {
    if (bytes <= kLargestSmall) {
        auto* block = static_cast<FreeBlock*>(p);
        const std::size_t cls = class_of(std::max(bytes, kSmallest));
        block->next = free_[cls];
        free_[cls] = block;
        return;
    }
    Large* header = static_cast<Large*>(p) - 1;
    if (header->prev) {
        header->prev->next = header->next;
    } else {
        large_ = header->next;
    }
    if (header->next) header->next->prev = header->prev;
    ::operator delete(header);
}

void* ListMemory::allocate_small(std::size_t cls) {
    if (FreeBlock* block = free_[cls]) {
        free_[cls] = block->next;
        return block;
    }
    const std::size_t size = kSmallest << cls;
    if (left_ < size) {
        // What is left of the page goes to the free lists in the largest
        // pieces it holds; every size is a multiple of the smallest.
        give_back(bump_, left_);
        void* page = ::operator new(kPageBytes);
        pages_.push_back(page);
        bump_ = static_cast<std::byte*>(page);
        left_ = kPageBytes;
    }
    void* p = bump_;
    bump_ += size;
    left_ -= size;
    return p;
}

// For example, 1504 bytes become blocks of 1024, 256, 128, 64 and 32.
void ListMemory::give_back(std::byte* p, std::size_t bytes) {
    for (std::size_t cls = kClasses; cls-- > 0 && bytes > 0;) {
        const std::size_t size = kSmallest << cls;
        while (bytes >= size) {
            auto* block = reinterpret_cast<FreeBlock*>(p);
            block->next = free_[cls];
            free_[cls] = block;
            p += size;
            bytes -= size;
        }
    }
}

}  // namespace pindle
