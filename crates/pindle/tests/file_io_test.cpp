// Buffered file reader and writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <numeric>

#include "file_io.h"
#include "index_data_test_util.h"

namespace pindle {
namespace {

using testing::read_bytes;
using testing::ScratchDir;

TEST(FileWriter, WritesSmallAndLargePiecesInOrder) {
    // Early write-back only hints the system: the bytes are the same.
    for (bool write_back_early : {false, true}) {
        SCOPED_TRACE(write_back_early ? "write-back early" : "plain");
        ScratchDir scratch;
        std::string path = scratch / "out.bin";
        std::vector<std::uint8_t> expected;
        {
            auto writer = FileWriter::create(path, 16);
            ASSERT_TRUE(writer);
            if (write_back_early) writer->write_back_early();
            // Pieces smaller than, equal to and larger than the buffer.
            for (std::size_t size : {3u, 16u, 1u, 40u, 15u, 0u, 17u}) {
                std::vector<std::uint8_t> piece(size);
                std::iota(piece.begin(), piece.end(), static_cast<std::uint8_t>(expected.size()));
                ASSERT_TRUE(writer->write(piece.data(), piece.size()));
                expected.insert(expected.end(), piece.begin(), piece.end());
            }
            ASSERT_TRUE(writer->write_u32_le(0x04030201u));
            expected.insert(expected.end(), {1, 2, 3, 4});
            EXPECT_EQ(writer->bytes_written(), expected.size());
            ASSERT_TRUE(writer->close());
            EXPECT_FALSE(writer->is_open());
        }
        EXPECT_EQ(read_bytes(path), expected);
    }
}

TEST(FileWriter, WriteBackEarlyIsNoErrorWhereTheFileCannotTakeIt) {
    // A device has no pages to write back; the writes still succeed.
    auto writer = FileWriter::create("/dev/null", 8);
    if (!writer) GTEST_SKIP() << "no /dev/null";
    writer->write_back_early();
    EXPECT_TRUE(writer->write(std::string_view("0123456789abcdef")));
    EXPECT_TRUE(writer->write(std::string_view("1234")));
    EXPECT_TRUE(writer->close());
}

TEST(FileWriter, ReleasedWriterFlushesWhatItHolds) {
    ScratchDir scratch;
    std::string path = scratch / "out.bin";
    {
        auto writer = FileWriter::create(path, 1024);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(std::string_view("abc")));
    }
    EXPECT_EQ(read_bytes(path), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(FileWriter, CreateTruncatesAndReportsSystemErrors) {
    ScratchDir scratch;
    std::string path = scratch / "out.bin";
    ASSERT_TRUE(write_whole_file(path, "a longer text"));
    ASSERT_TRUE(write_whole_file(path, "short"));
    EXPECT_EQ(read_bytes(path).size(), 5u);

    auto missing = FileWriter::create(scratch / "no/such/dir", 16);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(FileWriter, FullDeviceFailsOnFlushWithTheSystemError) {
    auto writer = FileWriter::create("/dev/full", 8);
    if (!writer) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(writer->write(std::string_view("1234")));
    auto flushed = writer->flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().os_code(), ENOSPC);
    EXPECT_EQ(flushed.error().message(), "No space left on device (os error 28)");
    // A write larger than the buffer goes straight through and fails the same way.
    auto direct = writer->write(std::string_view("0123456789abcdef"));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().os_code(), ENOSPC);
}

// Bytes written into the buffer's room and committed come out in order with
// plain writes; asking for more room than is left flushes first.
TEST(FileWriter, RoomAndCommitMixWithWrites) {
    ScratchDir scratch;
    std::string path = scratch / "out.bin";
    {
        auto writer = FileWriter::create(path, 8);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(std::string_view("ab")));
        auto room = writer->room(6);
        ASSERT_TRUE(room);
        std::memcpy(*room, "cdefXX", 6);
        writer->commit(4);       // only "cdef" is used
        room = writer->room(5);  // 2 bytes left: flushes, then gives the whole buffer
        ASSERT_TRUE(room);
        std::memcpy(*room, "ghijk", 5);
        writer->commit(5);
        ASSERT_TRUE(writer->write(std::string_view("lmnopqrstu")));
        EXPECT_EQ(writer->bytes_written(), 21u);
        ASSERT_TRUE(writer->close());
    }
    const std::string expected = "abcdefghijklmnopqrstu";
    EXPECT_EQ(read_bytes(path), std::vector<std::uint8_t>(expected.begin(), expected.end()));

