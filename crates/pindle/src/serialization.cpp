#include "serialization.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ignore/src/utf8.h"

namespace pindle {

static_assert(std::endian::native == std::endian::little, "index files are written in the host's byte order");
static_assert(sizeof(IndexEntry) == 8, "an index entry is two u32 values");

void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

namespace {

// LEB128 into a small array; gives the number of bytes.
std::size_t leb128_into(std::uint8_t* out, std::uint64_t value) {
    std::size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(value);
    return n;
}

// LEB128 of a 32-bit value; gives the end of what it wrote (1 to 5 bytes).
inline std::uint8_t* put_leb128_u32(std::uint8_t* out, std::uint32_t value) {
    if (value < 0x80) {
        *out = static_cast<std::uint8_t>(value);
        return out + 1;
    }
    if (value < 0x4000) {
        out[0] = static_cast<std::uint8_t>(value | 0x80);
        out[1] = static_cast<std::uint8_t>(value >> 7);
        return out + 2;
    }
    return out + leb128_into(out, value);
}

void sort_ids(std::vector<DocumentId>& ids) {
    if (ids.size() < 21) {
        for (std::size_t i = 1; i < ids.size(); ++i) {
            DocumentId v = ids[i];
            std::size_t j = i;
            for (; j > 0 && ids[j - 1] > v; --j) ids[j] = ids[j - 1];
            ids[j] = v;
        }
    } else if (!std::is_sorted(ids.begin(), ids.end())) {
        std::sort(ids.begin(), ids.end());
    }
}

}  // namespace

namespace {

// Writes the lists one after the other on the calling thread.
Status write_postings_here(FileWriter& writer, PostingsMerge& merge, IndexTableStream* table) {
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> data;
    std::vector<DocumentId> sorted;
    for (;;) {
        NgramHash hash = 0;
        std::span<const DocumentId> ids;
        auto got = merge.next_view(hash, ids);
        if (!got) return fail(std::move(got.error()));
        if (!*got) break;
        // The merge hands over sorted lists; sorting is a safeguard.
        if (!std::is_sorted(ids.begin(), ids.end())) {
            sorted.assign(ids.begin(), ids.end());
            sort_ids(sorted);
            ids = sorted;
        }
        if (table) table->add(IndexEntry{hash, offset});
        const std::size_t count = ids.size();
        // At most 5 bytes per id, and at most 5 for the length.
        const std::size_t worst = 1 + 5 + count * 5;
        std::size_t size;
        if (worst <= writer.buffer_size()) {
            // The usual case: the list is encoded straight into the writer's
            // buffer, its data behind a one-byte length; a longer length
            // moves the data up once it is known.
            auto room = writer.room(worst);
            if (!room) return fail(std::move(room.error()));
            std::uint8_t* const head = *room;
            std::uint8_t* out = head + 2;
            DocumentId previous = 0;
            for (DocumentId id : ids) {
                out = put_leb128_u32(out, static_cast<std::uint32_t>(id - previous));
                previous = id;
            }
            const auto length = static_cast<std::size_t>(out - (head + 2));
            head[0] = 0x00;
            std::size_t head_size;
            if (length < 0x80) {
                head[1] = static_cast<std::uint8_t>(length);
                head_size = 2;
            } else {
                std::uint8_t length_bytes[10];
                const std::size_t length_size = leb128_into(length_bytes, length);
                std::memmove(head + 1 + length_size, head + 2, length);
                std::memcpy(head + 1, length_bytes, length_size);
                head_size = 1 + length_size;
            }
            size = head_size + length;
            writer.commit(size);
        } else {
            if (data.size() < count * 5) data.resize(count * 5);
            std::uint8_t* out = data.data();
            DocumentId previous = 0;
            for (DocumentId id : ids) {
                out += leb128_into(out, static_cast<std::uint32_t>(id - previous));
                previous = id;
            }
            const auto length = static_cast<std::size_t>(out - data.data());
            std::uint8_t head[11];
            head[0] = 0x00;
            std::size_t head_size = 1 + leb128_into(head + 1, length);
            if (auto s = writer.write(head, head_size); !s) return fail(std::move(s.error()));
            if (auto s = writer.write(data.data(), length); !s) return fail(std::move(s.error()));
            size = head_size + length;
        }
        if (size > std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("single posting list too large ({} bytes), maximum is 4GB", size));
        std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
        if (end > std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("index too large: postings file would exceed 4GB limit at offset {}", end));
        offset = static_cast<std::uint32_t>(end);
    }
    return writer.flush();
}

// Lists pass from the merge to the file in blocks of about this many ids.
constexpr std::size_t kBlockIds = 64 * 1024;

// Consecutive lists of the merge and, once encoded, their bytes.
struct ListBlock {
    std::vector<NgramHash> hashes;
    std::vector<std::size_t> ends;  // the end of each list's ids in `ids`
    std::vector<DocumentId> ids;
    // The encoded lists, back to back: `length` bytes in a buffer of
    // `capacity`, which is not cleared before use.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::size_t length = 0;
    std::vector<std::uint64_t> sizes;  // the byte size of each encoded list
    bool encoded = false;

