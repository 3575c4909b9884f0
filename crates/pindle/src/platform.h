// The operating-system services the index tool needs, in one place: process
// id, system random source, physical memory, processor count, heap tuning,
// canonical paths, directories and the final rename. Nothing else in the index tool
// includes POSIX headers for these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error.h"

namespace pindle::platform {

// The id of this process.
std::uint32_t current_process_id();

// Fills `out` from the system's random source. Never fails: a broken random
// source is a broken invariant.
void system_random(std::span<std::uint8_t> out);
std::uint64_t system_random_u64();

// Total physical memory in bytes; empty when the system cannot tell.
std::optional<std::uint64_t> total_physical_memory();

// Number of processors available to this process (at least 1).
std::size_t processor_count();

// Limits the heap to two allocator arenas. The index workers keep their
// buffers from file to file and allocate the postings' pages and tables
// under the map's shard locks, so two arenas serve them as fast as one per
// thread would, without each thread's arena keeping freed memory.
void limit_heap_arenas();

// Gives the heap's free pages back to the system. A spill frees a whole
// generation of the postings map at once, in many blocks spread over the
// arenas; without this the allocator keeps most of them.
void release_free_heap();

// A high-resolution, monotonic tick count (seed material).
std::uint64_t performance_counter();

// The canonical absolute form of an existing path (links resolved).
Result<std::string> canonical_path(const std::string& path);

// The process's current directory.
Result<std::string> current_directory();

// Creates one directory. An existing directory is reported as EEXIST in the error's os_code().
Status create_directory(const std::string& path);

// Creates a directory and its missing parents; an existing directory is fine.
Status create_directories(const std::string& path);

// Moves `from` to `to`. A directory replaces `to` only when `to` is an empty
// directory; a non-empty target is refused with the system's error.
Status rename_path(const std::string& from, const std::string& to);

// Removes a file or a whole directory tree; a missing path is fine.
Status remove_all(const std::string& path);

// True when the path names an existing directory (links followed).
bool is_directory(const std::string& path);

// True when the path exists (links followed).
bool exists(const std::string& path);

}  // namespace pindle::platform
