#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <malloc.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace pindle::platform {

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

void release_free_heap() { ::malloc_trim(0); }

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
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
    return {};
}

Status remove_all(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail_os(ec.value());
    return {};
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
