#include "commit_graph.h"

#include <algorithm>
#include <cstring>
#include <string_view>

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

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint64_t be64(const std::string& bytes, std::size_t at) {
    return (std::uint64_t{be32(bytes, at)} << 32) | be32(bytes, at + 4);
}

ObjectId id_from(const std::string& bytes, std::size_t at) {
    ObjectId id;
    std::memcpy(id.bytes.data(), bytes.data() + at, kHashSize);
    return id;
}

// The file ends with the SHA-1 of everything before it. Checking it catches
// any damaged byte, which could otherwise name a wrong but valid parent.
bool checksum_matches(const std::string& bytes) {
    const std::size_t body = bytes.size() - kHashSize;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), body, digest, &length, EVP_sha1(), nullptr) != 1 || length != kHashSize) return false;
    return std::memcmp(digest, bytes.data() + body, kHashSize) == 0;
}

// Reads a whole file; empty when it cannot be read.
std::optional<std::string> read_if_present(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::optional<CommitGraph::Layer> CommitGraph::parse_layer(std::string bytes, const std::vector<ObjectId>& bases,
                                                           std::uint32_t base) {
    Layer layer;
    if (bytes.size() < kHeaderSize + kChunkEntrySize + kHashSize) return std::nullopt;
    if (bytes.compare(0, 4, "CGPH") != 0) return std::nullopt;
    const auto version = static_cast<std::uint8_t>(bytes[4]);
    const auto hash_version = static_cast<std::uint8_t>(bytes[5]);
    const auto chunk_count = static_cast<std::uint8_t>(bytes[6]);
    const auto base_count = static_cast<std::uint8_t>(bytes[7]);
    if (version != 1 || hash_version != 1 || base_count != bases.size()) return std::nullopt;
    const std::size_t end = bytes.size() - kHashSize;  // the chunks end before the checksum
    const std::size_t table_end = kHeaderSize + (std::size_t{chunk_count} + 1) * kChunkEntrySize;
    if (table_end > end) return std::nullopt;
    if (!checksum_matches(bytes)) return std::nullopt;

    // The table of contents: chunk ids with their offsets, closed by id 0
    // whose offset ends the last chunk. A chunk reaches the next one's offset.
    struct Chunk {
        std::size_t offset = 0;
        std::size_t size = 0;
        bool present = false;
    };
    Chunk fanout, lookup, data, edges, base_list;
    for (std::size_t i = 0; i < chunk_count; ++i) {
        const std::size_t entry = kHeaderSize + i * kChunkEntrySize;
        const std::uint32_t id = be32(bytes, entry);
        const std::uint64_t offset = be64(bytes, entry + 4);
        const std::uint64_t next = be64(bytes, entry + kChunkEntrySize + 4);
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
        if (!chunk) continue;  // a chunk the count does not need
        if (chunk->present) return std::nullopt;
        *chunk = Chunk{static_cast<std::size_t>(offset), static_cast<std::size_t>(next - offset), true};
    }
    if (be32(bytes, table_end - kChunkEntrySize) != 0) return std::nullopt;
    if (!fanout.present || !lookup.present || !data.present) return std::nullopt;

    // Fan-out: counts of ids by first byte, never decreasing.
    if (fanout.size != 256 * 4) return std::nullopt;
    for (std::size_t i = 0; i < 256; ++i) {
        layer.fanout[i] = be32(bytes, fanout.offset + 4 * i);
        if (i > 0 && layer.fanout[i] < layer.fanout[i - 1]) return std::nullopt;
    }
    const std::uint32_t count = layer.fanout[255];
    if (count >= kMaxCommits - base) return std::nullopt;
    if (lookup.size != std::size_t{count} * kHashSize || data.size != std::size_t{count} * kCommitDataSize)
        return std::nullopt;
    if (edges.size % 4 != 0) return std::nullopt;

    // The layers below, by their checksums, in the order of the chain.
    if (!bases.empty()) {
        if (!base_list.present || base_list.size != bases.size() * kHashSize) return std::nullopt;
        for (std::size_t i = 0; i < bases.size(); ++i) {
            if (std::memcmp(bytes.data() + base_list.offset + i * kHashSize, bases[i].bytes.data(), kHashSize) != 0)
                return std::nullopt;
        }
    }

    // Ids strictly ascending and each within its fan-out bucket, so that the
    // lookup's binary search is sound.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = lookup.offset + std::size_t{i} * kHashSize;
        const auto first = static_cast<std::uint8_t>(bytes[at]);
        const std::uint32_t bucket_begin = first == 0 ? 0 : layer.fanout[first - 1];
        if (i < bucket_begin || i >= layer.fanout[first]) return std::nullopt;
        if (i > 0 && std::memcmp(bytes.data() + at - kHashSize, bytes.data() + at, kHashSize) >= 0) return std::nullopt;
    }

    // Every parent position inside this layer or the ones below, every
    // extra edge run inside its chunk.
    const std::uint32_t limit = base + count;
    const auto edge_count = static_cast<std::uint32_t>(edges.size / 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = data.offset + std::size_t{i} * kCommitDataSize + kHashSize;
        const std::uint32_t first = be32(bytes, at);
        const std::uint32_t second = be32(bytes, at + 4);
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
        for (std::uint32_t e = second & ~kHighBit;; ++e) {
            if (e >= edge_count) return std::nullopt;
            const std::uint32_t edge = be32(bytes, edges.offset + std::size_t{e} * 4);
            if ((edge & ~kHighBit) >= limit) return std::nullopt;
            if (edge & kHighBit) break;
        }
    }

    layer.oid_lookup = lookup.offset;
    layer.commit_data = data.offset;
    layer.extra_edges = edges.offset;
    layer.extra_edge_count = edge_count;
    layer.base = base;
    layer.count = count;
    layer.bytes = std::move(bytes);
    return layer;
}

