#include "policy_deletion.h"

#include <climits>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "text.h"

namespace sandbox {

namespace {

// The system's own limit on the links of one resolution (past it, ELOOP).
constexpr int kLinkLimit = 40;

// Puts the names of `path` on `left`, its first name last, to be taken from
// the back; empty names (of "//" or a trailing "/") are left out.
void push_names(std::vector<std::string>& left, std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) names.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    left.insert(left.end(), names.rbegin(), names.rend());
}

std::optional<std::string> read_link(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// This process's folder, as /proc/self leads to it ("/proc/1234").
std::optional<std::string> own_proc_folder() {
    auto self = read_link("/proc/self");
    if (!self) return std::nullopt;
    return "/proc/" + *self;
}

// Whether `folder` (resolved) lists this process's descriptors: its own fd
// folder, or that of one of its threads.
bool is_own_descriptor_folder(std::string_view folder, std::string_view own) {
    if (!folder.starts_with(own)) return false;
    folder.remove_prefix(own.size());
    if (folder == "/fd") return true;
    if (!folder.starts_with("/task/") || !folder.ends_with("/fd")) return false;
    folder.remove_prefix(std::string_view("/task/").size());
    folder.remove_suffix(std::string_view("/fd").size());
    return !folder.empty() && all_ascii_digits(folder);
}

}  // namespace

bool reaches_own_descriptor(const std::string& path) {
    const auto own = own_proc_folder();
    if (!own || path.empty()) return false;
    // Resolved so far: absolute and free of links, "" for the root.
    std::string at;
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
        at = cwd;
        if (at == "/") at.clear();
    }
    std::vector<std::string> left;
    push_names(left, path);
    int links = 0;
    while (!left.empty()) {
        const std::string name = std::move(left.back());
        left.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            // Every name of `at` is a folder, so ".." is its parent.
            const auto slash = at.rfind('/');
            at.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        // A name in a descriptor folder is one of the descriptors, whatever
        // its link reads ("pipe:[...]", a file's path).
        if (is_own_descriptor_folder(at, *own)) return true;
        std::string next = at + "/" + name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) return false;
        if (!S_ISLNK(st.st_mode)) {
            at = std::move(next);
            continue;
        }
        if (++links > kLinkLimit) return false;
        const auto target = read_link(next);
        if (!target) return false;
        if (target->starts_with('/')) at.clear();
        push_names(left, *target);
    }
    return false;
}

std::optional<PolicyEntry> PolicyEntry::take(const std::string& path, const struct stat& opened) {
    if (!S_ISREG(opened.st_mode) || reaches_own_descriptor(path)) return std::nullopt;
    // The folder as the path gives it (its links followed), and the last name
    // in it, never followed.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    win32::UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd) return std::nullopt;
    // A link is held as the link itself.
    win32::UniqueFd entry_fd(::openat(folder_fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry_fd) return std::nullopt;
    struct stat entry {};
    if (::fstat(entry_fd.get(), &entry) != 0) return std::nullopt;
    // The name must still lead to what was read: something else put in its
    // place since the reading is not the policy.
    struct stat reached = entry;
    if (S_ISLNK(entry.st_mode) && ::fstatat(folder_fd.get(), name.c_str(), &reached, 0) != 0) return std::nullopt;
    if (!S_ISREG(reached.st_mode) || reached.st_dev != opened.st_dev || reached.st_ino != opened.st_ino) {
        return std::nullopt;
    }
    return PolicyEntry(std::move(folder_fd), std::move(entry_fd), std::move(name), entry);
}

PolicyEntry::PolicyEntry(win32::UniqueFd folder, win32::UniqueFd entry, std::string name, const struct stat& identity)
    : folder_(std::move(folder)),
      entry_(std::move(entry)),
      name_(std::move(name)),
      device_(identity.st_dev),
      inode_(identity.st_ino) {}

void PolicyEntry::remove() const noexcept {
    struct stat now {};
    if (::fstatat(folder_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (now.st_dev != device_ || now.st_ino != inode_) return;
    ::unlinkat(folder_.get(), name_.c_str(), 0);
}

}  // namespace sandbox
