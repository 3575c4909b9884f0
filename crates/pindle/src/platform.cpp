#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pindle::platform {

namespace {

// One directory this process holds a lock on.
struct LockedDirectory {
    std::uint64_t id;
    std::string path;
    int fd;
};

// The directories this process holds locks on. Its mutex also keeps renames
// and the removal on termination apart. Never destroyed: the termination
// thread may still hold it while exit() runs static destructors.
struct LockedDirectories {
    std::mutex mutex;
    std::vector<LockedDirectory> entries;
    std::uint64_t next_id = 1;
};

LockedDirectories& locked_directories() {
    static auto* registry = new LockedDirectories;
    return *registry;
}

// Opens a directory for reading without following a link in its last
// component: a link fails with ELOOP or ENOTDIR.
int open_directory_nofollow(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Empties the open directory `dir`, depth first. Every entry is unlinked
// where it is (a link goes, its target stays), and only directories opened
// without following links are entered, so nothing outside `dir` is touched.
// Gives the first error (errno), 0 when everything went.
int remove_contents(int dir) {
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return errno;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        const int err = errno;
        ::close(listing);
        return err;
    }
    int first_error = 0;
    auto note = [&](int err) {
        if (first_error == 0) first_error = err;
    };
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (::unlinkat(dir, entry->d_name, 0) == 0 || errno == ENOENT) continue;
        const int unlink_error = errno;
        // Linux refuses a directory with EISDIR, POSIX allows EPERM.
        if (unlink_error != EISDIR && unlink_error != EPERM) {
            note(unlink_error);
            continue;
        }
        const int sub = open_directory_nofollow(dir, entry->d_name);
        if (sub < 0) {
            if (errno != ENOENT) note(errno == ENOTDIR ? unlink_error : errno);
            continue;
        }
        if (const int err = remove_contents(sub)) note(err);
        ::close(sub);
        if (::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
    }
    ::closedir(entries);
    return first_error;
}

// Removes the directory `name` inside `parent` (AT_FDCWD for a path), open
// as `dir`, with everything in it. Entries that appear meanwhile (a thread
// of an interrupted build still writing) are removed on a next round.
int remove_directory_at(int parent, const char* name, int dir) {
    constexpr int kRounds = 100;
    for (int round = 1;; ++round) {
        const int err = remove_contents(dir);
        if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
        if (err != 0) return err;
        if ((errno != ENOTEMPTY && errno != EEXIST) || round == kRounds) return errno;
    }
}

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void system_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            broken_invariant("failed to read the system random source");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::uint64_t system_random_u64() {
    std::uint64_t v = 0;
    system_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return v;
}

std::optional<std::uint64_t> total_physical_memory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::size_t processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

void limit_heap_arenas() { ::mallopt(M_ARENA_MAX, 2); }

// Under AddressSanitizer or ThreadSanitizer the sanitizer's allocator owns
// the heap and the C library's is never set up; trimming would set it up on
// the spot, and two threads doing that at once crash in it. GCC tells of the
// sanitizers by macros, Clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PINDLE_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PINDLE_SANITIZER_HEAP 1
#endif
#endif

void release_free_heap() {
#ifndef PINDLE_SANITIZER_HEAP
    ::malloc_trim(0);
#endif
}

std::uint64_t performance_counter() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

Result<std::string> canonical_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail_os(errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
}

Result<std::string> current_directory() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return fail_os(ec.value());
    return p.string();
}

Status create_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return fail_os(errno);
    return {};
}

Status create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail_os(ec.value());
    return {};
}

Status rename_path(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(locked_directories().mutex);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
    return {};
}

Status remove_all(const std::string& path) {
    const int dir = open_directory_nofollow(AT_FDCWD, path.c_str());
    if (dir < 0) {
        if (errno == ENOENT) return {};
        if (errno != ENOTDIR && errno != ELOOP) return fail_os(errno);
        // A file or a link: removed itself.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_os(errno);
        return {};
    }
    const int err = remove_directory_at(AT_FDCWD, path.c_str(), dir);
    ::close(dir);
    if (err != 0) return fail_os(err);
    return {};
}

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

Status sync_path(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail_os(err);
    return {};
}

