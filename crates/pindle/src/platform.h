// The operating-system services the index tool needs, in one place: process
// id, system random source, physical memory, processor count, heap tuning,
// canonical paths, directories, the final rename, flushing to storage, the
// locks on a build's own folders and their removal when the build is
// interrupted. Nothing else in the index tool includes POSIX headers for these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
// directory; a non-empty target is refused with the system's error. Never
// runs while an interrupted build removes its locked directories, so a
// directory being moved into place is never emptied halfway.
Status rename_path(const std::string& from, const std::string& to);

// Removes a file or a whole directory tree; a missing path is fine. Symbolic
// links are removed themselves and never followed, also when `path` is one.
Status remove_all(const std::string& path);

// Asks the system to start writing a file's changed pages to storage now,
// without waiting for them, so that a later sync_path of the file has less
// left to wait for. A hint: a descriptor that cannot take it is no error.
void start_writeback(int fd);

// Has the system write a file's or a directory's data and metadata to
// storage (fsync); a directory's entries reach the disk only this way.
Status sync_path(const std::string& path);

// An exclusive lock (flock) on a directory that this process created or moved, held
// on a descriptor of the directory itself until the object is released. A
// held lock marks the directory as in use: `remove_unlocked_directories` in
// any process leaves it alone, and when SIGINT or SIGTERM ends this process
// (see `remove_locked_directories_on_termination`) it is removed first.
// Releasing the lock leaves the directory on disk.
class DirectoryLock {
public:
    DirectoryLock() = default;
    ~DirectoryLock() { release(); }
    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool held() const { return id_ != 0; }
    void release() noexcept;

private:
    friend Result<DirectoryLock> create_locked_directory(const std::string& path);
    friend Result<DirectoryLock> move_locked_directory(const std::string& from, const std::string& to);
    explicit DirectoryLock(std::uint64_t id) : id_(id) {}
    // The entry of the process's list of locked directories; 0 for none.
    std::uint64_t id_ = 0;
};

// Creates one directory (no parents) and locks it. An existing name is
// reported as EEXIST in the error's os_code(), and so is a directory that
// another process's sweep took before the lock was in place (the caller
// picks another name in both cases). On a file system that has no locks the
// directory is made and registered all the same.
Result<DirectoryLock> create_locked_directory(const std::string& path);

// Renames the directory `from` to `to` with its lock already in place, so
// that no sweep takes it under its new name while this process holds it and
// a termination removes it. Anything else at `from` (a file, a link) is
// renamed without a lock, and so is a directory on a file system without
// locks. The rename's error is the system's.
Result<DirectoryLock> move_locked_directory(const std::string& from, const std::string& to);

// Removes the directories directly inside `dir` whose name `is_candidate`
// accepts and whose lock can be taken, that is, whose creator has ended or
// released it. Links and other non-directories are left alone, and nothing is
// followed out of `dir`. Best effort: a directory that cannot be removed is
// left for the next time.
void remove_unlocked_directories(const std::string& dir, const std::function<bool(std::string_view)>& is_candidate);

// From now on SIGINT and SIGTERM remove every directory that a DirectoryLock
// of this process holds, then end the process the way the signal does by
// default. A signal that the process was started with ignored stays ignored.
// Call once from main before any other thread exists: the two signals are
// blocked in every thread and taken by a thread of their own.
void remove_locked_directories_on_termination();

// True when the path names an existing directory (links followed).
bool is_directory(const std::string& path);

// True when the path exists (links followed).
bool exists(const std::string& path);

}  // namespace pindle::platform