    std::uint8_t* room(std::size_t size) {
        if (capacity < size) {
            bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            capacity = size;
        }
        return bytes.get();
    }
    void clear() {
        hashes.clear();
        ends.clear();
        ids.clear();
        length = 0;
        sizes.clear();
        encoded = false;
    }
};

// Encodes one list as postings.bin holds it at `head`: the lead byte, the
// length of the data, then the deltas. Needs room for 11 + 5 bytes per id;
// gives the end of what it wrote.
std::uint8_t* put_posting_list(std::uint8_t* head, const DocumentId* ids, std::size_t count) {
    // The data goes behind a one-byte length; a longer length moves it up.
    std::uint8_t* data = head + 2;
    DocumentId previous = 0;
    for (std::size_t k = 0; k < count; ++k) {
        data = put_leb128_u32(data, static_cast<std::uint32_t>(ids[k] - previous));
        previous = ids[k];
    }
    const auto length = static_cast<std::size_t>(data - (head + 2));
    head[0] = 0x00;
    if (length < 0x80) {
        head[1] = static_cast<std::uint8_t>(length);
        return head + 2 + length;
    }
    std::uint8_t length_bytes[10];
    const std::size_t length_size = leb128_into(length_bytes, length);
    std::memmove(head + 1 + length_size, head + 2, length);
    std::memcpy(head + 1, length_bytes, length_size);
    return head + 1 + length_size + length;
}

// Encodes every list of a block.
void encode_block(ListBlock& block) {
    std::uint8_t* const first = block.room(block.ids.size() * 5 + block.hashes.size() * 11);
    std::uint8_t* out = first;
    std::size_t begin = 0;
    for (std::size_t list = 0; list < block.hashes.size(); ++list) {
        const std::size_t end = block.ends[list];
        std::uint8_t* const next = put_posting_list(out, block.ids.data() + begin, end - begin);
        block.sizes.push_back(static_cast<std::uint64_t>(next - out));
        out = next;
        begin = end;
    }
    block.length = static_cast<std::size_t>(out - first);
}

// Encodes entries of the in-memory run into a block (hashes, sizes, bytes).
void encode_entries(const std::vector<PostingsEntry>& entries, ListBlock& block) {
    std::size_t ids = 0;
    for (const PostingsEntry& entry : entries) ids += entry.list.size();
    std::uint8_t* const first = block.room(ids * 5 + entries.size() * 11);
    block.hashes.reserve(entries.size());
    block.sizes.reserve(entries.size());
    std::uint8_t* out = first;
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The lists' buffers lie anywhere in memory.
        if (i + kAhead < entries.size()) __builtin_prefetch(entries[i + kAhead].list.ids().data());
        const auto list = entries[i].list.ids();
        std::uint8_t* const next = put_posting_list(out, list.data(), list.size());
        block.hashes.push_back(entries[i].hash);
        block.sizes.push_back(static_cast<std::uint64_t>(next - out));
        out = next;
    }
    block.length = static_cast<std::size_t>(out - first);
}

// The blocks between the merge and the file. The calling thread fills
// blocks from the merge and writes the encoded ones in order; the pool's
// threads encode them meanwhile.
class BlockPipeline {
public:
    explicit BlockPipeline(std::size_t most) : most_(most) {}

