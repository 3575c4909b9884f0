#include "object_id.h"

#include <cstring>

#include <fmt/format.h>

namespace pindle::git {
namespace {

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
    std::size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);  // object ids are already uniformly spread
    return h;
}

}  // namespace pindle::git