// ---- locked directories ----

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void DirectoryLock::release() noexcept {
    if (id_ == 0) return;
    auto& registry = locked_directories();
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(registry.mutex);
        std::erase_if(registry.entries, [&](const LockedDirectory& entry) {
            if (entry.id != id_) return false;
            fd = entry.fd;
            return true;
        });
    }
    // Closing the last descriptor of the directory drops the lock.
    if (fd >= 0) ::close(fd);
    id_ = 0;
}

Result<DirectoryLock> create_locked_directory(const std::string& path) {
    auto& registry = locked_directories();
    // Held from the creation to the entry in the list, so that a termination
    // never misses a directory this process has made.
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (::mkdir(path.c_str(), 0777) != 0) return fail_os(errno);
    const int fd = open_directory_nofollow(AT_FDCWD, path.c_str());
    if (fd < 0) {
        // Gone already: another process's sweep found it before it was locked.
        if (errno == ENOENT) return fail_os(EEXIST);
        const int err = errno;
        (void)::rmdir(path.c_str());
        return fail_os(err);
    }
    // On a file system without locks the directory goes unlocked: no sweep
    // there can take a lock either, so none removes it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // A sweep holds it and is removing it.
        ::close(fd);
        return fail_os(EEXIST);
    }
    // A sweep may have removed it between the creation and the lock (and
    // someone may have made the name again): the lock must be on what the
    // name leads to.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || !same_file(held, named)) {
        ::close(fd);
        return fail_os(EEXIST);
    }
    const std::uint64_t id = registry.next_id++;
    registry.entries.push_back({id, path, fd});
    return DirectoryLock(id);
}

Result<DirectoryLock> move_locked_directory(const std::string& from, const std::string& to) {
    auto& registry = locked_directories();
    const int fd = open_directory_nofollow(AT_FDCWD, from.c_str());
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Held from the rename to the entry in the list, so that a termination
    // never misses the directory under its new name.
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return fail_os(err);
    }
    struct stat held {
    }, named{};
    if (!locked || ::fstat(fd, &held) != 0 || ::lstat(to.c_str(), &named) != 0 || !same_file(held, named)) {
        if (fd >= 0) ::close(fd);
        return DirectoryLock();
    }
    const std::uint64_t id = registry.next_id++;
    registry.entries.push_back({id, to, fd});
    return DirectoryLock(id);
}

void remove_unlocked_directories(const std::string& dir, const std::function<bool(std::string_view)>& is_candidate) {
    const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    std::vector<std::string> names;
    const int listing = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr) {
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view name(entry->d_name);
            if (name != "." && name != ".." && is_candidate(name)) names.emplace_back(name);
        }
        ::closedir(entries);
    } else if (listing >= 0) {
        ::close(listing);
    }
    for (const std::string& name : names) {
        // A link or a file named like a candidate fails here and stays.
        const int fd = open_directory_nofollow(parent, name.c_str());
        if (fd < 0) continue;
        // A lock that cannot be taken belongs to a running build. Once it is
        // taken the name must still lead to the locked directory: a build
        // moves its staging directory into place before it lets go of it.
        struct stat held {
        }, named{};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
            (void)remove_directory_at(parent, name.c_str(), fd);
        }
        ::close(fd);
    }
    ::close(parent);
}

void remove_locked_directories_on_termination() {
    sigset_t signals;
    ::sigemptyset(&signals);
    for (const int sig : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaddset(&signals, sig);
    }
    if (::sigisemptyset(&signals)) return;
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    try {
        std::thread([signals] {
            int sig = 0;
            while (::sigwait(&signals, &sig) != 0) {}
            auto& registry = locked_directories();
            // Never unlocked: renames and new locks wait until the process is gone.
            registry.mutex.lock();
            for (const LockedDirectory& entry : registry.entries) {
                // Only while the path still leads to the locked directory.
                struct stat held {
                }, named{};
                if (::fstat(entry.fd, &held) == 0 && ::lstat(entry.path.c_str(), &named) == 0 &&
                    same_file(held, named)) {
                    (void)remove_all(entry.path);
                }
            }
            ::signal(sig, SIG_DFL);
            sigset_t only;
            ::sigemptyset(&only);
            ::sigaddset(&only, sig);
            ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
            ::raise(sig);
            ::_exit(128 + sig);
        }).detach();
    } catch (...) {
        // Without the thread the signals keep their default action.
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pindle::platform
