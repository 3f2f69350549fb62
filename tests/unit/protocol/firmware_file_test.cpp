// The rules of loading a firmware image into the image pair of the window and
// pyrlen-flash: what is held, what the path field shows and what the user is
// told, for good files and for every way a file can fail.
#include "protocol/firmware_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/image_file_reader.h"
#include "tests/support/child_process.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Stands in for the window: records the path field and the message boxes.
class FakeView : public CImageLoadView {
 public:
  void SetPathText(const std::string& path) override { pathField = path; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }

  std::optional<std::string> pathField;
  std::vector<std::string> messages;
};

void WriteFile(const fs::path& path, std::span<const unsigned char> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> Held(const ImageBuffer& image, std::int32_t length) {
  if (!image) return {};
  return {image.get(), image.get() + length};
}

class FirmwareFileTest : public ::testing::Test {
 protected:
  // Loads a first, good image so that each failure can show what it keeps.
  void LoadPrevious() {
    WriteFile(previousPath_, previous_);
    ASSERT_EQ(LoadFirmwareFile(previousPath_.string(), image_, length_, view_), 1);
    view_.messages.clear();
  }
  void ExpectPreviousKept() {
    EXPECT_EQ(Held(image_, length_), previous_);
    EXPECT_EQ(view_.pathField, previousPath_.string());
  }
  void ExpectNothingHeld() {
    EXPECT_EQ(image_, nullptr);
    EXPECT_EQ(length_, 0);
  }

  pyrlen::test::TempDir dir_;
  fs::path previousPath_ = dir_ / "previous.bin";
  const std::vector<unsigned char> previous_{0xF0, 0x00, 0x7F, 0x80, 0xFF, 0x12};
  ImageBuffer image_;
  std::int32_t length_ = 0;
  FakeView view_;
};

TEST_F(FirmwareFileTest, HoldsTheFileBytesAndShowsThePath) {
  std::vector<unsigned char> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  const fs::path path = dir_ / "firmware.bin";
  WriteFile(path, bytes);

  EXPECT_EQ(LoadFirmwareFile(path.string(), image_, length_, view_), 1);
  EXPECT_EQ(length_, 1000);
  EXPECT_EQ(Held(image_, length_), bytes);
  EXPECT_EQ(view_.pathField, path.string());
  EXPECT_THAT(view_.messages, IsEmpty());
}

TEST_F(FirmwareFileTest, LoadingAgainReplacesTheImageAndThePath) {
  LoadPrevious();
  const std::vector<unsigned char> next{1, 2, 3};
  const fs::path path = dir_ / "next.rom";  // any extension is accepted
  WriteFile(path, next);

  EXPECT_EQ(LoadFirmwareFile(path.string(), image_, length_, view_), 1);
  EXPECT_EQ(Held(image_, length_), next);
  EXPECT_EQ(view_.pathField, path.string());

  // The same file again is read again, into a fresh buffer.
  WriteFile(path, previous_);
  EXPECT_EQ(LoadFirmwareFile(path.string(), image_, length_, view_), 1);
  EXPECT_EQ(Held(image_, length_), previous_);
  EXPECT_THAT(view_.messages, IsEmpty());
}

TEST_F(FirmwareFileTest, EmptyFileGivesAnEmptyImageThatIsHeld) {
  LoadPrevious();
  const fs::path path = dir_ / "empty.bin";
  WriteFile(path, {});

  EXPECT_EQ(LoadFirmwareFile(path.string(), image_, length_, view_), 1);
  EXPECT_NE(image_, nullptr);
  EXPECT_EQ(length_, 0);
  EXPECT_EQ(view_.pathField, path.string());
  EXPECT_THAT(view_.messages, IsEmpty());
}

TEST_F(FirmwareFileTest, HeldImageIsACopyThatLaterChangesOnDiskDoNotReach) {
  LoadPrevious();
  WriteFile(previousPath_, std::vector<unsigned char>(50, 0xAA));
  EXPECT_EQ(Held(image_, length_), previous_);
  fs::remove(previousPath_);
  EXPECT_EQ(Held(image_, length_), previous_);
}

// Files refused before anything changes: the previous image, its length and
// the path field stay, and the message names the file and the reason.
TEST_F(FirmwareFileTest, FileThatCannotBeOpenedChangesNothing) {
  const fs::path notADir = dir_ / "plain.bin";
  WriteFile(notADir, previous_);
  struct Case {
    const char* description;
    fs::path path;
    const char* reason;
  };
  const Case cases[] = {
      {"missing file", dir_ / "missing.bin", "No such file or directory"},
      {"path through a file", notADir / "inner.bin", "Not a directory"},
      {"folder", dir_.Path(), "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    LoadPrevious();
    EXPECT_EQ(LoadFirmwareFile(c.path.string(), image_, length_, view_), 0);
    ExpectPreviousKept();
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_THAT(view_.messages[0], HasSubstr(c.path.string()));
    EXPECT_THAT(view_.messages[0], HasSubstr(c.reason));
  }
}

// Anything but a regular file is refused by its type, at once: a named pipe
// with no writer would otherwise block the window for ever.
TEST_F(FirmwareFileTest, OnlyARegularFileIsReadAndOthersAreRefusedWithoutBlocking) {
  const fs::path fifo = dir_ / "fw.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* description;
    fs::path path;
    const char* reason;
  };
  const Case cases[] = {
      {"named pipe", fifo, "it is a named pipe (FIFO), not a regular file"},
      {"character device", "/dev/null", "it is a character device, not a regular file"},
      {"folder", dir_.Path(), "it is a folder, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    LoadPrevious();
    EXPECT_EQ(LoadFirmwareFile(c.path.string(), image_, length_, view_), 0);
    ExpectPreviousKept();
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(view_.messages[0], "Cannot open \"" + c.path.string() + "\": " + c.reason + ".");
  }
}

// Root reads files whatever their permissions, so as root (as in CI) the load
// runs in a child process that has given up its privileges for those of
// "nobody"; the child reports by its exit status what it saw.
TEST_F(FirmwareFileTest, FileWithoutReadPermissionChangesNothing) {
  LoadPrevious();
  const fs::path path = dir_ / "locked.bin";
  WriteFile(path, previous_);
  fs::permissions(path, fs::perms::none);
  // "nobody" must reach the folder to be refused the file itself.
  fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t NOBODY = 65534;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(10);
    const int loaded = LoadFirmwareFile(path.string(), image_, length_, view_);
    int status = 0;
    if (loaded != 0) status |= 1;
    if (Held(image_, length_) != previous_ || view_.pathField != previousPath_.string()) status |= 2;
    if (view_.messages.size() != 1 || view_.messages[0].find("Permission denied") == std::string::npos) status |= 4;
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 10) << "could not become nobody";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the unreadable file was loaded";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the previous image or path did not stay";
  EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "not exactly one message naming \"Permission denied\"";
}

// Sizes around the 28-bit limit of the write request, as sparse files: only
// the accepted one is ever read.
TEST_F(FirmwareFileTest, ImageOf256MiBOrMoreIsRefusedAndThePreviousKept) {
  struct Case {
    const char* description;
    std::uintmax_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"exactly 2^28 bytes", std::uintmax_t{1} << 28, false},
      {"far beyond the limit", std::uintmax_t{5} << 30, false},
      {"one byte below the limit", (std::uintmax_t{1} << 28) - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    LoadPrevious();
    const fs::path path = dir_ / "large.bin";
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, c.size);

    EXPECT_EQ(LoadFirmwareFile(path.string(), image_, length_, view_), c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_EQ(static_cast<std::uintmax_t>(length_), c.size);
      EXPECT_EQ(view_.pathField, path.string());
      EXPECT_THAT(view_.messages, IsEmpty());
    } else {
      ExpectPreviousKept();
      ASSERT_EQ(view_.messages.size(), 1u);
      EXPECT_THAT(view_.messages[0], HasSubstr(path.string()));
      EXPECT_THAT(view_.messages[0], HasSubstr("256 MiB"));
      EXPECT_THAT(view_.messages[0], HasSubstr(std::to_string(c.size)));
    }
    image_.reset();
    length_ = 0;
    fs::remove(path);
  }
}