    // The encoders' loop, run by every pool thread.
    void encode() {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty()) return;
            ListBlock* block = queue_.front();
            queue_.pop_front();
            lock.unlock();
            encode_block(*block);
            lock.lock();
            block->encoded = true;
            done_.notify_all();
        }
    }

    // A block to fill: a written one taken back, or a new one.
    ListBlock* empty_block() {
        if (!spare_.empty()) {
            ListBlock* block = spare_.back().release();
            spare_.pop_back();
            block->clear();
            return block;
        }
        return new ListBlock();
    }

    void submit(ListBlock* block) {
        std::lock_guard lock(mutex_);
        in_flight_.emplace_back(block);
        queue_.push_back(block);
        queued_.notify_one();
    }

    bool full() const { return in_flight_.size() >= most_; }
    bool empty() const { return in_flight_.empty(); }

    // The oldest block once it is encoded; nothing when `wait` is false and
    // it is not encoded yet.
    ListBlock* head(bool wait) {
        std::unique_lock lock(mutex_);
        if (in_flight_.empty()) return nullptr;
        if (wait) done_.wait(lock, [&] { return in_flight_.front()->encoded; });
        return in_flight_.front()->encoded ? in_flight_.front().get() : nullptr;
    }
    void pop_head() {
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(in_flight_.front()));
        in_flight_.pop_front();
    }

    // No more blocks: the encoders return once the queue is empty.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queued_.notify_all();
    }

private:
    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable done_;
    std::deque<ListBlock*> queue_;
    std::deque<std::unique_ptr<ListBlock>> in_flight_;
    std::vector<std::unique_ptr<ListBlock>> spare_;
    bool closed_ = false;
};

// Writes an encoded block's lists in order, with their table entries and
// the checks of the list and file sizes. `entries` is working room.
Status write_block(FileWriter& writer, const ListBlock& block, IndexTableStream* table, std::uint32_t& offset,
                   std::vector<IndexEntry>& entries) {
    // A block that ends within the 32-bit offsets holds no list too large
    // either, so no list is refused: its entries go to the table at once.
    if (static_cast<std::uint64_t>(offset) + block.length <= std::numeric_limits<std::uint32_t>::max()) {
        if (table) {
            entries.resize(block.hashes.size());
            std::uint32_t at = offset;
            for (std::size_t list = 0; list < block.hashes.size(); ++list) {
                entries[list] = IndexEntry{block.hashes[list], at};
                at += static_cast<std::uint32_t>(block.sizes[list]);
            }
            table->add_all(entries);
        }
        offset += static_cast<std::uint32_t>(block.length);
        return writer.write(block.bytes.get(), block.length);
    }
    std::size_t at = 0;
    for (std::size_t list = 0; list < block.hashes.size(); ++list) {
        if (table) table->add(IndexEntry{block.hashes[list], offset});
        const std::uint64_t size = block.sizes[list];
        at += size;
        const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
        std::string refused;
        if (size > std::numeric_limits<std::uint32_t>::max()) {
            refused = fmt::format("single posting list too large ({} bytes), maximum is 4GB", size);
        } else if (end > std::numeric_limits<std::uint32_t>::max()) {
            refused = fmt::format("index too large: postings file would exceed 4GB limit at offset {}", end);
        }
        if (!refused.empty()) {
            // The list itself went out before its size was refused.
            if (auto s = writer.write(block.bytes.get(), at); !s) return s;
            return fail(std::move(refused));
        }
        offset = static_cast<std::uint32_t>(end);
    }
    return writer.write(block.bytes.get(), at);
}

