// Git object ids: the 20-byte id, its hexadecimal forms and its hash for
// unordered containers. Shared by the repository reader and the
// commit-graph reader, which both name commits by id.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace pindle::git {

// A 20-byte object id.
struct ObjectId {
    std::array<std::uint8_t, 20> bytes{};

    // Parses 40 hexadecimal digits (either case). Errors:
    // "A hash sized {length} hexadecimal characters is invalid" for a text of
    // another length (in bytes), "Invalid character encountered" for a
    // character outside the hexadecimal digits.
    static Result<ObjectId> from_hex(std::string_view text);
    static ObjectId from_bytes(std::span<const std::uint8_t, 20> raw);

    // Lower-case hexadecimal, 40 digits.
    std::string to_hex() const;
    bool is_empty_tree() const;

    friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

// The id of the empty tree (4b825dc6...).
ObjectId empty_tree_id();

// Hashes all 20 bytes under a random key of the process, so that ids chosen
// to share a prefix, or to collide, still spread over the buckets.
struct ObjectIdHash {
    std::size_t operator()(const ObjectId& id) const noexcept;
};

}  // namespace pindle::git
