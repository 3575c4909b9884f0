/*
 * Wraps POSIX descriptors in move-only owners that close them on destruction, and turns each
 * failed system call into an error carrying its errno. The writer gathers small writes in its
 * buffer and hands full buffers and large remainders to write_all; the reader refills its buffer
 * or reads large requests straight into the destination. Both treat a negative descriptor as
 * closed or moved from. The regular-file reader keeps no position and reads at explicit offsets.
 * Loops retry interrupted calls and continue partial ones, so callers get every byte or an error.
 */
#include "file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform.h"

namespace pindle {

// A size of 0 succeeds without touching the descriptor. If 10 bytes are due and the system takes
// 6, the next round writes the remaining 4 from bytes + 6. After a failure, part of the data may
// already be in the file.
Status write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        // Without this check, a write that takes nothing would make the loop spin forever, because
        // size would not shrink.
        if (n == 0) return fail_os(EIO);
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// ---- FileWriter ----

FileWriter::FileWriter(int fd, std::size_t buffer_size)
    : fd_(fd),
      buffer_(new std::uint8_t[std::max<std::size_t>(buffer_size, 1)]),
      capacity_(std::max<std::size_t>(buffer_size, 1)) {}

FileWriter::~FileWriter() { release(); }

// The source is left with descriptor -1 and no capacity, so its destructor does nothing and a
// later write() on it falls through to write_slow, which answers EBADF.
FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)),
      total_(std::exchange(other.total_, 0)),
      write_back_(std::exchange(other.write_back_, false)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
    if (this != &other) {
        // The file held so far must be flushed and closed before its descriptor and buffer are
        // replaced; otherwise its buffered bytes would be lost and the descriptor leaked.
        release();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
        used_ = std::exchange(other.used_, 0);
        total_ = std::exchange(other.total_, 0);
        write_back_ = std::exchange(other.write_back_, false);
    }
    return *this;
}

void FileWriter::release() noexcept {
    if (fd_ < 0) return;
    (void)flush();
    ::close(fd_);
    fd_ = -1;
}

Result<FileWriter> FileWriter::create(const std::string& path, std::size_t buffer_size) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno);
    return FileWriter(fd, buffer_size);
}

// Bypasses the buffer, so callers must have emptied it first, or the bytes would land in the file
// ahead of older ones. Writeback is started only after the whole write has succeeded.
Status FileWriter::write_through(const std::uint8_t* data, std::size_t size) {
    if (fd_ < 0) return fail_os(EBADF);
    Status written = write_all(fd_, data, size);
    if (written && write_back_) platform::start_writeback(fd_);
    return written;
}

// Takes over when write() finds too little room. With a capacity of 8 and 6 bytes used, a write of
// 5 puts 2 in the buffer, flushes 8 and buffers the last 3. A write of 12 also puts 2 in, but the
// remaining 10 fill at least a whole buffer and go straight to the file. The total counts the
// bytes on acceptance, even if the flush then fails.
Status FileWriter::write_slow(const void* data, std::size_t size) {
    if (fd_ < 0) return fail_os(EBADF);
    if (size == 0) return {};
    auto* bytes = static_cast<const std::uint8_t*>(data);
    total_ += size;
    if (size <= capacity_ - used_) {
        std::memcpy(buffer_.get() + used_, bytes, size);
        used_ += size;
        return {};
    }
    // Fill the buffer up, write it, then either buffer the rest or send a
    // large remainder straight to the file.
    std::size_t head = capacity_ - used_;
    std::memcpy(buffer_.get() + used_, bytes, head);
    used_ += head;
    bytes += head;
    size -= head;
    if (auto s = flush(); !s) return s;
    if (size >= capacity_) return write_through(bytes, size);
    std::memcpy(buffer_.get(), bytes, size);
    used_ = size;
    return {};
}

// A successful flush leaves used_ at 0, so the start of the buffer is the free room and commit()
// counts from there. A request above the capacity could not be met by any flush, so it ends the
// program.
Result<std::uint8_t*> FileWriter::room_slow(std::size_t size) {
    if (fd_ < 0) return fail_os(EBADF);
    if (size > capacity_) broken_invariant("FileWriter::room asked for more than the buffer holds");
    if (auto s = flush(); !s) return fail(std::move(s.error()));
    return buffer_.get();
}

// Shifting out the low byte first fixes the file's byte order whatever the host's: 0x12345678 is
// stored as 78 56 34 12.
Status FileWriter::write_u32_le(std::uint32_t value) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return write(b, 4);
}

Status FileWriter::flush() {
    if (fd_ < 0) return fail_os(EBADF);
    if (used_ == 0) return {};
    std::size_t n = used_;
    // The buffer is emptied even on failure, so that a released writer does
    // not try the same bytes again.
    used_ = 0;
    return write_through(buffer_.get(), n);
}

