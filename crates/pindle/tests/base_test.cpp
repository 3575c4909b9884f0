#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crc32c.h"
#include "error.h"
#include "platform.h"

namespace pindle {
namespace {

TEST(Crc32c, KnownVectors) {
    struct Case {
        std::string text;
        std::uint32_t crc;
    };
    const std::vector<Case> cases = {
        {"", 0x00000000u},
        {"a", 0xC1D04330u},
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xFF'), 0x62A8AB43u},
    };
    for (const auto& c : cases) {
        auto* p = reinterpret_cast<const std::uint8_t*>(c.text.data());
        EXPECT_EQ(crc32c(c.text), c.crc) << c.text.size();
        EXPECT_EQ(crc32c_portable(p, c.text.size()), c.crc);
        if (crc32c_hardware_available()) {
            EXPECT_EQ(crc32c_hardware(p, c.text.size()), c.crc);
        }
    }
}

TEST(Crc32c, HardwareAndPortableAgreeOnRandomInput) {
    if (!crc32c_hardware_available()) GTEST_SKIP() << "no CRC-32C instruction on this processor";
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> buf(4096);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    for (std::size_t off = 0; off < 16; ++off) {
        for (std::size_t len : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 31u, 64u, 1000u, 4000u}) {
            ASSERT_EQ(crc32c_hardware(buf.data() + off, len), crc32c_portable(buf.data() + off, len)) << off << " " << len;
        }
    }
}

TEST(Error, ContextWrapsAndOutermostIsShown) {
    Error e("inner");
    Error wrapped = std::move(e).context("middle").context("outer");
    EXPECT_EQ(wrapped.message(), "outer");
    EXPECT_EQ(wrapped.chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
}

TEST(Error, SystemErrorsCarryTheirCode) {
    Error e = Error::from_os(ENOENT);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.os_code(), ENOENT);
    Result<int> r = fail_os(EACCES);
    auto wrapped = with_context(std::move(r), "failed to open spill file: x");
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().message(), "failed to open spill file: x");
    EXPECT_EQ(wrapped.error().chain().back(), "Permission denied (os error 13)");
}

TEST(BrokenInvariant, ExitsWith101) {
    EXPECT_EXIT(broken_invariant("boom"), ::testing::ExitedWithCode(101), "boom");
}

TEST(Platform, Basics) {
    EXPECT_GT(platform::current_process_id(), 0u);
    EXPECT_GE(platform::processor_count(), 1u);
    auto mem = platform::total_physical_memory();
    ASSERT_TRUE(mem.has_value());
    EXPECT_GT(*mem, 64u << 20);
    EXPECT_NE(platform::system_random_u64(), platform::system_random_u64());
    auto missing = platform::canonical_path("/definitely/not/here");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace pindle
