#include "commit_graph.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "file_io.h"

namespace pindle::git {
namespace {

constexpr std::size_t kHashSize = 20;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kChunkEntrySize = 12;
constexpr std::size_t kCommitDataSize = kHashSize + 16;
// A parent slot without a parent.
constexpr std::uint32_t kNoParent = 0x70000000;
// In the second parent slot: the rest is an index into the extra edge list.
// In the extra edge list: the last parent of the commit.
constexpr std::uint32_t kHighBit = 0x80000000;
// Positions stay below the markers above.
constexpr std::uint32_t kMaxCommits = kNoParent;

constexpr std::uint32_t chunk_id(const char (&name)[5]) {
    return (std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(name[3])};
}

std::uint32_t be32(const char* bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint32_t be32(const std::string& bytes, std::size_t at) { return be32(bytes.data() + at); }

std::uint64_t be64(const std::string& bytes, std::size_t at) {
    return (std::uint64_t{be32(bytes, at)} << 32) | be32(bytes, at + 4);
}

// A layer names the layers below it in a count of one byte, so a chain holds
// at most 256 layers, one id and a line end each.
constexpr std::size_t kMaxLayers = 256;
constexpr std::size_t kMaxChainSize = kMaxLayers * (2 * kHashSize + 1);
// The most bytes of a file read at once.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// A running SHA-1 over the file: it ends with the SHA-1 of everything before
// it, and checking that catches any damaged byte, which could otherwise name
// a wrong but valid parent.
class Sha1 {
public:
    Sha1() : context_(EVP_MD_CTX_new()) { ok_ = context_ && EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) == 1; }
    ~Sha1() { EVP_MD_CTX_free(context_); }
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(const void* data, std::size_t size) {
        if (ok_ && size != 0) ok_ = EVP_DigestUpdate(context_, data, size) == 1;
    }
    // The digest of everything hashed; empty when hashing failed.
    std::optional<ObjectId> finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != kHashSize) return std::nullopt;
        ObjectId id;
        std::memcpy(id.bytes.data(), digest, kHashSize);
        return id;
    }

private:
    EVP_MD_CTX* context_;
    bool ok_ = false;
};

// Git writes a graph out whole. A file that takes less than a quarter of its
// size in storage is mostly holes (`truncate -s 100G`), and its size says
// nothing of the commits it holds: checking it would cost time for bytes
// that are not there. Even a compressing file system keeps more than that of
// a graph, whose ids and tree ids do not compress.
bool holds_its_size(const RegularFile& file) { return file.allocated() >= file.size() / 4; }

}  // namespace

struct CommitGraph::Source {
    const RegularFile* file = nullptr;  // else `memory`
    std::string_view memory;

    std::uint64_t size() const { return file ? file->size() : memory.size(); }
    bool read(std::uint64_t offset, void* out, std::size_t size) const {
        if (file) return file->read_at(offset, out, size).has_value();
        if (offset > memory.size() || size > memory.size() - offset) return false;
        if (size != 0) std::memcpy(out, memory.data() + offset, size);
        return true;
    }
};

struct CommitGraph::Contents {
    // The chunks the count needs; every other one is only hashed.
    enum class Kind { Other, Fanout, Lookup, Data, Edges, Bases };
    struct Chunk {
        Kind kind = Kind::Other;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };

    std::string head;           // the header and the table, hashed first
    std::vector<Chunk> chunks;  // in the order they lie in the file
    std::uint64_t end = 0;      // where the chunks end and the checksum begins
    std::uint32_t base = 0;     // the commits of the layers below
    std::uint32_t count = 0;    // the commits of this file
    std::uint32_t edge_count = 0;

    // Reads and checks the header and the table of contents against the
    // file's size, before any other byte is read; `bases` is the number of
    // layers below.
    static std::optional<Contents> read(const Source& source, std::size_t bases, std::uint32_t base);
};

