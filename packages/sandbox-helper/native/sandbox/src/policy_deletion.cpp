#include "policy_deletion.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace sandbox {

namespace {

// The system's own limit on the links of one resolution (past it, ELOOP).
constexpr int kLinkLimit = 40;
// Far past any link text a file system stores (a page at most).
constexpr std::size_t kLinkTextLimit = 1u << 20;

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

// A folder or an entry on the way, held for its place in the tree only.
struct Place {
    win32::UniqueFd fd;
    struct stat st {};
};

// `name` in the folder `at`, the last name followed unless `flags` holds
// O_NOFOLLOW.
std::optional<Place> open_place(int at, const char* name, int flags) {
    Place place{win32::UniqueFd(::openat(at, name, O_PATH | O_CLOEXEC | flags)), {}};
    if (!place.fd || ::fstat(place.fd.get(), &place.st) != 0) return std::nullopt;
    return place;
}

// Whether a place is on a procfs mount, asked of the system once for each
// file system the path enters (most paths stay on one or two).
class ProcfsTest {
public:
    std::optional<bool> operator()(const Place& place) {
        if (!known_ || place.st.st_dev != device_) {
            struct statfs fs {};
            if (::fstatfs(place.fd.get(), &fs) != 0) return std::nullopt;
            known_ = true;
            device_ = place.st.st_dev;
            procfs_ = fs.f_type == PROC_SUPER_MAGIC;
        }
        return procfs_;
    }

private:
    bool known_ = false;
    dev_t device_ = 0;
    bool procfs_ = false;
};

// Whether a folder of a procfs mount lists this process's descriptors (its
// own fd folder or one of its threads'): such a folder lists the descriptor
// that holds the folder itself, which leads back to it. Nothing when that
// cannot be told.
std::optional<bool> lists_own_descriptors(const Place& folder) {
    if (!S_ISDIR(folder.st.st_mode)) return false;
    char name[16];
    const auto written = std::to_chars(name, name + sizeof name - 1, folder.fd.get());
    *written.ptr = '\0';
    struct stat held {};
    if (::fstatat(folder.fd.get(), name, &held, 0) != 0) {
        if (errno == ENOENT || errno == EACCES) return false;
        return std::nullopt;
    }
    return held.st_dev == folder.st.st_dev && held.st_ino == folder.st.st_ino;
}

// The text of the link that `link` holds.
std::optional<std::string> read_link(const Place& link) {
    std::size_t room = link.st.st_size > 0 ? static_cast<std::size_t>(link.st.st_size) + 1 : 256;
    while (room <= kLinkTextLimit) {
        std::string text(room, '\0');
        const ssize_t n = ::readlinkat(link.fd.get(), "", text.data(), text.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        room *= 2;
    }
    return std::nullopt;
}

int descriptor_number(std::string_view name) {
    int number = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size() || number < 0) return -1;
    return number;
}

}  // namespace

PathReach follow_path(const std::string& path) {
    constexpr PathReach unfollowed{};
    if (path.empty()) return unfollowed;
    ProcfsTest on_procfs;
    // Where the names left are looked up: a folder, held open, never named.
    auto at = open_place(AT_FDCWD, path.front() == '/' ? "/" : ".", O_DIRECTORY);
    if (!at) return unfollowed;
    std::vector<std::string> left;
    push_names(left, path);
    int links = 0;
    while (!left.empty()) {
        const std::string name = std::move(left.back());
        left.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            // The system's own parent: past a mount, and from a removed folder too.
            at = open_place(at->fd.get(), "..", O_DIRECTORY);
            if (!at) return unfollowed;
            continue;
        }
        const auto procfs = on_procfs(*at);
        if (!procfs) return unfollowed;
        if (*procfs) {
            // A name in such a folder is one of the descriptors, whatever it holds.
            const auto own = lists_own_descriptors(*at);
            if (!own) return unfollowed;
            if (*own) return {PathEnd::OwnDescriptor, descriptor_number(name)};
        }
        if (left.empty()) {
            // The last name: only a link leads further.
            struct stat last {};
            if (::fstatat(at->fd.get(), name.c_str(), &last, AT_SYMLINK_NOFOLLOW) != 0) return unfollowed;
            if (!S_ISLNK(last.st_mode)) return {PathEnd::NoDescriptor};
        }
        auto next = open_place(at->fd.get(), name.c_str(), O_NOFOLLOW);
        if (!next) return unfollowed;
        if (!S_ISLNK(next->st.st_mode)) {
            at = std::move(next);
            continue;
        }
        if (++links > kLinkLimit) return unfollowed;
        const auto link_on_procfs = on_procfs(*next);
        if (!link_on_procfs) return unfollowed;
        if (*link_on_procfs) {
            // The system follows such a link to where it leads, which its
            // text need not name.
            at = open_place(at->fd.get(), name.c_str(), 0);
            if (!at) return unfollowed;
            continue;
        }
        const auto text = read_link(*next);
        if (!text || text->empty()) return unfollowed;
        if (text->front() == '/') {
            at = open_place(AT_FDCWD, "/", O_DIRECTORY);
            if (!at) return unfollowed;
        }
        push_names(left, *text);
    }
    return {PathEnd::NoDescriptor};
}

std::optional<PolicyEntry> PolicyEntry::take(const std::string& path, const struct stat& opened,
                                             const PathReach& reach) {
    if (!S_ISREG(opened.st_mode) || reach.end != PathEnd::NoDescriptor) return std::nullopt;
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
