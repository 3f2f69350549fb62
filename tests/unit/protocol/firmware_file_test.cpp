#include "protocol/firmware_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/child_process.h"

namespace {

using Bytes = std::vector<unsigned char>;

void WriteFile(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(FirmwareFile, ReadsRawBytesOfAnyExtension) {
  pyrlen::test::TempDir dir;
  const Bytes content = {0x00, 0xFF, 0x80, 0x7F, 0x0A, 0x0D};
  WriteFile(dir / "image.hex", content);
  Bytes image;
  const auto r = ReadFirmwareFile(dir / "image.hex", image);
  EXPECT_EQ(r.status, FirmwareFileStatus::Ok) << r.message;
  EXPECT_EQ(image, content);

  // The image is a copy: later changes to the file do not reach it.
  WriteFile(dir / "image.hex", {0x01});
  EXPECT_EQ(image, content);
}

TEST(FirmwareFile, EmptyFileGivesEmptyImage) {
  pyrlen::test::TempDir dir;
  WriteFile(dir / "empty.bin", {});
  Bytes image = {1, 2, 3};
  EXPECT_EQ(ReadFirmwareFile(dir / "empty.bin", image).status, FirmwareFileStatus::Ok);
  EXPECT_TRUE(image.empty());
}

TEST(FirmwareFile, FailuresNameTheFileAndKeepThePreviousImage) {
  pyrlen::test::TempDir dir;
  std::filesystem::create_directory(dir / "folder.bin");
  {
    std::ofstream big(dir / "huge.bin", std::ios::binary);
  }
  std::filesystem::resize_file(dir / "huge.bin", MAX_IMAGE_LEN + 1);  // sparse: takes no disk space
  struct Case {
    std::string description;
    std::filesystem::path path;
    FirmwareFileStatus status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing file", dir / "missing.bin", FirmwareFileStatus::CannotOpen, "No such file or directory"},
      {"a folder", dir / "folder.bin", FirmwareFileStatus::CannotOpen, "folder"},
      {"256 MiB", dir / "huge.bin", FirmwareFileStatus::TooLarge, "256 MiB"},
  };
  for (const auto& c : cases) {
    Bytes image = {7, 7};
    const auto r = ReadFirmwareFile(c.path, image);
    EXPECT_EQ(r.status, c.status) << c.description;
    EXPECT_NE(r.message.find(c.path.string()), std::string::npos) << c.description << ": " << r.message;
    EXPECT_NE(r.message.find(c.reason), std::string::npos) << c.description << ": " << r.message;
    EXPECT_EQ(image, (Bytes{7, 7})) << c.description;
  }
}

TEST(FirmwareFile, LargestAnnouncableImageIsAccepted) {
  pyrlen::test::TempDir dir;
  {
    std::ofstream f(dir / "max.bin", std::ios::binary);
  }
  std::filesystem::resize_file(dir / "max.bin", MAX_IMAGE_LEN);
  Bytes image;
  EXPECT_EQ(ReadFirmwareFile(dir / "max.bin", image).status, FirmwareFileStatus::Ok);
  EXPECT_EQ(image.size(), MAX_IMAGE_LEN);
}

}  // namespace
