// Where the buffers of one postings table's lists come from. Buffers of up to
// 2 KiB are cut from 16 KiB pages and, once given back, reused through a free
// list per size; larger ones come from the heap one by one. Everything goes
// back when the resource is released, so a spilled generation of the
// postings leaves no scattered blocks behind in the heap, and a table's lists
// lie close together in memory.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <vector>

namespace pindle {

class ListMemory final : public std::pmr::memory_resource {
public:
    ListMemory() = default;
    ~ListMemory() override;
    ListMemory(const ListMemory&) = delete;
    ListMemory& operator=(const ListMemory&) = delete;

private:
    static constexpr std::size_t kPageBytes = 16 * 1024;
    static constexpr std::size_t kSmallest = 32;
    static constexpr std::size_t kLargestSmall = 2048;
    static constexpr std::size_t kClasses = 7;  // 32, 64, ..., 2048 bytes

    struct FreeBlock {
        FreeBlock* next;
    };
    // The header in front of a large buffer, linking it to the others.
    struct alignas(16) Large {
        Large* prev;
        Large* next;
    };

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    void* allocate_small(std::size_t cls);
    void give_back(std::byte* p, std::size_t bytes);

    std::array<FreeBlock*, kClasses> free_{};
    std::byte* bump_ = nullptr;
    std::size_t left_ = 0;
    std::vector<void*> pages_;
    Large* large_ = nullptr;
};

}  // namespace pindle