std::optional<CommitGraph::Contents> CommitGraph::Contents::read(const Source& source, std::size_t bases,
                                                                 std::uint32_t base) {
    const std::uint64_t file_size = source.size();
    if (file_size < kHeaderSize + kChunkEntrySize + kHashSize) return std::nullopt;
    Contents contents;
    std::string& head = contents.head;
    head.resize(kHeaderSize);
    if (!source.read(0, head.data(), kHeaderSize)) return std::nullopt;
    if (head.compare(0, 4, "CGPH") != 0) return std::nullopt;
    const auto version = static_cast<std::uint8_t>(head[4]);
    const auto hash_version = static_cast<std::uint8_t>(head[5]);
    const auto chunk_count = static_cast<std::uint8_t>(head[6]);
    const auto base_count = static_cast<std::uint8_t>(head[7]);
    if (version != 1 || hash_version != 1 || base_count != bases) return std::nullopt;
    const std::uint64_t end = file_size - kHashSize;
    const std::size_t table_end = kHeaderSize + (std::size_t{chunk_count} + 1) * kChunkEntrySize;
    if (table_end > end) return std::nullopt;
    head.resize(table_end);
    if (!source.read(kHeaderSize, head.data() + kHeaderSize, table_end - kHeaderSize)) return std::nullopt;

    // Chunk ids with their offsets, closed by id 0 whose offset ends the
    // last chunk, where the checksum begins. A chunk reaches the next one's
    // offset, so the chunks lie in the file in the table's order.
    std::optional<Chunk> fanout, lookup, data, edges, base_list;
    for (std::size_t i = 0; i < chunk_count; ++i) {
        const std::size_t entry = kHeaderSize + i * kChunkEntrySize;
        const std::uint32_t id = be32(head, entry);
        const std::uint64_t offset = be64(head, entry + 4);
        const std::uint64_t next = be64(head, entry + kChunkEntrySize + 4);
        if (id == 0 || offset < table_end || next < offset || next > end) return std::nullopt;
        Chunk chunk{Kind::Other, offset, next - offset};
        std::optional<Chunk>* named = nullptr;
        if (id == chunk_id("OIDF"))
            chunk.kind = Kind::Fanout, named = &fanout;
        else if (id == chunk_id("OIDL"))
            chunk.kind = Kind::Lookup, named = &lookup;
        else if (id == chunk_id("CDAT"))
            chunk.kind = Kind::Data, named = &data;
        else if (id == chunk_id("EDGE"))
            chunk.kind = Kind::Edges, named = &edges;
        else if (id == chunk_id("BASE") && bases != 0)
            chunk.kind = Kind::Bases, named = &base_list;
        if (named) {
            if (named->has_value()) return std::nullopt;
            *named = chunk;
        }
        contents.chunks.push_back(chunk);
    }
    if (be32(head, table_end - kChunkEntrySize) != 0) return std::nullopt;
    if (be64(head, table_end - kChunkEntrySize + 4) != end) return std::nullopt;
    if (!fanout || !lookup || !data) return std::nullopt;

    // The sizes of the chunks the count needs, which all follow from the
    // number of ids.
    if (fanout->size != 256 * 4 || lookup->size % kHashSize != 0) return std::nullopt;
    const std::uint64_t ids = lookup->size / kHashSize;
    if (ids >= kMaxCommits - base) return std::nullopt;
    const auto count = static_cast<std::uint32_t>(ids);
    if (data->size != std::uint64_t{count} * kCommitDataSize) return std::nullopt;
    const std::uint64_t edge_bytes = edges ? edges->size : 0;
    if (edge_bytes % 4 != 0 || edge_bytes / 4 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (bases != 0 && (!base_list || base_list->size != bases * kHashSize)) return std::nullopt;
    contents.end = end;
    contents.base = base;
    contents.count = count;
    contents.edge_count = static_cast<std::uint32_t>(edge_bytes / 4);
    return contents;
}

std::optional<CommitGraph::Layer> CommitGraph::parse_layer(const Source& source, const ObjectId* name,
                                                           const std::vector<ObjectId>& bases, std::uint32_t base) {
    if (source.file && !holds_its_size(*source.file)) return std::nullopt;
    // What is kept is what a file that passed every check holds; a file
    // that holds more than this machine can keep is simply not used.
    try {
        return parse_held_layer(source, name, bases, base);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<CommitGraph::Layer> CommitGraph::parse_held_layer(const Source& source, const ObjectId* name,
                                                                const std::vector<ObjectId>& bases,
                                                                std::uint32_t base) {
    const std::optional<Contents> contents = Contents::read(source, bases.size(), base);
    if (!contents) return std::nullopt;

    // The whole file is checked before anything is kept: a file that only
    // claims its chunks (allocated but never written, or cut short) fails
    // here with no more memory than one block. A layer of a chain is named
    // by its checksum.
    const std::optional<ObjectId> checked = scan(source, *contents, bases, nullptr);
    if (!checked || (name && *checked != *name)) return std::nullopt;
    // The second pass keeps what the walk needs, checked again as it is
    // kept, and must read the same bytes: what is kept is the file that was
    // checked, even when the file changes in between.
    Layer layer;
    const std::optional<ObjectId> kept = scan(source, *contents, bases, &layer);
    if (!kept || *kept != *checked) return std::nullopt;

    // The extra edge list holds runs of parents, each ended by an edge with
    // the high bit. A run may start anywhere in the list, and runs may share
    // their tails; one pass from the back marks every start from which the
    // run stays inside the list, names only positions inside this layer or
    // the ones below, and reaches its end.
    const std::uint32_t limit = base + contents->count;
    const std::uint32_t edge_count = contents->edge_count;
    std::vector<bool> run_is_sound(edge_count);
    bool rest_is_sound = false;  // past the last edge a run has no end
    for (std::uint32_t e = edge_count; e-- > 0;) {
        const std::uint32_t edge = layer.extra_edges[e];
        rest_is_sound = (edge & ~kHighBit) < limit && ((edge & kHighBit) || rest_is_sound);
        run_is_sound[e] = rest_is_sound;
    }
    for (std::uint32_t i = 0; i < contents->count; ++i) {
        const std::uint32_t second = layer.parent_words[2 * std::size_t{i} + 1];
        if (second != kNoParent && (second & kHighBit) && !run_is_sound[second & ~kHighBit]) return std::nullopt;
    }

    layer.base = base;
    layer.count = contents->count;
    return layer;
}

std::optional<ObjectId> CommitGraph::scan(const Source& source, const Contents& contents,
                                          const std::vector<ObjectId>& bases, Layer* keep) {
    using Kind = Contents::Kind;
    const std::uint32_t limit = contents.base + contents.count;
    Sha1 sha1;
    sha1.update(contents.head.data(), contents.head.size());
    std::string block;
    // Reads [from, from + size) a block at a time, each block a whole number
    // of records of `record` bytes, hashes it and hands it to `take`.
    auto stream = [&](std::uint64_t from, std::uint64_t size, std::size_t record, auto&& take) {
        const std::size_t most = std::max<std::size_t>(1, kBlockSize / record) * record;
        while (size > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, most));
            if (block.size() < n) block.resize(n);
            if (!source.read(from, block.data(), n)) return false;
            sha1.update(block.data(), n);
            if (!take(block.data(), n)) return false;
            from += n;
            size -= n;
        }
        return true;
    };
    auto skip = [](const char*, std::size_t) { return true; };

    if (keep) {
        keep->ids.reserve(contents.count);
        keep->parent_words.reserve(2 * std::size_t{contents.count});
        keep->extra_edges.reserve(contents.edge_count);
    }
    std::uint32_t fanout[256] = {};
    std::uint32_t by_first_byte[256] = {};
    std::optional<ObjectId> previous;
    std::uint64_t at = contents.head.size();
    for (const Contents::Chunk& chunk : contents.chunks) {
        if (!stream(at, chunk.offset - at, 1, skip)) return std::nullopt;
        bool read = false;
        switch (chunk.kind) {
            case Kind::Other: read = stream(chunk.offset, chunk.size, 1, skip); break;
            case Kind::Fanout:
                read = stream(chunk.offset, chunk.size, chunk.size, [&](const char* bytes, std::size_t) {
                    for (std::size_t i = 0; i < 256; ++i) fanout[i] = be32(bytes + 4 * i);
                    return true;
                });
                break;
            case Kind::Lookup:
                // Ids strictly ascending, so that the lookup's binary search
                // is sound and no commit is listed twice.
                read = stream(chunk.offset, chunk.size, kHashSize, [&](const char* bytes, std::size_t n) {
                    for (std::size_t at_id = 0; at_id < n; at_id += kHashSize) {
                        ObjectId id;
                        std::memcpy(id.bytes.data(), bytes + at_id, kHashSize);
                        if (previous && !(*previous < id)) return false;
                        previous = id;
                        ++by_first_byte[id.bytes[0]];
                        if (keep) keep->ids.push_back(id);
                    }
                    return true;
                });
                break;
            case Kind::Data:
                // Every parent position inside this layer or the ones below,
                // every extra edge run starting inside the list.
                read = stream(chunk.offset, chunk.size, kCommitDataSize, [&](const char* bytes, std::size_t n) {
                    for (std::size_t at_commit = 0; at_commit < n; at_commit += kCommitDataSize) {
                        const std::uint32_t first = be32(bytes + at_commit + kHashSize);
                        const std::uint32_t second = be32(bytes + at_commit + kHashSize + 4);
                        if (first == kNoParent) {
                            if (second != kNoParent) return false;
                        } else if (first >= limit) {
                            return false;
                        } else if (second != kNoParent) {
                            if (!(second & kHighBit) ? second >= limit : (second & ~kHighBit) >= contents.edge_count)
                                return false;
                        }
                        if (keep) {
                            keep->parent_words.push_back(first);
                            keep->parent_words.push_back(second);
                        }
                    }
                    return true;
                });
                break;
            case Kind::Edges:
                read = stream(chunk.offset, chunk.size, 4, [&](const char* bytes, std::size_t n) {
                    if (keep) {
                        for (std::size_t at_edge = 0; at_edge < n; at_edge += 4)
                            keep->extra_edges.push_back(be32(bytes + at_edge));
                    }
                    return true;
                });
                break;
            case Kind::Bases:
                // The layers below, by their checksums, in the order of the
                // chain.
                read = stream(chunk.offset, chunk.size, chunk.size, [&](const char* bytes, std::size_t) {
                    for (std::size_t i = 0; i < bases.size(); ++i) {
                        if (std::memcmp(bytes + i * kHashSize, bases[i].bytes.data(), kHashSize) != 0) return false;
                    }
                    return true;
                });
                break;
        }
        if (!read) return std::nullopt;
        at = chunk.offset + chunk.size;
    }
    // The checksum ends the file and is the SHA-1 of all before it.
    ObjectId checksum;
    if (!stream(at, contents.end - at, 1, skip) || !source.read(contents.end, checksum.bytes.data(), kHashSize))
        return std::nullopt;
    const std::optional<ObjectId> digest = sha1.finish();
    if (!digest || *digest != checksum) return std::nullopt;

    // The fan-out counts the ids by first byte: each entry the number of ids
    // up to its byte, which places every id in its bucket.
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        total += by_first_byte[i];
        if (fanout[i] != total) return std::nullopt;
    }
    if (keep) std::copy(std::begin(fanout), std::end(fanout), keep->fanout);
    return checksum;
}

