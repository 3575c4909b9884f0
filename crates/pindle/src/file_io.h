// Buffered file reading and writing over plain POSIX descriptors, used for the
// spill segments and the index files, and the one loop that writes a whole
// buffer to a descriptor. Failures keep the system's error code
// (errno) so that messages read "<system text> (os error N)". Writes that the
// system completes only partly are continued until every byte is out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace pindle {

// Hands every byte to the descriptor: a partial write is continued and an
// interrupted one (EINTR) retried; a write that takes no byte fails with EIO.
Status write_all(int fd, const void* data, std::size_t size);
inline Status write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

// Writes a file through a buffer of a fixed size. Bytes reach the file when the
// buffer fills, on flush() and on close(). Releasing a writer that was not
// closed flushes what it still holds (ignoring errors) and closes the file.
class FileWriter {
public:
    FileWriter() = default;
    ~FileWriter();
    FileWriter(FileWriter&& other) noexcept;
    FileWriter& operator=(FileWriter&& other) noexcept;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates the file (or truncates an existing one) for writing.
    static Result<FileWriter> create(const std::string& path, std::size_t buffer_size);

    Status write(const void* data, std::size_t size) {
        if (fd_ >= 0 && size <= capacity_ - used_) {
            if (size != 0) std::memcpy(buffer_.get() + used_, data, size);
            used_ += size;
            total_ += size;
            return {};
        }
        return write_slow(data, size);
    }
    Status write(std::span<const std::uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
    Status write(std::string_view text) { return write(text.data(), text.size()); }
    Status write_u32_le(std::uint32_t value);

    // Free room for `size` bytes (at most buffer_size()) inside the buffer,
    // flushing it first when it lacks that room. The caller writes into the
    // room and then hands the bytes it used to commit().
    Result<std::uint8_t*> room(std::size_t size) {
        if (fd_ >= 0 && size <= capacity_ - used_) return buffer_.get() + used_;
        return room_slow(size);
    }
    // Accepts `size` bytes written into the room given by room().
    void commit(std::size_t size) {
        used_ += size;
        total_ += size;
    }

    // Writes `size` bytes at `offset` of the file, over bytes already written;
    // every buffered byte is handed to the system first. Later write() calls
    // go on at the end as before.
    Status write_at(std::uint64_t offset, const void* data, std::size_t size);

    // Hands every buffered byte to the system.
    Status flush();
    // Flushes, then closes the file; a failure of either is reported.
    Status close();

    // For a file that is to be synced once written: from now on the bytes
    // handed to the system also start on their way to storage at once, so
    // that they go out while the file is still being written rather than
    // all in the final sync.
    void write_back_early() { write_back_ = true; }

    bool is_open() const { return fd_ >= 0; }
    // Bytes accepted by write() so far (buffered or not).
    std::uint64_t bytes_written() const { return total_; }
    std::size_t buffer_size() const { return capacity_; }

private:
    FileWriter(int fd, std::size_t buffer_size);
    Status write_through(const std::uint8_t* data, std::size_t size);
    Status write_slow(const void* data, std::size_t size);
    Result<std::uint8_t*> room_slow(std::size_t size);
    void release() noexcept;

    int fd_ = -1;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::uint64_t total_ = 0;
    bool write_back_ = false;
};

// Reads a file through a buffer of a fixed size.
class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&& other) noexcept;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    static Result<FileReader> open(const std::string& path, std::size_t buffer_size);

    // Reads exactly `size` bytes; the file ending first is the error
    // "unexpected end of file".
    Status read_exact(void* out, std::size_t size);
    Result<std::uint32_t> read_u32_le();

    // Makes the next `size` bytes (at most buffer_size()) readable in one
    // piece inside the buffer and gives their address, without consuming
    // them; they stay valid until the next peek or read. The file ending
    // first is the error "unexpected end of file".
    Result<const std::uint8_t*> peek(std::size_t size) {
        if (size <= end_ - pos_) return buffer_.get() + pos_;
        return peek_slow(size);
    }
    // Consumes `size` bytes made readable by peek().
    void consume(std::size_t size) { pos_ += size; }
    // The bytes already in the buffer and not yet consumed.
    const std::uint8_t* buffered() const { return buffer_.get() + pos_; }
    std::size_t buffered_size() const { return end_ - pos_; }

    bool is_open() const { return fd_ >= 0; }
    std::size_t buffer_size() const { return capacity_; }

private:
    FileReader(int fd, std::size_t buffer_size);
    // Refills the buffer; gives the number of bytes now available (0 at the end).
    Result<std::size_t> fill();
    Result<const std::uint8_t*> peek_slow(std::size_t size);

    int fd_ = -1;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// A regular file read at given offsets, for input that may be anything at
// all: opening never blocks (a FIFO without a writer is no wait), and a
// path that names anything but a regular file (a FIFO, a device, a folder)
// is refused with ENODEV right after opening, before any byte is read. The
// size is the one the file had when opened; a file that has shrunk since
// makes read_at() fail rather than give fewer bytes.
//
// A size costs nothing to claim: a sparse file (`truncate -s 100G`) has
// one without holding the bytes. Readers that size memory or work by a
// file check it against a bound of their own first, and can tell such a
// file by the storage it really takes (allocated()).
class RegularFile {
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    static Result<RegularFile> open(const std::string& path);

    std::uint64_t size() const { return size_; }
    // The bytes of storage the file took when opened: about its size for a
    // file written out, far less for one that is mostly holes.
    std::uint64_t allocated() const { return allocated_; }
    // Reads exactly `size` bytes at `offset`; the file ending first is the
    // error "unexpected end of file".
    Status read_at(std::uint64_t offset, void* out, std::size_t size) const;

private:
    explicit RegularFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t allocated_ = 0;
};

// Reads a whole file into memory.
Result<std::string> read_whole_file(const std::string& path);

// Creates or truncates a file and writes `contents` to it.
Status write_whole_file(const std::string& path, std::string_view contents);

// Joins a directory and a name with "/" (no separator doubled).
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace pindle
