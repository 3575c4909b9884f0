// A reader of Git's commit-graph files (objects/info/commit-graph, or the
// chain of layers under objects/info/commit-graphs/), used by the history
// count to take a commit's parents without reading the commit object.
//
// The files are untrusted input: every offset and position is checked when
// the graph is loaded, and a graph that fails any check (signature, version,
// hash version, checksum, a chunk outside the file, ids out of order, a
// parent position out of range, a chain whose layers do not match or hold
// one commit twice) is not loaded at all. Only regular files are read
// (opened without blocking), and only files whose storage holds their size
// (not mostly holes). A file is read twice, in blocks of a bounded size:
// first checked whole, its checksum included, keeping nothing; then read
// again for what the walk needs (the ids, the two parent words of each
// commit and the extra edges), the same checks made again on the bytes
// kept. What a file claims thus costs no memory before its bytes have
// proved to be a graph. Every check, and a walk through parents_once(),
// takes time in proportion to the file's size.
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
        std::vector<ObjectId> ids;                // ascending
        std::vector<std::uint32_t> parent_words;  // two for each commit, as the file gives them
        std::vector<std::uint32_t> extra_edges;
        std::uint64_t edge_mark_base = 0;  // the extra edges of the layers below it
        std::uint32_t fanout[256] = {};
        std::uint32_t base = 0;
        std::uint32_t count = 0;
    };

    // Where the bytes of one file come from: the file itself or memory.
    struct Source;
    // A file's header and table of contents, checked against its size.
    struct Contents;

    // Parses and checks one file; `name`, when given, is the checksum the
    // file must have; `bases` are the checksums of the layers below it,
    // which the file must name in the same order.
    static std::optional<Layer> parse_layer(const Source& source, const ObjectId* name,
                                            const std::vector<ObjectId>& bases, std::uint32_t base);
    // The same, for a file whose storage holds its size; may throw
    // std::bad_alloc.
    static std::optional<Layer> parse_held_layer(const Source& source, const ObjectId* name,
                                                 const std::vector<ObjectId>& bases, std::uint32_t base);
    // One pass over the file after its table of contents, in blocks of a
    // bounded size: every byte hashed, the chunks the count needs checked
    // as they go by and, with `keep`, kept into it. Gives the checksum that
    // ends the file when it is the digest of the bytes read, and the ids are
    // in order and the parent positions in range.
    static std::optional<ObjectId> scan(const Source& source, const Contents& contents,
                                        const std::vector<ObjectId>& bases, Layer* keep);
    // True when no commit id is in two layers.
    bool layers_hold_each_commit_once() const;
    const Layer& layer_of(std::uint32_t position) const;
    void append_parents(std::uint32_t position, std::vector<std::uint32_t>& out, EdgeMarks* marks) const;
    // Puts `layer`, parsed with the commits of the layers so far as its
    // base, on top of them.
    void add_layer(Layer layer);

    std::vector<Layer> layers_;
    std::uint32_t size_ = 0;
};

}  // namespace pindle::git
