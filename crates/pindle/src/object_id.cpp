#include "object_id.h"

#include <cstring>

#include <fmt/format.h>

#include "platform.h"

namespace pindle::git {
namespace {

// A bijective 64-bit mix (the finaliser of SplitMix64): each output bit
// depends on every input bit.
std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<ObjectId> ObjectId::from_hex(std::string_view text) {
    if (text.size() != 40) return fail(fmt::format("A hash sized {} hexadecimal characters is invalid", text.size()));
    ObjectId id;
    for (std::size_t i = 0; i < 20; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail("Invalid character encountered");
        id.bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return id;
}

ObjectId ObjectId::from_bytes(std::span<const std::uint8_t, 20> raw) {
    ObjectId id;
    std::memcpy(id.bytes.data(), raw.data(), 20);
    return id;
}

std::string ObjectId::to_hex() const {
    static const char digits[] = "0123456789abcdef";
    std::string s(40, '0');
    for (std::size_t i = 0; i < 20; ++i) {
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return s;
}

ObjectId empty_tree_id() {
    static const ObjectId id = *ObjectId::from_hex("4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    return id;
}

bool ObjectId::is_empty_tree() const { return *this == empty_tree_id(); }

std::size_t ObjectIdHash::operator()(const ObjectId& id) const noexcept {
    // Every byte counts: the ids a file names (the shallow file, a commit's
    // parent lines) are anyone's choice and may share any prefix. A key of
    // the process's own keeps them from being chosen to collide.
    static const std::uint64_t key = platform::system_random_u64();
    std::uint64_t head = 0, middle = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, id.bytes.data(), 8);
    std::memcpy(&middle, id.bytes.data() + 8, 8);
    std::memcpy(&tail, id.bytes.data() + 16, 4);
    return static_cast<std::size_t>(mix(mix(mix(head ^ key) ^ middle) ^ tail));
}

}  // namespace pindle::git
