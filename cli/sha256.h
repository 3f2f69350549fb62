// SHA-256 of an image, for the station log: which image each unit got.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pyrlen::cli {

// The digest as 64 lowercase hex digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace pyrlen::cli
