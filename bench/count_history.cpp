// Times the history count of the index build alone: `count_history REPO
// [REV]` opens the repository as the build does, counts the commits of REV's
// history (default HEAD) and prints the count and the seconds it took, the
// repository opening included.
#include <chrono>
#include <cstdio>
#include <string>

#include "git.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: count_history REPO [COMMIT]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    auto repo = pindle::git::Repository::open(argv[1]);
    if (!repo) {
        std::fprintf(stderr, "count_history: %s\n", repo.error().message().c_str());
        return 1;
    }
    auto handle = repo->working_handle();
    if (!handle) {
        std::fprintf(stderr, "count_history: %s\n", handle.error().message().c_str());
        return 1;
    }
    auto commit = argc == 3 ? pindle::git::ObjectId::from_hex(argv[2]) : handle->head_commit();
    if (!commit) {
        std::fprintf(stderr, "count_history: %s\n", commit.error().message().c_str());
        return 1;
    }
    auto count = pindle::git::count_commits(*handle, *commit);
    if (!count) {
        std::fprintf(stderr, "count_history: %s\n", count.error().message().c_str());
        return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%llu %.3f\n", static_cast<unsigned long long>(*count), took.count());
    return 0;
}
