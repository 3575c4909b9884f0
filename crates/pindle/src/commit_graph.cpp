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

ObjectId id_from(const std::string& bytes, std::size_t at) {
    ObjectId id;
    std::memcpy(id.bytes.data(), bytes.data() + at, kHashSize);
    return id;
}

// A layer names the layers below it in a count of one byte, so a chain holds
// at most 256 layers, one id and a line end each.
constexpr std::size_t kMaxLayers = 256;
constexpr std::size_t kMaxChainSize = kMaxLayers * (2 * kHashSize + 1);
// The bytes hashed at once for the chunks the count does not keep.
constexpr std::size_t kSkimBlock = std::size_t{1} << 20;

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
// nothing of the commits it holds: reading and keeping it would cost time
// and memory for bytes that are not there. Even a compressing file system
// keeps more than that of a graph, whose ids and tree ids do not compress.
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

std::optional<CommitGraph::Layer> CommitGraph::parse_layer(const Source& source, const ObjectId* name,
                                                           const std::vector<ObjectId>& bases, std::uint32_t base) {
    if (source.file && !holds_its_size(*source.file)) return std::nullopt;
    // What is kept is bounded by the bytes the file holds; a file that holds
    // more than this machine can is simply not used.
    try {
        return parse_held_layer(source, name, bases, base);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<CommitGraph::Layer> CommitGraph::parse_held_layer(const Source& source, const ObjectId* name,
                                                                const std::vector<ObjectId>& bases,
                                                                std::uint32_t base) {
    // Header and table of contents first, checked against the file's size
    // before any other byte is read.
    const std::uint64_t file_size = source.size();
    if (file_size < kHeaderSize + kChunkEntrySize + kHashSize) return std::nullopt;
    std::string head(kHeaderSize, '\0');
    if (!source.read(0, head.data(), kHeaderSize)) return std::nullopt;
    if (head.compare(0, 4, "CGPH") != 0) return std::nullopt;
    const auto version = static_cast<std::uint8_t>(head[4]);
    const auto hash_version = static_cast<std::uint8_t>(head[5]);
    const auto chunk_count = static_cast<std::uint8_t>(head[6]);
    const auto base_count = static_cast<std::uint8_t>(head[7]);
    if (version != 1 || hash_version != 1 || base_count != bases.size()) return std::nullopt;
    const std::uint64_t end = file_size - kHashSize;  // the chunks end before the checksum
    const std::size_t table_end = kHeaderSize + (std::size_t{chunk_count} + 1) * kChunkEntrySize;
    if (table_end > end) return std::nullopt;
    head.resize(table_end);
    if (!source.read(kHeaderSize, head.data() + kHeaderSize, table_end - kHeaderSize)) return std::nullopt;

    // The table of contents: chunk ids with their offsets, closed by id 0
    // whose offset ends the last chunk, where the checksum begins. A chunk
    // reaches the next one's offset, so the chunks lie in the file in the
    // table's order.
    struct Chunk {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        bool present = false;
    };
    Chunk fanout, lookup, data, edges, base_list;
    std::vector<std::pair<Chunk, Chunk*>> in_order;  // every chunk, with the named one it is
    for (std::size_t i = 0; i < chunk_count; ++i) {
        const std::size_t entry = kHeaderSize + i * kChunkEntrySize;
        const std::uint32_t id = be32(head, entry);
        const std::uint64_t offset = be64(head, entry + 4);
        const std::uint64_t next = be64(head, entry + kChunkEntrySize + 4);
        if (id == 0 || offset < table_end || next < offset || next > end) return std::nullopt;
        Chunk* chunk = nullptr;
        if (id == chunk_id("OIDF"))
            chunk = &fanout;
        else if (id == chunk_id("OIDL"))
            chunk = &lookup;
        else if (id == chunk_id("CDAT"))
            chunk = &data;
        else if (id == chunk_id("EDGE"))
            chunk = &edges;
        else if (id == chunk_id("BASE"))
            chunk = &base_list;
        const Chunk extent{offset, next - offset, true};
        in_order.emplace_back(extent, chunk);
        if (!chunk) continue;  // a chunk the count does not need
        if (chunk->present) return std::nullopt;
        *chunk = extent;
    }
    if (be32(head, table_end - kChunkEntrySize) != 0) return std::nullopt;
    if (be64(head, table_end - kChunkEntrySize + 4) != end) return std::nullopt;
    if (!fanout.present || !lookup.present || !data.present) return std::nullopt;

    // The sizes of the chunks kept, which all follow from the number of ids.
    if (fanout.size != 256 * 4 || lookup.size % kHashSize != 0) return std::nullopt;
    const std::uint64_t ids = lookup.size / kHashSize;
    if (ids >= kMaxCommits - base) return std::nullopt;
    const auto count = static_cast<std::uint32_t>(ids);
    if (data.size != std::uint64_t{count} * kCommitDataSize) return std::nullopt;
    if (edges.size % 4 != 0 || edges.size / 4 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (!bases.empty() && (!base_list.present || base_list.size != bases.size() * kHashSize)) return std::nullopt;

    // One pass over the file: the chunks the count needs are read into
    // place, the others only hashed, a block at a time.
    Layer layer;
    layer.oid_lookup = 0;
    layer.commit_data = static_cast<std::size_t>(lookup.size);
    layer.extra_edges = layer.commit_data + static_cast<std::size_t>(data.size);
    layer.bytes.resize(layer.extra_edges + static_cast<std::size_t>(edges.size));
    std::string fanout_bytes(256 * 4, '\0');
    std::string base_bytes(bases.empty() ? 0 : static_cast<std::size_t>(base_list.size), '\0');
    Sha1 sha1;
    sha1.update(head.data(), head.size());
    std::string block;
    auto skim = [&](std::uint64_t from, std::uint64_t to) {
        while (from < to) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kSkimBlock));
            if (block.size() < size) block.resize(size);
            if (!source.read(from, block.data(), size)) return false;
            sha1.update(block.data(), size);
            from += size;
        }
        return true;
    };
    std::uint64_t at = table_end;
    for (const auto& [extent, named] : in_order) {
        if (!skim(at, extent.offset)) return std::nullopt;
        char* into = nullptr;
        if (named == &fanout)
            into = fanout_bytes.data();
        else if (named == &lookup)
            into = layer.bytes.data() + layer.oid_lookup;
        else if (named == &data)
            into = layer.bytes.data() + layer.commit_data;
        else if (named == &edges)
            into = layer.bytes.data() + layer.extra_edges;
        else if (named == &base_list && !bases.empty())
            into = base_bytes.data();
        if (into) {
            const auto size = static_cast<std::size_t>(extent.size);
            if (!source.read(extent.offset, into, size)) return std::nullopt;
            sha1.update(into, size);
        } else if (!skim(extent.offset, extent.offset + extent.size)) {
            return std::nullopt;
        }
        at = extent.offset + extent.size;
    }
    // The checksum ends the file and is the SHA-1 of all before it; a layer
    // of a chain is named by it. Both are compared with the digest of the
    // bytes read here, so that what is kept is the file of that name even
    // when the file changes while it is read.
    ObjectId checksum;
    if (!skim(at, end) || !source.read(end, checksum.bytes.data(), kHashSize)) return std::nullopt;
    const std::optional<ObjectId> digest = sha1.finish();
    if (!digest || *digest != checksum || (name && *digest != *name)) return std::nullopt;
    const std::string& bytes = layer.bytes;

    // Fan-out: counts of ids by first byte, never decreasing, ending at the
    // number of ids.
    for (std::size_t i = 0; i < 256; ++i) {
        layer.fanout[i] = be32(fanout_bytes, 4 * i);
        if (i > 0 && layer.fanout[i] < layer.fanout[i - 1]) return std::nullopt;
    }
    if (layer.fanout[255] != count) return std::nullopt;

    // The layers below, by their checksums, in the order of the chain.
    for (std::size_t i = 0; i < bases.size(); ++i) {
        if (std::memcmp(base_bytes.data() + i * kHashSize, bases[i].bytes.data(), kHashSize) != 0) return std::nullopt;
    }

    // Ids strictly ascending and each within its fan-out bucket, so that the
    // lookup's binary search is sound.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t id_offset = layer.oid_lookup + std::size_t{i} * kHashSize;
        const auto first = static_cast<std::uint8_t>(bytes[id_offset]);
        const std::uint32_t bucket_begin = first == 0 ? 0 : layer.fanout[first - 1];
        if (i < bucket_begin || i >= layer.fanout[first]) return std::nullopt;
        if (i > 0 && std::memcmp(bytes.data() + id_offset - kHashSize, bytes.data() + id_offset, kHashSize) >= 0)
            return std::nullopt;
    }

    // The extra edge list holds runs of parents, each ended by an edge with
    // the high bit. A run may start anywhere in the list, and runs may share
    // their tails; one pass from the back marks every start from which the
    // run stays inside the list, names only positions inside this layer or
    // the ones below, and reaches its end.
    const std::uint32_t limit = base + count;
    const auto edge_count = static_cast<std::uint32_t>(edges.size / 4);
    std::vector<bool> run_is_sound(edge_count);
    bool rest_is_sound = false;  // past the last edge a run has no end
    for (std::uint32_t e = edge_count; e-- > 0;) {
        const std::uint32_t edge = be32(bytes, layer.extra_edges + std::size_t{e} * 4);
        rest_is_sound = (edge & ~kHighBit) < limit && ((edge & kHighBit) || rest_is_sound);
        run_is_sound[e] = rest_is_sound;
    }

    // Every parent position inside this layer or the ones below, every
    // commit's extra edge run sound.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t parents_at = layer.commit_data + std::size_t{i} * kCommitDataSize + kHashSize;
        const std::uint32_t first = be32(bytes, parents_at);
        const std::uint32_t second = be32(bytes, parents_at + 4);
        if (first == kNoParent) {
            if (second != kNoParent) return std::nullopt;
            continue;
        }
        if (first >= limit) return std::nullopt;
        if (second == kNoParent) continue;
        if (!(second & kHighBit)) {
            if (second >= limit) return std::nullopt;
            continue;
        }
        const std::uint32_t run_start = second & ~kHighBit;
        if (run_start >= edge_count || !run_is_sound[run_start]) return std::nullopt;
    }

    layer.extra_edge_count = edge_count;
    layer.base = base;
    layer.count = count;
    return layer;
}