// Writes the lists with their encoding shared out among the pool's threads.
Status write_postings_on(ThreadPool& pool, FileWriter& writer, PostingsMerge& merge, IndexTableStream* table) {
    BlockPipeline pipeline(2 * pool.size() + 2);
    BroadcastHandle encoders = pool.broadcast([&pipeline](std::size_t) { pipeline.encode(); });
    std::uint32_t offset = 0;
    std::vector<IndexEntry> entries;
    Status result;
    auto write_head = [&](bool wait) -> bool {
        ListBlock* block = pipeline.head(wait);
        if (!block) return false;
        if (result) result = write_block(writer, *block, table, offset, entries);
        pipeline.pop_head();
        return true;
    };
    ListBlock* block = pipeline.empty_block();
    for (;;) {
        NgramHash hash = 0;
        std::span<const DocumentId> ids;
        auto got = merge.next_view(hash, ids);
        if (!got) {
            result = fail(std::move(got.error()));
            break;
        }
        if (!*got) break;
        block->hashes.push_back(hash);
        const std::size_t begin = block->ids.size();
        block->ids.insert(block->ids.end(), ids.begin(), ids.end());
        // The merge hands over sorted lists; sorting is a safeguard.
        if (!std::is_sorted(ids.begin(), ids.end()))
            std::sort(block->ids.begin() + static_cast<std::ptrdiff_t>(begin), block->ids.end());
        block->ends.push_back(block->ids.size());
        if (block->ids.size() + block->hashes.size() < kBlockIds) continue;
        pipeline.submit(block);
        block = pipeline.empty_block();
        while (write_head(pipeline.full())) {}
        if (!result) break;
    }
    // The lists taken from the merge before an error still go out, as they
    // would one by one.
    if (!block->hashes.empty()) {
        pipeline.submit(block);
    } else {
        delete block;
    }
    pipeline.close();
    while (!pipeline.empty()) write_head(true);
    encoders.wait();
    if (!result) return result;
    return writer.flush();
}

// Writes a run of the postings left in memory, the whole output of a merge
// without segments: the pool's threads encode its parts side by side while
// the calling thread writes them in order. The run's memory goes back as a
// whole at the end, not part by part as the parts are encoded: each of those
// releases unmapped pages, and every unmapping stops all the threads at work
// to drop the pages from their address translations. The run is no larger
// than the memory limit allowed it to grow while the files were indexed.
Status write_run_on(ThreadPool& pool, FileWriter& writer, PostingsRun run, IndexTableStream* table) {
    const std::size_t parts = run.parts.size();
    // Encoded parts waiting to be written, at most this many ahead.
    const std::size_t ahead = 2 * pool.size();
    std::vector<std::unique_ptr<ListBlock>> encoded(parts);
    std::mutex mutex;
    std::condition_variable room;
    std::condition_variable done;
    std::size_t next = 0;
    std::size_t written = 0;
    BroadcastHandle encoders = pool.broadcast([&](std::size_t) {
        std::unique_lock lock(mutex);
        for (;;) {
            room.wait(lock, [&] { return next >= parts || next < written + ahead; });
            if (next >= parts) return;
            const std::size_t part = next++;
            lock.unlock();
            auto block = std::make_unique<ListBlock>();
            encode_entries(run.parts[part], *block);
            lock.lock();
            encoded[part] = std::move(block);
            done.notify_all();
        }
    });
    std::uint32_t offset = 0;
    std::vector<IndexEntry> entries;
    Status result;
    for (std::size_t part = 0; part < parts; ++part) {
        std::unique_ptr<ListBlock> block;
        {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return encoded[part] != nullptr; });
            block = std::move(encoded[part]);
            written = part + 1;
            room.notify_all();
        }
        if (result) result = write_block(writer, *block, table, offset, entries);
    }
    encoders.wait();
    if (!result) return result;
    return writer.flush();
}

}  // namespace

Status write_postings(FileWriter& writer, PostingsMerge& merge, IndexTableStream* table, ThreadPool* pool) {
    if (pool && pool->size() > 1 && !pool->on_pool_thread()) {
        if (auto run = merge.take_memory_run()) return write_run_on(*pool, writer, std::move(*run), table);
        return write_postings_on(*pool, writer, merge, table);
    }
    return write_postings_here(writer, merge, table);
}

