// Reading a firmware image file: raw bytes, any extension, no content check.
// The one limit is the protocol's: the write request carries the length in
// 28 bits, so an image of 256 MiB or more cannot be announced. Only a regular
// file is read, whole, and its size must not change meanwhile
// (protocol/image_file_reader.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

inline constexpr std::uint64_t MAX_IMAGE_LEN = (std::uint64_t{1} << 28) - 1;

enum class FirmwareFileStatus { Ok, CannotOpen, CannotRead, TooLarge, NoMemory };

struct FirmwareFileResult {
  FirmwareFileStatus status = FirmwareFileStatus::Ok;
  // For the user: what went wrong, naming the file and the reason.
  std::string message;
};

// Reads the whole file into image. On failure image is left unchanged.
FirmwareFileResult ReadFirmwareFile(const std::filesystem::path& path, std::vector<unsigned char>& image);
