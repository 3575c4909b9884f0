// A reader of Git's commit-graph files (objects/info/commit-graph, or the
// chain of layers under objects/info/commit-graphs/), used by the history
// count to take a commit's parents without reading the commit object.
//
// The files are untrusted input: every offset and position is checked when
// the graph is loaded, and a graph that fails any check (signature, version,
// hash version, checksum, a chunk outside the file, a parent position out of
// range, a chain whose layers do not match) is not loaded at all. Only
// regular files are read (opened without blocking), and only files whose
// storage holds their size (not mostly holes); the header and table of
// contents are checked against the file's size before anything else is
// read, and only the chunks the count needs are kept, so the memory a graph
// takes is backed by bytes the file really holds. Every check, and a walk
// through parents_once(), takes time in proportion to the file's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "object_id.h"

namespace pindle::git {

class CommitGraph {
public:
    // The graph of the object directory `objects_dir` (with a trailing "/"):
    // the single file when it loads, else the chain; empty when there is
    // neither or what is there cannot be used.
    static std::optional<CommitGraph> load(const std::string& objects_dir);

    // The graph in the bytes of one file without base layers; empty when
    // they do not form one.
    static std::optional<CommitGraph> from_bytes(std::string bytes);

    // Number of commits over all layers; positions run from 0 to size() - 1.
    std::uint32_t size() const { return size_; }

    // The position of the commit `id`; empty when the graph does not hold it.
    std::optional<std::uint32_t> find(const ObjectId& id) const;

    // The id of the commit at `position` (< size()).
    ObjectId id_at(std::uint32_t position) const;

    // Appends the positions of the parents of the commit at `position`
    // (< size()) to `out`, in order.
    void parents(std::uint32_t position, std::vector<std::uint32_t>& out) const;

    // The extra edges (parents past the first of a merge of three or more)
    // that one walk has taken so far.
    class EdgeMarks {
        friend class CommitGraph;
        std::vector<bool> taken_;
    };
    EdgeMarks edge_marks() const;

    // Like parents(), for a walk that needs only the set of commits it
    // reaches: extra edge runs may share their tails, and a run is followed
    // only up to the first edge that an earlier call with the same `marks`
    // took, since the rest of the run was appended then. A whole walk thus
    // takes each edge once.
    void parents_once(std::uint32_t position, std::vector<std::uint32_t>& out, EdgeMarks& marks) const;

private:
    // One file of the graph. Its commits take the positions from `base`
    // (the number of commits of the layers below it) to base + count - 1.
    struct Layer {
        std::string bytes;           // the chunks the count needs, one after another
        std::size_t oid_lookup = 0;  // offsets into `bytes`
        std::size_t commit_data = 0;
        std::size_t extra_edges = 0;
        std::uint32_t extra_edge_count = 0;
        std::uint64_t edge_mark_base = 0;  // the extra edges of the layers below it
        std::uint32_t fanout[256] = {};
        std::uint32_t base = 0;
        std::uint32_t count = 0;
    };

    // Where the bytes of one file come from: the file itself or memory.
    struct Source;

    // Parses and checks one file; `name`, when given, is the checksum the
    // file must have; `bases` are the checksums of the layers below it,
    // which the file must name in the same order.
    static std::optional<Layer> parse_layer(const Source& source, const ObjectId* name,
                                            const std::vector<ObjectId>& bases, std::uint32_t base);
    // The same, for a file whose storage holds its size; may throw
    // std::bad_alloc.
    static std::optional<Layer> parse_held_layer(const Source& source, const ObjectId* name,
                                                 const std::vector<ObjectId>& bases, std::uint32_t base);
    const Layer& layer_of(std::uint32_t position) const;
    void append_parents(std::uint32_t position, std::vector<std::uint32_t>& out, EdgeMarks* marks) const;
    // Puts `layer`, parsed with the commits of the layers so far as its
    // base, on top of them.
    void add_layer(Layer layer);

    std::vector<Layer> layers_;
    std::uint32_t size_ = 0;
};

}  // namespace pindle::git