std::uint64_t document_path_hash(std::string_view path) {
    constexpr std::uint64_t kSeed = 0x517CC1B727220A95ull;
    std::uint64_t h = 0;
    auto mix = [&h](std::uint64_t w) { h = (std::rotl(h, 5) ^ w) * kSeed; };
    const auto* p = reinterpret_cast<const std::uint8_t*>(path.data());
    std::size_t n = path.size();
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        mix(w);
        p += 8;
        n -= 8;
    }
    if (n >= 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        mix(w);
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        mix(w);
        p += 2;
        n -= 2;
    }
    if (n >= 1) mix(*p);
    mix(0xFF);
    return h;
}

namespace {

// The longest text the archive's length word can hold.
constexpr std::uint64_t kMaxArchivedText = (1u << 30) - 1;

}  // namespace

std::optional<std::uint32_t> archive_relative_pointer(std::uint64_t target, std::uint64_t field) {
    if (target > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        field > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    std::int64_t d = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field);
    if (d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(d));
}

std::optional<std::uint32_t> archived_text_word(std::uint64_t length) {
    if (length > kMaxArchivedText) return std::nullopt;
    auto len = static_cast<std::uint32_t>(length);
    return 0x80 + (len % 64) + (len / 64) * 256;
}

namespace {

class ArchiveBuilder {
public:
    std::vector<std::uint8_t> bytes;

    std::size_t pos() const { return bytes.size(); }
    void pad4() {
        while (bytes.size() % 4 != 0) bytes.push_back(0);
    }
    void put_bytes(const void* data, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), b, b + n);
    }
    void put_u32(std::uint32_t v) { put_bytes(&v, 4); }
    void put_u32_at(std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

    static bool relative(std::size_t target, std::size_t field, std::uint32_t& out) {
        auto rel = archive_relative_pointer(target, field);
        if (!rel) return false;
        out = *rel;
        return true;
    }

    // Writes the 8-byte archived text field at `field` for `text`, whose bytes
    // lie at `target` when it is longer than 8 bytes.
    bool put_text_at(std::size_t field, std::string_view text, std::size_t target) {
        std::uint8_t* f = bytes.data() + field;
        if (text.size() <= 8) {
            std::memset(f, 0xFF, 8);
            std::memcpy(f, text.data(), text.size());
            return true;
        }
        auto word = archived_text_word(text.size());
        std::uint32_t rel;
        if (!word || !relative(target, field, rel)) return false;
        std::memcpy(f, &*word, 4);
        std::memcpy(f + 4, &rel, 4);
        return true;
    }
};

// Slot and control arrays of the archived document set.
struct DocumentTable {
    std::uint64_t capacity = 0;  // C
    std::vector<std::uint32_t> slots;
    std::vector<std::uint8_t> control;  // P + 15 bytes
};

DocumentTable build_document_table(const std::vector<std::string>& documents) {
    DocumentTable t;
    const std::uint64_t e = documents.size();
    const std::uint64_t c = std::max<std::uint64_t>(8 * e / 7, e + 1);
    const std::uint64_t p = (c + 15) / 16 * 16;
    const std::uint64_t control_count = p + 15;
    const std::uint64_t mask = std::bit_ceil(control_count) - 1;
    t.capacity = c;
    t.slots.assign(c, 0);
    t.control.assign(control_count, 0xFF);
    for (std::uint64_t i = 0; i < e; ++i) {
        const std::uint64_t h = document_path_hash(documents[i]);
        const auto tag = static_cast<std::uint8_t>(h >> 57);
        std::uint64_t o = h % c;
        std::uint64_t slot = c;  // none yet
        for (std::uint64_t k = 1;; ++k) {
            if (o < p) {
                for (std::uint64_t j = 0; j < 16; ++j) {
                    if (t.control[o + j] != 0xFF) continue;
                    std::uint64_t s = (o + j) % c;
                    // A control byte past the mirrored range can read empty
                    // while its slot is taken; such a byte is passed over so
                    // that no document overwrites another.
                    if (t.control[s] != 0xFF) continue;
                    slot = s;
                    break;
                }
                if (slot != c) break;
            }
            o = (o + 16 * k) & mask;
        }
        t.control[slot] = tag;
        if (slot < control_count - c) t.control[slot + c] = tag;
        t.slots[slot] = static_cast<std::uint32_t>(i);
    }
    return t;
}

