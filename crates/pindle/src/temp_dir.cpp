#include "temp_dir.h"

#include "platform.h"

namespace pindle {

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        reset();
        path_ = std::exchange(other.path_, std::string());
        keep_ = other.keep_;
    }
    return *this;
}

void TempDir::reset() noexcept {
    if (!path_.empty() && !keep_) (void)platform::remove_all(path_);
    path_.clear();
}

}  // namespace pindle
