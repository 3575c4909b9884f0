#include "spill_segment.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

namespace pindle {

static_assert(std::endian::native == std::endian::little, "segment files are written in the host's byte order");

namespace {

// Sorts a posting list ascending. Lists usually arrive sorted or short, so
// the general sort runs only for long unsorted ones.
void sort_ids(std::span<DocumentId> ids) {
    if (std::is_sorted(ids.begin(), ids.end())) return;
    if (ids.size() <= 16) {
        for (std::size_t i = 1; i < ids.size(); ++i) {
            DocumentId v = ids[i];
            std::size_t j = i;
            for (; j > 0 && ids[j - 1] > v; --j) ids[j] = ids[j - 1];
            ids[j] = v;
        }
        return;
    }
    std::sort(ids.begin(), ids.end());
}

}  // namespace

Status add_postings(IndexBuildConfig& config, DocumentId doc, std::span<const NgramHash> hashes) {
    std::uint64_t added = 0;
    {
        // The slots of the hashes a few steps ahead are fetched while the
        // current ones are added.
        constexpr std::size_t kAhead = 8;
        auto map = config.postings.lock();
        const std::size_t n = hashes.size();
        for (std::size_t i = 0; i < std::min(n, kAhead); ++i) map->prefetch(hashes[i]);
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) map->prefetch(hashes[i + kAhead]);
            added += map->add(hashes[i], doc);
        }
    }
    config.memory_used.fetch_add(added);
    if (config.memory_used.load() >= config.memory_limit) return spill(config);
    return {};
}

Status spill(IndexBuildConfig& config) {
    PostingsMap fresh;
    PostingsMap taken;
    {
        auto map = config.postings.lock();
        taken = std::exchange(*map, std::move(fresh));
        config.memory_used.store(0);
    }
    if (taken.empty()) return {};
    std::uint64_t n = config.next_segment.fetch_add(1);
    std::string path = join_path(config.spill_dir.path(), fmt::format("segment_{}.bin", n));
    if (auto s = write_segment(std::move(taken), path); !s) return s;
    config.spill_files.lock()->push_back(std::move(path));
    return {};
}

Status write_segment(PostingsMap map, const std::string& path) {
    PostingsRun run = std::move(map).take_sorted_entries();
    std::vector<PostingsEntry>& entries = run.entries;
    if (entries.size() > std::numeric_limits<std::uint32_t>::max()) broken_invariant("too many keys in one segment");
    auto writer = FileWriter::create(path, kSegmentBufferSize);
    if (!writer) return fail(fmt::format("failed to create spill file: {}", writer.error().message()));
    if (auto s = writer->write_u32_le(static_cast<std::uint32_t>(entries.size())); !s) return s;
    for (PostingsEntry& entry : entries) {
        std::span<DocumentId> ids = entry.list.ids();
        sort_ids(ids);
        std::uint32_t head[2] = {entry.hash, entry.list.size()};
        const std::size_t record = sizeof head + ids.size_bytes();
        if (record <= writer->buffer_size()) {
            // The usual case: the record goes straight into the writer's buffer.
            auto room = writer->room(record);
            if (!room) return fail(std::move(room.error()));
            std::memcpy(*room, head, sizeof head);
            std::memcpy(*room + sizeof head, ids.data(), ids.size_bytes());
            writer->commit(record);
            continue;
        }
        if (auto s = writer->write(head, sizeof head); !s) return s;
        if (auto s = writer->write(ids.data(), ids.size_bytes()); !s) return s;
    }
    return writer->close();
}

Result<bool> read_spill_record(SegmentSource& source) {
    if (source.remaining == 0) return false;
    auto head = source.reader.peek(8);
    if (!head) return fail(std::move(head.error()));
    std::uint32_t fields[2];
    std::memcpy(fields, *head, sizeof fields);
    const std::uint32_t n = fields[1];
    const std::size_t bytes = 8 + static_cast<std::size_t>(n) * sizeof(DocumentId);
    if (bytes <= source.reader.buffer_size()) {
        auto record = source.reader.peek(bytes);
        if (!record) return fail(std::move(record.error()));
        source.reader.consume(bytes);
        source.ids = *record + 8;
    } else {
        source.reader.consume(8);
        // Grow in steps so that a damaged count cannot ask for a huge buffer
        // before the file has shown that it holds the ids.
        constexpr std::uint32_t kStep = 1u << 16;
        source.large.clear();
        std::uint32_t done = 0;
        while (done < n) {
            std::uint32_t chunk = std::min(n - done, kStep);
            source.large.resize(static_cast<std::size_t>(done) + chunk);
            if (auto s = source.reader.read_exact(source.large.data() + done, chunk * sizeof(DocumentId)); !s)
                return fail(std::move(s.error()));
            done += chunk;
        }
        source.ids = reinterpret_cast<const std::uint8_t*>(source.large.data());
    }
    source.hash = fields[0];
    source.count = n;
    --source.remaining;
    return true;
}

// Reads the next record of a segment when it lies whole in the reader's

}  // namespace pindle
