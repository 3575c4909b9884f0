// CRC-32C (Castagnoli, reflected, preset all ones, final complement), the hash
// of every n-gram. Uses the processor's CRC-32C instruction when the CPU has
// it (checked once at run time) and a table-driven routine otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pindle {

std::uint32_t crc32c(const std::uint8_t* data, std::size_t size);

inline std::uint32_t crc32c(std::span<const std::uint8_t> data) { return crc32c(data.data(), data.size()); }
inline std::uint32_t crc32c(std::string_view text) {
    return crc32c(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Both implementations, exposed so that they can be checked against each other.
std::uint32_t crc32c_portable(const std::uint8_t* data, std::size_t size);
std::uint32_t crc32c_hardware(const std::uint8_t* data, std::size_t size);  // requires crc32c_hardware_available()
bool crc32c_hardware_available();

}  // namespace pindle
