#include "protocol/firmware_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "protocol/image_file_reader.h"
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
  // A named pipe with no writer: opening it for reading the usual way blocks.
  ASSERT_EQ(mkfifo((dir / "fw.bin").c_str(), 0600), 0);
  struct Case {
    std::string description;
    std::filesystem::path path;
    FirmwareFileStatus status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing file", dir / "missing.bin", FirmwareFileStatus::CannotOpen, "No such file or directory"},
      {"a folder", dir / "folder.bin", FirmwareFileStatus::CannotOpen, "it is a folder, not a file."},
      {"a named pipe", dir / "fw.bin", FirmwareFileStatus::CannotOpen, "it is a named pipe (FIFO), not a regular file."},
      {"a character device", "/dev/null", FirmwareFileStatus::CannotOpen,
       "it is a character device, not a regular file."},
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

// The reader learns the size when it opens the file; a change between then and
// the end of reading means the bytes are no single version of the file.
TEST(ImageFileReader, FileWhoseSizeChangesAfterOpeningIsRefused) {
  struct Case {
    std::string description;
    std::uintmax_t new_size;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unchanged", 2000, ""},
      {"grows", 2500, "the file grew while it was read"},
      {"shrinks", 100, "the file became shorter while it was read"},
      {"emptied", 0, "the file became shorter while it was read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    pyrlen::test::TempDir dir;
    WriteFile(dir / "image.bin", Bytes(2000, 0x42));
    pyrlen::files::ImageFileReader reader;
    ASSERT_FALSE(reader.Open((dir / "image.bin").string()));
    ASSERT_EQ(reader.Size(), 2000u);
    std::filesystem::resize_file(dir / "image.bin", c.new_size);
    Bytes into(2000);
    const auto error = reader.ReadAll(into.data());
    EXPECT_EQ(error.reason, c.reason);
    if (!c.reason.empty()) {
      EXPECT_EQ(error.step, pyrlen::files::ImageFileStep::Read);
    }
  }
}

}  // namespace