void CommitGraph::add_layer(Layer layer) {
    layer.edge_mark_base = layers_.empty() ? 0 : layers_.back().edge_mark_base + layers_.back().extra_edges.size();
    size_ += layer.count;
    layers_.push_back(std::move(layer));
}

std::optional<CommitGraph> CommitGraph::from_bytes(std::string bytes) {
    Source source;
    source.memory = bytes;
    auto layer = parse_layer(source, nullptr, {}, 0);
    if (!layer) return std::nullopt;
    CommitGraph graph;
    graph.add_layer(std::move(*layer));
    return graph;
}

std::optional<CommitGraph> CommitGraph::load(const std::string& objects_dir) {
    if (auto single = RegularFile::open(objects_dir + "info/commit-graph")) {
        Source source;
        source.file = &*single;
        if (auto layer = parse_layer(source, nullptr, {}, 0)) {
            CommitGraph graph;
            graph.add_layer(std::move(*layer));
            return graph;
        }
    }

    // The chain names its layers by checksum, one per line, the base first.
    const std::string chain_dir = objects_dir + "info/commit-graphs/";
    auto chain_file = RegularFile::open(chain_dir + "commit-graph-chain");
    if (!chain_file || chain_file->size() > kMaxChainSize) return std::nullopt;
    std::string chain(static_cast<std::size_t>(chain_file->size()), '\0');
    if (!chain_file->read_at(0, chain.data(), chain.size())) return std::nullopt;
    std::vector<ObjectId> hashes;
    std::string_view rest = chain;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        auto id = ObjectId::from_hex(rest.substr(0, nl));
        if (!id) return std::nullopt;
        hashes.push_back(*id);
        rest.remove_prefix(nl + 1);
    }
    if (hashes.empty() || hashes.size() > kMaxLayers) return std::nullopt;

    CommitGraph graph;
    std::vector<ObjectId> bases;
    for (const ObjectId& hash : hashes) {
        auto file = RegularFile::open(chain_dir + "graph-" + hash.to_hex() + ".graph");
        if (!file) return std::nullopt;
        // A layer is named by its checksum: a file of another name's
        // contents is refused before the rest of it is read.
        char checksum[kHashSize];
        if (file->size() < kHashSize || !file->read_at(file->size() - kHashSize, checksum, kHashSize) ||
            std::memcmp(checksum, hash.bytes.data(), kHashSize) != 0)
            return std::nullopt;
        Source source;
        source.file = &*file;
        auto layer = parse_layer(source, &hash, bases, graph.size_);
        if (!layer) return std::nullopt;
        graph.add_layer(std::move(*layer));
        bases.push_back(hash);
    }
    // The walk tells commits apart by position, so a commit in two layers
    // would be counted twice. Git writes a layer only with the commits the
    // layers below it lack.
    if (!graph.layers_hold_each_commit_once()) return std::nullopt;
    return graph;
}