std::optional<std::vector<std::uint8_t>> archive(const IndexManifest& m) {
    ArchiveBuilder a;
    const std::string& name = m.extractor_name;
    if (name.size() > kMaxArchivedText) return std::nullopt;
    if (m.documents.size() > std::numeric_limits<std::uint32_t>::max() - 1) return std::nullopt;
    if (m.numbers.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

    // The archive is built front to back, and every pointer points back at
    // something already written: first the extractor name's bytes when it is
    // stored out of line.
    std::size_t name_pos = 0;
    if (name.size() > 8) {
        name_pos = a.pos();
        a.put_bytes(name.data(), name.size());
    }
    a.pad4();

    // The documents' hash table: slots from C-1 down to 0, then the control bytes.
    const std::size_t e = m.documents.size();
    std::size_t table_pos = 0;
    std::uint64_t capacity = 0;
    if (e > 0) {
        DocumentTable t = build_document_table(m.documents);
        if (t.capacity > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        capacity = t.capacity;
        a.bytes.reserve(a.pos() + t.slots.size() * 4 + t.control.size());
        for (std::size_t s = t.slots.size(); s-- > 0;) a.put_u32(t.slots[s]);
        table_pos = a.pos();
        a.put_bytes(t.control.data(), t.control.size());
    }

    // The bytes of every path longer than 8 bytes, in document-id order.
    std::vector<std::size_t> text_pos(e, 0);
    for (std::size_t i = 0; i < e; ++i) {
        const std::string& path = m.documents[i];
        if (path.size() <= 8) continue;
        if (path.size() > kMaxArchivedText) return std::nullopt;
        text_pos[i] = a.pos();
        a.put_bytes(path.data(), path.size());
    }

    // The entry array: one archived text per document.
    a.pad4();
    const std::size_t entries_pos = a.pos();
    a.bytes.resize(a.pos() + e * 8);
    for (std::size_t i = 0; i < e; ++i) {
        if (!a.put_text_at(entries_pos + i * 8, m.documents[i], text_pos[i])) return std::nullopt;
    }

    // The elements of `numbers`.
    a.pad4();
    const std::size_t numbers_pos = a.pos();
    for (std::uint32_t v : m.numbers) a.put_u32(v);

    // The root record comes last: it ends the file.
    a.pad4();
    const std::size_t r = a.pos();
    a.bytes.resize(r + 76, 0);
    std::memcpy(a.bytes.data() + r, m.commit_id.data(), kObjectIdSize);
    if (!a.put_text_at(r + 20, name, name_pos)) return std::nullopt;
    std::uint32_t rel = 1;
    if (e > 0 && !ArchiveBuilder::relative(table_pos, r + 28, rel)) return std::nullopt;
    a.put_u32_at(r + 28, rel);
    a.put_u32_at(r + 32, static_cast<std::uint32_t>(e));
    a.put_u32_at(r + 36, static_cast<std::uint32_t>(capacity));
    if (!ArchiveBuilder::relative(entries_pos, r + 40, rel)) return std::nullopt;
    a.put_u32_at(r + 40, rel);
    if (m.second_id) {
        a.bytes[r + 44] = 1;
        std::memcpy(a.bytes.data() + r + 45, m.second_id->data(), kObjectIdSize);
    }
    if (!ArchiveBuilder::relative(numbers_pos, r + 68, rel)) return std::nullopt;
    a.put_u32_at(r + 68, rel);
    a.put_u32_at(r + 72, static_cast<std::uint32_t>(m.numbers.size()));
    return std::move(a.bytes);
}

}  // namespace

Result<std::vector<std::uint8_t>> archive_manifest(const IndexManifest& manifest) {
    auto bytes = archive(manifest);
    if (!bytes) return fail("failed to serialize metadata");
    return std::move(*bytes);
}

Result<std::array<std::uint32_t, 4>> index_file_header(std::uint64_t n) {
    const std::uint64_t manifest_offset = n * 8 + 16;
    if (n >= 0x1ffffffe)
        return fail(fmt::format("index too large: metadata offset {} exceeds 4GB limit", manifest_offset));
    std::array<std::uint32_t, 4> header{};
    std::memcpy(&header[0], kIndexMagic.data(), 4);
    header[1] = kIndexFormatVersion;
    header[2] = static_cast<std::uint32_t>(n);
    header[3] = static_cast<std::uint32_t>(manifest_offset);
    return header;
}

namespace {

// Writes the archived manifest that follows the table, then flushes.
Status write_manifest(FileWriter& writer, std::span<const std::uint8_t> commit_id, std::string_view extractor_name,
                      DocumentList documents, std::vector<std::uint32_t> numbers) {
    if (commit_id.size() != kObjectIdSize) broken_invariant("commit id must be 20 bytes");
    IndexManifest manifest;
    std::memcpy(manifest.commit_id.data(), commit_id.data(), kObjectIdSize);
    manifest.extractor_name = std::string(extractor_name);
    manifest.documents = std::move(documents);
    manifest.numbers = std::move(numbers);
    auto bytes = archive_manifest(manifest);
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto s = writer.write(bytes->data(), bytes->size()); !s) return s;
    return writer.flush();
}

}  // namespace