Status FileWriter::write_at(std::uint64_t offset, const void* data, std::size_t size) {
    if (fd_ < 0) return fail_os(EBADF);
    // The range to overwrite may still sit in the buffer. If it were flushed after the pwrite, the
    // old bytes would replace the new ones.
    if (auto s = flush(); !s) return s;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        // pwrite leaves the file position alone, which is why later buffered writes still continue
        // at the end.
        ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return fail_os(EIO);
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// The descriptor is given up even when the flush or the close fails, so a second call returns
// success and the destructor has nothing left to do. A flush error takes precedence over a close
// error, and an interrupted close is neither retried nor reported.
Status FileWriter::close() {
    if (fd_ < 0) return {};
    Status flushed = flush();
    int rc = ::close(fd_);
    int err = errno;
    fd_ = -1;
    if (!flushed) return flushed;
    if (rc != 0 && err != EINTR) return fail_os(err);
    return {};
}

// ---- FileReader ----

FileReader::FileReader(int fd, std::size_t buffer_size)
    : fd_(fd),
      buffer_(new std::uint8_t[std::max<std::size_t>(buffer_size, 1)]),
      capacity_(std::max<std::size_t>(buffer_size, 1)) {}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      pos_(std::exchange(other.pos_, 0)),
      end_(std::exchange(other.end_, 0)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
        pos_ = std::exchange(other.pos_, 0);
        end_ = std::exchange(other.end_, 0);
    }
    return *this;
}

Result<FileReader> FileReader::open(const std::string& path, std::size_t buffer_size) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno);
    return FileReader(fd, buffer_size);
}

// Drops whatever the buffer held, so it may be called only once everything has been consumed.
Result<std::size_t> FileReader::fill() {
    pos_ = 0;
    end_ = 0;
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.get(), capacity_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        end_ = static_cast<std::size_t>(n);
        return end_;
    }
}

// Buffered bytes go first, and a direct read happens only with an empty buffer, which keeps the
// file order. With a capacity of 4 and 3 bytes buffered, a request for 10 copies 3, then reads up
// to 7 directly; once fewer than 4 are missing, it refills the buffer. On failure, the bytes read
// so far are already consumed.
Status FileReader::read_exact(void* out, std::size_t size) {
    if (fd_ < 0) return fail_os(EBADF);
    auto* dst = static_cast<std::uint8_t*>(out);
    while (size > 0) {
        if (pos_ == end_) {
            if (size >= capacity_) {
                // Large reads go straight into the destination.
                ssize_t n = ::read(fd_, dst, size);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail_os(errno);
                }
                if (n == 0) return fail("unexpected end of file");
                dst += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            auto got = fill();
            if (!got) return fail(std::move(got.error()));
            if (*got == 0) return fail("unexpected end of file");
        }
        std::size_t take = std::min(size, end_ - pos_);
        std::memcpy(dst, buffer_.get() + pos_, take);
        pos_ += take;
        dst += take;
        size -= take;
    }
    return {};
}

Result<const std::uint8_t*> FileReader::peek_slow(std::size_t size) {
    if (fd_ < 0) return fail_os(EBADF);
    if (size > capacity_) broken_invariant("FileReader::peek asked for more than the buffer holds");
    // Move what is left to the front, then read behind it until enough is there.
    const std::size_t left = end_ - pos_;
    // The two ranges can overlap, hence memmove. With a capacity of 8, pos_ 6 and end_ 8, a peek
    // of 5 moves 2 bytes to the front and then reads up to 6 more behind them. Addresses from
    // earlier peeks no longer point at the same bytes.
    if (left != 0 && pos_ != 0) std::memmove(buffer_.get(), buffer_.get() + pos_, left);
    pos_ = 0;
    end_ = left;
    while (end_ < size) {
        ssize_t n = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return fail("unexpected end of file");
        end_ += static_cast<std::size_t>(n);
    }
    return buffer_.get();
}

Result<std::uint32_t> FileReader::read_u32_le() {
    std::uint8_t b[4];
    if (pos_ + 4 <= end_) {
        std::memcpy(b, buffer_.get() + pos_, 4);
        pos_ += 4;
    } else if (auto s = read_exact(b, 4); !s) {
        return fail(std::move(s.error()));
    }
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// ---- RegularFile ----

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      allocated_(std::exchange(other.allocated_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
        allocated_ = std::exchange(other.allocated_, 0);
    }
    return *this;
}

Result<RegularFile> RegularFile::open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno);
    // The object owns the descriptor from here on, so the error returns below close it too.
    RegularFile file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || st.st_blocks < 0) return fail_os(ENODEV);
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes, whatever the file system's block size.
    file.allocated_ = static_cast<std::uint64_t>(st.st_blocks) * 512;
    return file;
}

Status RegularFile::read_at(std::uint64_t offset, void* out, std::size_t size) const {
    if (fd_ < 0) return fail_os(EBADF);
    auto* dst = static_cast<std::uint8_t*>(out);
    while (size > 0) {
        // A larger offset would turn negative in the cast to off_t; no file reaches that far, so
        // it counts as the end.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return fail("unexpected end of file");
        ssize_t n = ::pread(fd_, dst, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return fail("unexpected end of file");
        dst += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// ---- whole files and paths ----

Result<std::string> read_whole_file(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno);
    std::string out;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, so the read's error is saved first.
            int err = errno;
            ::close(fd);
            return fail_os(err);
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_whole_file(const std::string& path, std::string_view contents) {
    auto writer = FileWriter::create(path, 8192);
    if (!writer) return fail(std::move(writer.error()));
    if (auto s = writer->write(contents); !s) return s;
    // Closing explicitly reports a failed final flush, which the destructor would swallow.
    return writer->close();
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

}  // namespace pindle
