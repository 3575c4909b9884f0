/*
 * Gives up or replaces what a directory handle holds: reset deletes the tree before releasing the
 * lock, and move assignment resets its target first.
 */
#include "temp_dir.h"

namespace pindle {

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        reset();
        path_ = std::exchange(other.path_, std::string());
        keep_ = other.keep_;
        lock_ = std::move(other.lock_);
    }
    return *this;
}

void TempDir::reset() noexcept {
    if (!path_.empty() && !keep_) (void)platform::remove_all(path_);
    path_.clear();
    lock_.release();
}

}  // namespace pindle