    auto full = FileWriter::create("/dev/full", 8);
    if (!full) return;
    ASSERT_TRUE(full->write(std::string_view("1234567")));
    auto refused = full->room(4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), ENOSPC);
}

// peek() gives a piece of the file in one run of bytes, also across buffer
// refills, without consuming it; consume() moves on; reads and peeks mix.
TEST(FileReader, PeeksAcrossRefillsAndReportsAnEarlyEnd) {
    ScratchDir scratch;
    std::string path = scratch / "in.bin";
    std::string contents;
    for (int i = 0; i < 34; ++i) contents.push_back(static_cast<char>(i));
    ASSERT_TRUE(write_whole_file(path, contents));

    auto reader = FileReader::open(path, 8);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->buffer_size(), 8u);
    std::size_t at = 0;
    for (std::size_t size : {3u, 8u, 1u, 7u, 8u}) {
        SCOPED_TRACE(at);
        auto piece = reader->peek(size);
        ASSERT_TRUE(piece);
        for (std::size_t i = 0; i < size; ++i) EXPECT_EQ((*piece)[i], at + i);
        EXPECT_GE(reader->buffered_size(), size);
        EXPECT_EQ(reader->buffered(), *piece);
        reader->consume(size);
        at += size;
    }
    auto word = reader->read_u32_le();
    ASSERT_TRUE(word);
    EXPECT_EQ(*word, 0x1e1d1c1bu);
    // Three bytes are left: a peek of four fails, and keeps them readable.
    auto past = reader->peek(4);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "unexpected end of file");
    auto last = reader->peek(3);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)[2], 33);
}

TEST(FileReader, ReadsExactlyAndReportsAnEarlyEnd) {
    ScratchDir scratch;
    std::string path = scratch / "in.bin";
    std::string contents;
    for (int i = 0; i < 100; ++i) contents.push_back(static_cast<char>(i));
    ASSERT_TRUE(write_whole_file(path, contents));

    auto reader = FileReader::open(path, 7);
    ASSERT_TRUE(reader);
    auto first = reader->read_u32_le();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0x03020100u);
    std::vector<std::uint8_t> big(60);
    ASSERT_TRUE(reader->read_exact(big.data(), big.size()));
    EXPECT_EQ(big.front(), 4);
    EXPECT_EQ(big.back(), 63);
    std::vector<std::uint8_t> rest(36);
    ASSERT_TRUE(reader->read_exact(rest.data(), rest.size()));
    EXPECT_EQ(rest.back(), 99);
    auto past = reader->read_u32_le();
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "unexpected end of file");

    auto missing = FileReader::open(scratch / "missing", 8);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// Opening takes only a regular file, without waiting on a FIFO that has no
// writer; reads give exactly what was asked or fail, also when the file
// shrank after it was opened.
TEST(RegularFile, TakesOnlyRegularFilesAndReadsExactly) {
    ScratchDir scratch;
    ASSERT_TRUE(write_whole_file(scratch / "f", "0123456789"));
    auto file = RegularFile::open(scratch / "f");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 10u);
    char got[4] = {};
    ASSERT_TRUE(file->read_at(3, got, 4));
    EXPECT_EQ(std::string(got, 4), "3456");
    auto past = file->read_at(8, got, 4);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "unexpected end of file");
    ASSERT_EQ(::truncate((scratch / "f").c_str(), 2), 0);
    EXPECT_EQ(file->size(), 10u);
    EXPECT_FALSE(file->read_at(0, got, 4));

    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (scratch / "zero").c_str()), 0);
    for (const char* name : {"fifo", "zero", "."}) {
        SCOPED_TRACE(name);
        auto refused = RegularFile::open(scratch / name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().os_code(), ENODEV);
    }
    auto missing = RegularFile::open(scratch / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(FileIo, WholeFilesAndPaths) {
    ScratchDir scratch;
    ASSERT_TRUE(write_whole_file(scratch / "f", "hello"));
    auto text = read_whole_file(scratch / "f");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "hello");
    EXPECT_FALSE(read_whole_file(scratch / "nothing"));
    EXPECT_EQ(join_path("a", "b"), "a/b");
    EXPECT_EQ(join_path("a/", "b"), "a/b");
}

}  // namespace
}  // namespace pindle