bool CommitGraph::layers_hold_each_commit_once() const {
    if (layers_.size() < 2) return true;  // a file's ids are strictly ascending
    // All layers' ids merged in ascending order: a commit of two layers
    // comes out twice in a row.
    struct Next {
        const ObjectId* id;
        const ObjectId* end;
    };
    auto later = [](const Next& a, const Next& b) { return *b.id < *a.id; };
    std::vector<Next> heap;
    for (const Layer& layer : layers_) {
        if (!layer.ids.empty()) heap.push_back({layer.ids.data(), layer.ids.data() + layer.ids.size()});
    }
    std::make_heap(heap.begin(), heap.end(), later);
    const ObjectId* last = nullptr;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Next& next = heap.back();
        if (last && *last == *next.id) return false;
        last = next.id++;
        if (next.id == next.end)
            heap.pop_back();
        else
            std::push_heap(heap.begin(), heap.end(), later);
    }
    return true;
}

std::optional<std::uint32_t> CommitGraph::find(const ObjectId& id) const {
    const std::uint8_t first = id.bytes[0];
    for (const Layer& layer : layers_) {
        std::uint32_t low = first == 0 ? 0 : layer.fanout[first - 1];
        std::uint32_t high = layer.fanout[first];
        while (low < high) {
            const std::uint32_t middle = low + (high - low) / 2;
            const int order = std::memcmp(layer.ids[middle].bytes.data(), id.bytes.data(), kHashSize);
            if (order == 0) return layer.base + middle;
            if (order < 0)
                low = middle + 1;
            else
                high = middle;
        }
    }
    return std::nullopt;
}