void CommitGraph::add_layer(Layer layer) {
    layer.edge_mark_base = layers_.empty() ? 0 : layers_.back().edge_mark_base + layers_.back().extra_edge_count;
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
    return graph;
}

std::optional<std::uint32_t> CommitGraph::find(const ObjectId& id) const {
    const std::uint8_t first = id.bytes[0];
    for (const Layer& layer : layers_) {
        std::uint32_t low = first == 0 ? 0 : layer.fanout[first - 1];
        std::uint32_t high = layer.fanout[first];
        const char* ids = layer.bytes.data() + layer.oid_lookup;
        while (low < high) {
            const std::uint32_t middle = low + (high - low) / 2;
            const int order = std::memcmp(ids + std::size_t{middle} * kHashSize, id.bytes.data(), kHashSize);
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
    return id_from(layer.bytes, layer.oid_lookup + std::size_t{position - layer.base} * kHashSize);
}

void CommitGraph::parents(std::uint32_t position, std::vector<std::uint32_t>& out) const {
    append_parents(position, out, nullptr);
}

void CommitGraph::parents_once(std::uint32_t position, std::vector<std::uint32_t>& out, EdgeMarks& marks) const {
    append_parents(position, out, &marks);
}

void CommitGraph::append_parents(std::uint32_t position, std::vector<std::uint32_t>& out, EdgeMarks* marks) const {
    const Layer& layer = layer_of(position);
    const std::size_t at = layer.commit_data + std::size_t{position - layer.base} * kCommitDataSize + kHashSize;
    const std::uint32_t first = be32(layer.bytes, at);
    if (first == kNoParent) return;
    out.push_back(first);
    const std::uint32_t second = be32(layer.bytes, at + 4);
    if (second == kNoParent) return;
    if (!(second & kHighBit)) {
        out.push_back(second);
        return;
    }
    // Checked when loaded: the run stays inside the list and ends. Runs may
    // share their tails, and an edge taken before was followed by the rest
    // of its run then.
    for (std::uint32_t e = second & ~kHighBit; e < layer.extra_edge_count; ++e) {
        if (marks) {
            auto mark = marks->taken_[layer.edge_mark_base + e];
            if (mark) break;
            mark = true;
        }
        const std::uint32_t edge = be32(layer.bytes, layer.extra_edges + std::size_t{e} * 4);
        out.push_back(edge & ~kHighBit);
        if (edge & kHighBit) break;
    }
}

CommitGraph::EdgeMarks CommitGraph::edge_marks() const {
    EdgeMarks marks;
    if (!layers_.empty()) marks.taken_.resize(layers_.back().edge_mark_base + layers_.back().extra_edge_count);
    return marks;
}

}  // namespace pindle::git
