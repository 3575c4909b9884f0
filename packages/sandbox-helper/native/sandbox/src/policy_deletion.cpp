#include "policy_deletion.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace sandbox {

namespace {

// The system's own limit on the links of one resolution (past it, ELOOP).
constexpr int kLinkLimit = 40;
// Far past any link text a file system stores (a page at most).
constexpr std::size_t kLinkTextLimit = 1u << 20;
// The statvfs flag of a mount that follows no link (ST_NOSYMFOLLOW, which
// this C library does not name yet).
constexpr unsigned long kMountFollowsNoLink = 0x2000;

// Puts the names of `text` on `left`, its first name last, to be taken from
// the back. Empty names (of "//") are left out; a text that ends in "/" ends
// in "." instead, since what it names must be a folder.
void push_names(std::vector<std::string>& left, std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) names.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (!text.empty() && text.back() == '/') names.emplace_back(".");
    left.insert(left.end(), names.rbegin(), names.rend());
}

// `name` in the folder `at`, held, its last name followed unless `flags`
// holds O_NOFOLLOW. The folder is the caller's to record.
std::expected<HeldName, int> look_up(int at, const char* name, int flags) {
    HeldName held;
    held.fd = win32::UniqueFd(::openat(at, name, O_PATH | O_CLOEXEC | flags));
    if (!held.fd || ::fstat(held.fd.get(), &held.st) != 0) return std::unexpected(errno);
    held.name = name;
    return held;
}

// `name` in the folder `at`, its last name not followed, where more names
// follow it: then it must be a folder or a link. It is asked for as a folder
// first, which is what mounts a folder mounted on lookup (an automount
// point) as the system's own lookup through it does; what is no folder is
// then looked up as itself. A name changed in between is what the second
// lookup found: a folder there is asked for as a folder again, a few times,
// and then taken as found.
std::expected<HeldName, int> look_up_on_the_way(int at, const char* name) {
    constexpr int kLookups = 8;
    for (int lookup = 1;; ++lookup) {
        auto folder = look_up(at, name, O_NOFOLLOW | O_DIRECTORY);
        if (folder || folder.error() != ENOTDIR) return folder;
        auto found = look_up(at, name, O_NOFOLLOW);
        if (!found || S_ISLNK(found->st.st_mode)) return found;
        if (!S_ISDIR(found->st.st_mode)) return std::unexpected(ENOTDIR);
        if (lookup == kLookups) return found;
    }
}