const CommitGraph::Layer& CommitGraph::layer_of(std::uint32_t position) const {
    for (const Layer& layer : layers_) {
        if (position < layer.base + layer.count) return layer;
    }
    return layers_.back();  // not reached for a position below size()
}

ObjectId CommitGraph::id_at(std::uint32_t position) const {
    const Layer& layer = layer_of(position);
    return layer.ids[position - layer.base];
}

void CommitGraph::parents(std::uint32_t position, std::vector<std::uint32_t>& out) const {
    append_parents(position, out, nullptr);
}

void CommitGraph::parents_once(std::uint32_t position, std::vector<std::uint32_t>& out, EdgeMarks& marks) const {
    append_parents(position, out, &marks);
}

void CommitGraph::append_parents(std::uint32_t position, std::vector<std::uint32_t>& out, EdgeMarks* marks) const {
    const Layer& layer = layer_of(position);
    const std::size_t at = 2 * std::size_t{position - layer.base};
    const std::uint32_t first = layer.parent_words[at];
    if (first == kNoParent) return;
    out.push_back(first);
    const std::uint32_t second = layer.parent_words[at + 1];
    if (second == kNoParent) return;
    if (!(second & kHighBit)) {
        out.push_back(second);
        return;
    }
    // Checked when loaded: the run stays inside the list and ends. Runs may
    // share their tails, and an edge taken before was followed by the rest
    // of its run then.
    for (std::size_t e = second & ~kHighBit; e < layer.extra_edges.size(); ++e) {
        if (marks) {
            auto mark = marks->taken_[layer.edge_mark_base + e];
            if (mark) break;
            mark = true;
        }
        const std::uint32_t edge = layer.extra_edges[e];
        out.push_back(edge & ~kHighBit);
        if (edge & kHighBit) break;
    }
}

CommitGraph::EdgeMarks CommitGraph::edge_marks() const {
    EdgeMarks marks;
    if (!layers_.empty()) marks.taken_.resize(layers_.back().edge_mark_base + layers_.back().extra_edges.size());
    return marks;
}

}  // namespace pindle::git
