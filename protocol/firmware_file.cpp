#include "protocol/firmware_file.h"

#include <new>

#include "protocol/image_file_reader.h"

FirmwareFileResult ReadFirmwareFile(const std::filesystem::path& path, std::vector<unsigned char>& image) {
  using pyrlen::files::ImageFileStep;
  const std::string shown = path.string();
  pyrlen::files::ImageFileReader reader;
  if (const auto error = reader.Open(shown))
    return {FirmwareFileStatus::CannotOpen, "Cannot open " + shown + ": " + error.reason + "."};
  const std::uint64_t size = reader.Size();
  if (size > MAX_IMAGE_LEN)
    return {FirmwareFileStatus::TooLarge, "Cannot use " + shown + ": the file has " + std::to_string(size) +
                                              " bytes, but a firmware image must be smaller than 256 MiB (" +
                                              std::to_string(MAX_IMAGE_LEN + 1) + " bytes)."};

  std::vector<unsigned char> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return {FirmwareFileStatus::NoMemory, "Memory error! " + shown + " has " + std::to_string(size) +
                                              " bytes, more than the memory available to hold it."};
  }
  if (const auto error = reader.ReadAll(bytes.data()))
    return {error.step == ImageFileStep::Open ? FirmwareFileStatus::CannotOpen : FirmwareFileStatus::CannotRead,
            "Cannot read " + shown + ": " + error.reason + "."};
  image = std::move(bytes);
  return {};
}