IndexTableStream::IndexTableStream(FileWriter& writer) : writer_(&writer) {
    // Entry count and manifest offset stay zero until finish().
    std::array<std::uint32_t, 4> header{};
    std::memcpy(&header[0], kIndexMagic.data(), 4);
    header[1] = kIndexFormatVersion;
    if (auto s = writer_->write(header.data(), sizeof header); !s) keep(std::move(s.error()));
}

void IndexTableStream::add_all(std::span<const IndexEntry> entries) {
    static_assert(sizeof(IndexEntry) == 8, "index.bin's table holds entries of two 32-bit words");
    if (error_ || count_ + entries.size() > kMaxEntries) {
        for (const IndexEntry& entry : entries) add(entry);
        return;
    }
    count_ += entries.size();
    if (auto s = writer_->write(entries.data(), entries.size_bytes()); !s) keep(std::move(s.error()));
}

void IndexTableStream::keep(Error error) {
    if (!error_) error_ = std::move(error);
}

Status IndexTableStream::finish(std::span<const std::uint8_t> commit_id, std::string_view extractor_name,
                                DocumentList documents, std::vector<std::uint32_t> numbers) {
    auto header = index_file_header(count_);
    if (!header) return fail(std::move(header.error()));
    if (error_) return fail(std::move(*error_));
    if (auto s = write_manifest(*writer_, commit_id, extractor_name, std::move(documents), std::move(numbers)); !s)
        return s;
    return writer_->write_at(0, header->data(), sizeof *header);
}

Status write_metadata(const std::string& dir, std::uint32_t version, std::uint64_t git_revision) {
    nlohmann::ordered_json j;
    j["version"] = version;
    j["git_revision"] = git_revision;
    return with_context(write_whole_file(join_path(dir, "metadata.json"), j.dump()), "failed to write metadata file");
}

std::optional<IndexMetadata> read_metadata(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text || !ignore::utf8::is_valid(*text)) return std::nullopt;
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto version = j.find("version");
    auto revision = j.find("git_revision");
    if (version == j.end() || revision == j.end()) return std::nullopt;
    // Only whole, non-negative numbers count; a float or a negative value does not.
    if (!version->is_number_unsigned() || !revision->is_number_unsigned()) return std::nullopt;
    std::uint64_t v = version->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return IndexMetadata{static_cast<std::uint32_t>(v), revision->get<std::uint64_t>()};
}

}  // namespace pindle
