// The name the window reads when the user types one into the file dialog.
#include "app/core/image_file_name.h"

#include <gtest/gtest.h>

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

}  // namespace
