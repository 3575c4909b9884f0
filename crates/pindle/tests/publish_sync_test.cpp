// The crash-safe publish of an index directory: every file and the staging
// directory are flushed to storage before the rename, the cache directory
// after it, and a failed flush is the write's error. This program is linked
// with fsync and rename wrapped (-Wl,--wrap), so the test sees each call with
// the path it concerns and can make one fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "disk_index.h"
#include "index_data_test_util.h"
#include "serialization.h"

extern "C" int __real_fsync(int fd);
extern "C" int __real_rename(const char* from, const char* to);

namespace {

struct Call {
    std::string what;  // "fsync" or "rename"
    std::string path;  // fsync: the file's path; rename: the source
    std::string to;    // rename: the target
};

std::vector<Call> g_calls;
// Paths whose fsync fails with EIO; empty for none.
std::function<bool(const std::string& path)> g_fails;

std::string path_of(int fd) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

extern "C" int __wrap_fsync(int fd) {
    const std::string path = path_of(fd);
    g_calls.push_back({"fsync", path, ""});
    if (g_fails && g_fails(path)) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
    g_calls.push_back(
        {"rename", std::filesystem::weakly_canonical(from).string(), std::filesystem::weakly_canonical(to).string()});
    return __real_rename(from, to);
}

namespace pindle {
namespace {

namespace fs = std::filesystem;
using testing::list_dir;
using testing::make_config;
using testing::ScratchDir;

const std::string kHex = "0102030405060708090a0b0c0d0e0f1011121314";

Result<DiskIndex> write_small_index(const std::string& scratch) {
    auto config = make_config(scratch + "/spill");
    EXPECT_TRUE(add_postings(*config, 0, std::vector<NgramHash>{1, 2, 3}));
    auto merge = finalize_postings(std::move(*config));
    EXPECT_TRUE(merge);
    return write_disk_index(scratch + "/cache", testing::test_commit(), 3, DocumentList{"a.txt"}, std::move(*merge),
                            "github-sparse-freq", {});
}

// Position of the first call matching, or -1.
long position(const std::string& what, const std::string& path) {
    for (std::size_t i = 0; i < g_calls.size(); ++i) {
        if (g_calls[i].what == what && g_calls[i].path == path) return static_cast<long>(i);
    }
    return -1;
}

class PublishSync : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_fails = nullptr;
    }
    void TearDown() override { g_fails = nullptr; }
};

TEST_F(PublishSync, FilesAndStagingReachTheDiskBeforeTheRenameAndTheCacheDirectoryAfter) {
    ScratchDir scratch;
    const std::string root = fs::canonical(scratch.path()).string();
    auto index = write_small_index(root);
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(read_metadata(index->index_dir + "/metadata.json"), (IndexMetadata{4, 3}));

    long renamed = -1;
    for (std::size_t i = 0; i < g_calls.size(); ++i) {
        if (g_calls[i].what == "rename" && g_calls[i].to == root + "/cache/" + kHex) renamed = static_cast<long>(i);
    }
    ASSERT_GE(renamed, 0);
    const std::string staging = g_calls[static_cast<std::size_t>(renamed)].path;
    EXPECT_TRUE(fs::path(staging).filename().string().starts_with(kHex + ".staging.")) << staging;

    const long staging_synced = position("fsync", staging);
    EXPECT_GE(staging_synced, 0);
    EXPECT_LT(staging_synced, renamed);
    for (const char* name : {"postings.bin", "index.bin", "metadata.json"}) {
        const long synced = position("fsync", staging + "/" + name);
        EXPECT_GE(synced, 0) << name;
        EXPECT_LT(synced, staging_synced) << name;
    }
    EXPECT_GT(position("fsync", root + "/cache"), renamed);
}

// The staging directory stays as after any failed write (the next build
// removes it); a failure after the rename leaves the published index.
TEST_F(PublishSync, AFailedFlushIsTheWritesError) {
    struct Case {
        const char* name;
        const char* member;  // a file in the staging directory; "" for the directory itself
        bool cache_dir;      // the cache directory, flushed after the rename
    };
    const std::vector<Case> cases = {
        {"postings.bin", "postings.bin", false},   {"index.bin", "index.bin", false},
        {"metadata.json", "metadata.json", false}, {"the staging directory", "", false},
        {"the cache directory", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string root = fs::canonical(scratch.path()).string();
        const std::string cache = root + "/cache";
        g_fails = [&](const std::string& path) {
            if (c.cache_dir) return path == cache;
            const fs::path p(path);
            const fs::path dir = *c.member ? p.parent_path() : p;
            return dir.parent_path() == cache && is_staging_dir_name(dir.filename().string()) &&
                   (!*c.member || p.filename() == c.member);
        };
        auto index = write_small_index(root);
        g_fails = nullptr;

        ASSERT_FALSE(index);
        EXPECT_EQ(index.error().message(), "Input/output error (os error 5)");
        EXPECT_EQ(index.error().os_code(), EIO);
        const auto names = list_dir(cache);
        ASSERT_EQ(names.size(), 1u);
        if (c.cache_dir) {
            EXPECT_EQ(names[0], kHex);
        } else {
            EXPECT_TRUE(is_staging_dir_name(names[0])) << names[0];
            EXPECT_EQ(list_dir(cache + "/" + names[0]),
                      (std::vector<std::string>{"index.bin", "metadata.json", "postings.bin"}));
        }
    }
}

}  // namespace
}  // namespace pindle