std::optional<CommitGraph> CommitGraph::from_bytes(std::string bytes) {
    auto layer = parse_layer(std::move(bytes), {}, 0);
    if (!layer) return std::nullopt;
    CommitGraph graph;
    graph.size_ = layer->count;
    graph.layers_.push_back(std::move(*layer));
    return graph;
}

std::optional<CommitGraph> CommitGraph::load(const std::string& objects_dir) {
    if (auto single = read_if_present(objects_dir + "info/commit-graph")) {
        if (auto graph = from_bytes(std::move(*single))) return graph;
    }

    // The chain names its layers by checksum, one per line, the base first.
    const std::string chain_dir = objects_dir + "info/commit-graphs/";
    auto chain = read_if_present(chain_dir + "commit-graph-chain");
    if (!chain) return std::nullopt;
    std::vector<ObjectId> hashes;
    std::string_view rest = *chain;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        auto id = ObjectId::from_hex(rest.substr(0, nl));
        if (!id) return std::nullopt;
        hashes.push_back(*id);
        rest.remove_prefix(nl + 1);
    }
    if (hashes.empty() || hashes.size() > 255) return std::nullopt;

    CommitGraph graph;
    std::vector<ObjectId> bases;
    for (const ObjectId& hash : hashes) {
        auto bytes = read_if_present(chain_dir + "graph-" + hash.to_hex() + ".graph");
        if (!bytes || bytes->size() < kHashSize ||
            std::memcmp(bytes->data() + bytes->size() - kHashSize, hash.bytes.data(), kHashSize) != 0)
            return std::nullopt;
        auto layer = parse_layer(std::move(*bytes), bases, graph.size_);
        if (!layer) return std::nullopt;
        graph.size_ += layer->count;
        graph.layers_.push_back(std::move(*layer));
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
    // Checked when loaded: the run stays inside the list and ends.
    for (std::uint32_t e = second & ~kHighBit; e < layer.extra_edge_count; ++e) {
        const std::uint32_t edge = be32(layer.bytes, layer.extra_edges + std::size_t{e} * 4);
        out.push_back(edge & ~kHighBit);
        if (edge & kHighBit) break;
    }
}

}  // namespace pindle::git