// Whether a place is on a procfs mount, asked of the system once for each
// file system the path enters (most paths stay on one or two). procfs always
// answers: a file system that does not (a FUSE file system may answer ENOSYS)
// is not procfs, and the walk goes on through it.
class ProcfsTest {
public:
    bool operator()(const HeldName& place) {
        if (!known_ || place.st.st_dev != device_) {
            struct statfs fs {};
            procfs_ = ::fstatfs(place.fd.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
            known_ = true;
            device_ = place.st.st_dev;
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
// that holds the folder itself, which leads back to it.
std::expected<bool, int> lists_own_descriptors(const HeldName& folder) {
    if (!S_ISDIR(folder.st.st_mode)) return false;
    char name[16];
    const auto written = std::to_chars(name, name + sizeof name - 1, folder.fd.get());
    *written.ptr = '\0';
    struct stat held {};
    if (::fstatat(folder.fd.get(), name, &held, 0) != 0) {
        if (errno == ENOENT || errno == EACCES) return false;
        return std::unexpected(errno);
    }
    return held.st_dev == folder.st.st_dev && held.st_ino == folder.st.st_ino;
}

// Whether a folder of a procfs mount describes this process's descriptors
// one by one: the fdinfo folder beside a folder that lists them.
std::expected<bool, int> describes_own_descriptors(const HeldName& folder) {
    if (!S_ISDIR(folder.st.st_mode)) return false;
    auto parent = look_up(folder.fd.get(), "..", O_DIRECTORY);
    if (!parent) return std::unexpected(parent.error());
    struct stat info {};
    if (::fstatat(parent->fd.get(), "fdinfo", &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(errno);
    }
    if (info.st_dev != folder.st.st_dev || info.st_ino != folder.st.st_ino) return false;
    auto listing = look_up(parent->fd.get(), "fd", O_DIRECTORY);
    if (!listing) {
        // Another process's, whose descriptors this one may not see.
        if (listing.error() == ENOENT || listing.error() == EACCES) return false;
        return std::unexpected(listing.error());
    }
    return lists_own_descriptors(*listing);
}

// fs.protected_symlinks: whether the system refuses a trailing link in a
// sticky folder that anyone may write, unless the follower or the folder's
// owner owns it. Read once a walk, and only for such a link; a setting that
// cannot be read counts as on, as most systems set it.
class ProtectedLinks {
public:
    bool operator()() {
        if (!known_) {
            known_ = true;
            on_ = true;
            const win32::UniqueFd setting(::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC));
            char value = 0;
            if (setting && ::read(setting.get(), &value, 1) == 1) on_ = value != '0';
        }
        return on_;
    }

private:
    bool known_ = false;
    bool on_ = true;
};

// Whether the mount that holds `held` follows no link (nosymfollow), as its
// statvfs flags tell; nothing when that cannot be told. A file system whose
// statfs fails (a FUSE file system may answer ENOSYS) still has its mount's
// flags, which the system's list of this process's mounts gives by the
// mount's id.
std::optional<bool> mount_follows_no_link(int held) {
    struct statvfs mount {};
    if (::fstatvfs(held, &mount) == 0) return (mount.f_flag & kMountFollowsNoLink) != 0;
    struct statx place {};
    if (::statx(held, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &place) != 0 ||
        (place.stx_mask & STATX_MNT_ID) == 0) {
        return std::nullopt;
    }
    // Each line: the mount's id first, its own options sixth ("rw,nosymfollow,...").
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::uint64_t id = 0;
        std::string parent, device, root, point, options;
        if (!(fields >> id >> parent >> device >> root >> point >> options) || id != place.stx_mnt_id) continue;
        std::istringstream flags(options);
        for (std::string flag; std::getline(flags, flag, ',');) {
            if (flag == "nosymfollow") return true;
        }
        return false;
    }
    return std::nullopt;
}

// The error with which the system refuses to follow `link`, found in
// `folder`, or 0 where it follows it. The system follows no link of a mount
// that follows none (nosymfollow); a trailing link (the last name of the
// path, or of a trailing link's text) it follows in a sticky folder that
// anyone may write only when the follower or the folder's owner owns it
// (fs.protected_symlinks). A link whose mount's flags cannot be told is
// refused as on a mount that follows none.
int refusal_to_follow(const HeldName& folder, const HeldName& link, bool trailing, ProtectedLinks& protected_links) {
    if (trailing) {
        constexpr mode_t kOpenToAll = S_ISVTX | S_IWOTH;
        // The launcher never sets a file system user of its own.
        const uid_t follower = ::geteuid();
        const bool guarded = (folder.st.st_mode & kOpenToAll) == kOpenToAll && link.st.st_uid != follower &&
                             link.st.st_uid != folder.st.st_uid;
        if (guarded && protected_links()) return EACCES;
    }
    if (mount_follows_no_link(link.fd.get()).value_or(true)) return ELOOP;
    return 0;
}

// The text of the link that `link` holds.
std::expected<std::string, int> read_link(const HeldName& link) {
    std::size_t room = link.st.st_size > 0 ? static_cast<std::size_t>(link.st.st_size) + 1 : 256;
    while (room <= kLinkTextLimit) {
        std::string text(room, '\0');
        const ssize_t n = ::readlinkat(link.fd.get(), "", text.data(), text.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        room *= 2;
    }
    return std::unexpected(ENAMETOOLONG);
}

int descriptor_number(std::string_view name) {
    int number = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size() || number < 0) return -1;
    return number;
}

// The walk of follow_path, filling `reach` as it goes (`own` once it enters
// a descriptor folder of this process); the system error that stopped it, or
// 0 at the path's end.
int walk(const std::string& path, PathReach& reach, bool& own) {
    if (path.empty()) return ENOENT;
    // The longest path the system takes at once (links may lead further).
    if (path.size() >= PATH_MAX) return ENAMETOOLONG;
    ProcfsTest on_procfs;
    ProtectedLinks protected_links;
    // Where the names left are looked up: a folder, held open, never named.
    auto start = look_up(AT_FDCWD, path.front() == '/' ? "/" : ".", O_DIRECTORY);
    if (!start) return start.error();
    HeldName at = std::move(*start);
    // The descriptors the walk holds: none was open when the path was given,
    // so no name the path gives may reach one (the system finds nothing
    // there).
    const auto held_by_walk = [&](int number) {
        if (number < 0) return false;
        if (number == at.fd.get() || number == at.folder.get()) return true;
        return reach.named && (number == reach.named->fd.get() || number == reach.named->folder.get());
    };
    bool through_procfs_link = false;
    std::vector<std::string> left;
    push_names(left, path);
    // The path's own last name lies at the bottom of `left`, under the names
    // of the links followed; it is taken when `left` first runs empty.
    bool past_last_name = false;
    int links = 0;
    while (!left.empty()) {
        const std::string name = std::move(left.back());
        left.pop_back();
        // No name follows: the path's last name, or the last of a text that
        // stands there.
        const bool trailing = left.empty();
        const bool last_name = trailing && !past_last_name;
        past_last_name = past_last_name || last_name;
        if (name == ".") {
            if (!S_ISDIR(at.st.st_mode)) return ENOTDIR;
            continue;
        }
        if (name == "..") {
            // The system's own parent: past a mount, and from a removed folder too.
            auto parent = look_up(at.fd.get(), "..", O_DIRECTORY);
            if (!parent) return parent.error();
            at = std::move(*parent);
            through_procfs_link = false;
            continue;
        }
        if (on_procfs(at)) {
            // A name in such a folder is one of the descriptors, whatever it holds.
            const int number = descriptor_number(name);
            const auto listed = lists_own_descriptors(at);
            if (!listed) return listed.error();
            if (*listed) {
                own = true;
                reach.descriptor = number;
                if (held_by_walk(number)) return ENOENT;
            } else if (held_by_walk(number)) {
                const auto described = describes_own_descriptors(at);
                if (!described) return described.error();
                if (*described) return ENOENT;
            }
        }
        auto next =
            trailing ? look_up(at.fd.get(), name.c_str(), O_NOFOLLOW) : look_up_on_the_way(at.fd.get(), name.c_str());
        if (!next) return next.error();
        if (!S_ISLNK(next->st.st_mode)) {
            next->folder = std::move(at.fd);
            at = std::move(*next);
            through_procfs_link = false;
            continue;
        }
        if (++links > kLinkLimit) return ELOOP;
        // The system follows a link of procfs to where it leads, which its
        // text need not name, by the rules of its own lookup; any other link
        // by its text, where the system would follow it.
        std::optional<HeldName> target;
        std::string text;
        if (on_procfs(*next)) {
            auto followed = look_up(at.fd.get(), name.c_str(), trailing ? 0 : O_DIRECTORY);
            if (!followed) return followed.error();
            target = std::move(*followed);
        } else {
            if (const int refused = refusal_to_follow(at, *next, trailing, protected_links)) return refused;
            auto read = read_link(*next);
            if (!read) return read.error();
            if (read->empty()) return ENOENT;
            text = std::move(*read);
        }
        if (last_name) {
            // The link the path names is the entry deleted, not its target.
            next->folder = win32::UniqueFd(::fcntl(at.fd.get(), F_DUPFD_CLOEXEC, 0));
            if (!next->folder) return errno;
            reach.named = std::move(*next);
        }
        if (target) {
            target->folder = std::move(at.fd);
            at = std::move(*target);
            through_procfs_link = true;
            continue;
        }
        if (text.front() == '/') {
            auto root = look_up(AT_FDCWD, "/", O_DIRECTORY);
            if (!root) return root.error();
            at = std::move(*root);
        }
        push_names(left, text);
    }
    reach.reached = std::move(at);
    reach.reached_through_procfs_link = through_procfs_link;
    return 0;
}

}  // namespace

PathReach follow_path(const std::string& path) {
    PathReach reach;
    bool own = false;
    reach.error = walk(path, reach, own);
    if (reach.error != 0) {
        // Nothing is held of a path that was not followed to its end.
        reach.reached = {};
        reach.named.reset();
    }
    reach.end = own ? PathEnd::OwnDescriptor : reach.error != 0 ? PathEnd::Unfollowed : PathEnd::NoDescriptor;
    return reach;
}

std::expected<win32::UniqueFd, int> open_reached(const PathReach& reach) {
    if (reach.error != 0) return std::unexpected(reach.error);
    const HeldName& reached = reach.reached;
    // Only a folder was reached without a name (the start, or by ".."), and
    // a folder is never read.
    if (!reached.folder) return std::unexpected(EISDIR);
    const int follow = reach.reached_through_procfs_link ? 0 : O_NOFOLLOW;
    int fd = -1;
    do {
        fd = ::openat(reached.folder.get(), reached.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | follow);
    } while (fd < 0 && errno == EINTR);
    // Gone, or a link now (refused by O_NOFOLLOW): no longer what was reached.
    if (fd < 0) return std::unexpected(errno == ENOENT || errno == ELOOP ? EAGAIN : errno);
    win32::UniqueFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (st.st_dev != reached.st.st_dev || st.st_ino != reached.st.st_ino) return std::unexpected(EAGAIN);
    return opened;
}

std::optional<PolicyEntry> PolicyEntry::take(PathReach&& reach) {
    if (reach.end != PathEnd::NoDescriptor || !S_ISREG(reach.reached.st.st_mode)) return std::nullopt;
    HeldName& entry = reach.named ? *reach.named : reach.reached;
    if (!entry.folder) return std::nullopt;
    return PolicyEntry(std::move(entry));
}

PolicyEntry::PolicyEntry(HeldName&& entry)
    : folder_(std::move(entry.folder)),
      entry_(std::move(entry.fd)),
      name_(std::move(entry.name)),
      device_(entry.st.st_dev),
      inode_(entry.st.st_ino) {}

void PolicyEntry::remove() const noexcept {
    struct stat now {};
    if (::fstatat(folder_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (now.st_dev != device_ || now.st_ino != inode_) return;
    ::unlinkat(folder_.get(), name_.c_str(), 0);
}

}  // namespace sandbox
