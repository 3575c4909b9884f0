// The temporary-directory handle.
#include <gtest/gtest.h>

#include <filesystem>

#include "index_data_test_util.h"
#include "temp_dir.h"

namespace pindle {
namespace {

using testing::ScratchDir;

TEST(TempDir, DeletesDirectoryUnlessKept) {
    ScratchDir scratch;
    std::string a = scratch / "a", b = scratch / "b";
    std::filesystem::create_directories(a + "/inner");
    std::filesystem::create_directories(b);
    { TempDir dir(a); }
    EXPECT_FALSE(std::filesystem::exists(a));
    {
        TempDir dir(b);
        dir.set_keep(true);
    }
    EXPECT_TRUE(std::filesystem::exists(b));
    // Moving the handle moves the ownership; only the last owner deletes.
    std::filesystem::create_directories(a);
    TempDir first(a);
    TempDir second = std::move(first);
    first.reset();
    EXPECT_TRUE(std::filesystem::exists(a));
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(a));
}

}  // namespace
}  // namespace pindle