TEST_F(FirmwareFileTest, FailedAllocationLeavesNoImageAndLengthZero) {
  LoadPrevious();
  const fs::path path = dir_ / "next.bin";
  WriteFile(path, std::vector<unsigned char>(4096, 0x55));
  auto noMemory = [](std::size_t) { return ImageBuffer(); };

  EXPECT_EQ(LoadFirmwareFile(path.string(), image_, length_, view_, noMemory), 0);
  ExpectNothingHeld();
  EXPECT_EQ(view_.pathField, path.string());
  EXPECT_THAT(view_.messages, ::testing::ElementsAre("Memory error!"));
}

// The allocation comes between learning the size and reading, so the test's
// allocator is where the file changes under the reader.
fs::path g_changingFile;
std::uintmax_t g_changedSize = 0;

ImageBuffer ResizeThenAllocate(std::size_t n) {
  fs::resize_file(g_changingFile, g_changedSize);
  return AllocImage(n);
}

TEST_F(FirmwareFileTest, FileWhoseSizeChangesWhileItIsReadIsRefused) {
  struct Case {
    const char* description;
    std::uintmax_t new_size;
    const char* reason;
  };
  const Case cases[] = {
      {"grows", 6000, "the file grew while it was read"},
      {"shrinks", 1000, "the file became shorter while it was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    LoadPrevious();
    g_changingFile = dir_ / "changing.bin";
    WriteFile(g_changingFile, std::vector<unsigned char>(4096, 0x33));
    g_changedSize = c.new_size;

    EXPECT_EQ(LoadFirmwareFile(g_changingFile.string(), image_, length_, view_, ResizeThenAllocate), 0);
    ExpectNothingHeld();
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(view_.messages[0], "Cannot read \"" + g_changingFile.string() + "\": " + c.reason + ".");
  }
}

// A file whose announced length is more than it can deliver: sysfs gives
// every attribute a length of one page and holds far fewer bytes.
std::optional<fs::path> ShortSysfsFile() {
  for (const char* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                                "/sys/power/state", "/sys/kernel/kexec_loaded"}) {
    struct stat st {};
    if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 64 && access(candidate, R_OK) == 0)
      return fs::path(candidate);
  }
  return std::nullopt;
}

TEST_F(FirmwareFileTest, FailedReadLeavesNoImageAndLengthZero) {
  const auto path = ShortSysfsFile();
  if (!path) GTEST_SKIP() << "no sysfs attribute to read here";
  LoadPrevious();

  EXPECT_EQ(LoadFirmwareFile(path->string(), image_, length_, view_), 0);
  ExpectNothingHeld();
  EXPECT_EQ(view_.pathField, path->string());
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_THAT(view_.messages[0], HasSubstr("Cannot read"));
  EXPECT_THAT(view_.messages[0], HasSubstr(path->string()));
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
    WriteFile(dir / "image.bin", std::vector<unsigned char>(2000, 0x42));
    pyrlen::files::ImageFileReader reader;
    ASSERT_FALSE(reader.Open((dir / "image.bin").string()));
    ASSERT_EQ(reader.Size(), 2000u);
    fs::resize_file(dir / "image.bin", c.new_size);
    std::vector<unsigned char> into(2000);
    const auto error = reader.ReadAll(into.data());
    EXPECT_EQ(error.reason, c.reason);
    if (!c.reason.empty()) {
      EXPECT_EQ(error.step, pyrlen::files::ImageFileStep::Read);
    }
  }
}

}  // namespace
