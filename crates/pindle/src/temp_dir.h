// A temporary directory owned by a handle: the build's spill directory is one.
#pragma once

#include <string>
#include <utility>

#include "platform.h"

namespace pindle {

// A temporary directory that is deleted with everything in it when the handle
// is released (errors of the deletion are ignored), unless its keep flag is
// set. An empty handle owns nothing. A directory made with its lock keeps the
// lock until it is deleted, so that no other build's sweep takes it.
class TempDir {
public:
    TempDir() = default;
    // Takes over an existing directory given by its absolute path.
    explicit TempDir(std::string path, bool keep = false) : path_(std::move(path)), keep_(keep) {}
    // Takes over a directory together with the lock this process holds on it.
    TempDir(std::string path, platform::DirectoryLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    ~TempDir() { reset(); }
    TempDir(TempDir&& other) noexcept
        : path_(std::exchange(other.path_, std::string())), keep_(other.keep_), lock_(std::move(other.lock_)) {}
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    bool keep() const { return keep_; }
    void set_keep(bool keep) { keep_ = keep; }
    // Deletes the directory now (unless kept) and leaves the handle empty.
    void reset() noexcept;

private:
    std::string path_;
    bool keep_ = false;
    platform::DirectoryLock lock_;
};

}  // namespace pindle
