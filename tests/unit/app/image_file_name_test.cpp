// The name the window reads when the user types one into the file dialog.
#include "app/core/image_file_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/child_process.h"

namespace fs = std::filesystem;

namespace {

TEST(ImageFileName, NameTypedWithoutExtensionGetsBin) {
  pyrlen::test::TempDir dir;
  const fs::path bare = dir / "firmware";
  { std::ofstream create(bare); }
  struct Case {
    const char* description;
    std::string typed;
    std::string expected;
  };
  const Case cases[] = {
      {"no extension, no such file", (dir / "update").string(), (dir / "update.bin").string()},
      {"no extension, the file exists", bare.string(), bare.string()},
      {"another extension", (dir / "update.hex").string(), (dir / "update.hex").string()},
      {"already .bin", (dir / "update.bin").string(), (dir / "update.bin").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(ApplyDefaultExtension(c.typed), c.expected);
  }
}

// A file named on the command line or dropped is read by the path the file
// dialog would give: absolute, without "." or "..", a leading "~/" at home.
TEST(ImageFileName, FullPathIsAbsoluteAndPlain) {
  pyrlen::test::TempDir dir;
  const fs::path folder = fs::path(dir / "a").lexically_normal();
  fs::create_directories(folder / "b");
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  struct Case {
    const char* description;
    std::string named;
    std::string expected;
  };
  const Case cases[] = {
      {"a name in the current folder", "fw.bin", (folder / "fw.bin").string()},
      {"a relative path with dots", "./b/../b/./fw.bin", (folder / "b" / "fw.bin").string()},
      {"up from the current folder", "../fw.bin", (folder.parent_path() / "fw.bin").string()},
      {"absolute, with a doubled slash and dots", "/x//y/./z/../fw.bin", "/x/y/fw.bin"},
      {"absolute and plain", "/x/fw.bin", "/x/fw.bin"},
      {"a leading ~/ is the home folder", "~/fw.bin", (fs::path(home) / "fw.bin").lexically_normal().string()},
      {"a file named ~ is a file", "~", (folder / "~").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(FullPath(c.named), c.expected);
  }
  fs::current_path(before);
}

}  // namespace
