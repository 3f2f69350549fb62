// The file that keeps where the last update stopped, as the window uses it
// under Wine: in the user's local application data folder by default; the
// first entry makes the folder; an entry replaces the one before, and is read
// back byte for byte; cleared, it is gone.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "app/win32/last_update_log.h"

namespace {

// A folder of its own under the temporary folder, removed with what is in it.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, base);
    path_ = std::wstring(base) + L"pyrlen-last-update-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempFolder() {
    DeleteFileW((path_ + L"\\Pyrlen\\last-update.log").c_str());
    RemoveDirectoryW((path_ + L"\\Pyrlen").c_str());
    RemoveDirectoryW(path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(LastUpdateLogFile, LivesInTheUsersLocalApplicationData) {
  wchar_t local[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u) << "Wine sets it as Windows does";
  EXPECT_EQ(CLastUpdateLogFile().Path(), std::wstring(local) + L"\\Pyrlen\\last-update.log");
}

TEST(LastUpdateLogFile, WritesReplacesReadsAndClears) {
  TempFolder temp;
  CLastUpdateLogFile log(temp.Path() + L"\\Pyrlen");
  EXPECT_FALSE(log.Read().has_value());
  log.Clear();  // nothing to clear: no harm

  ASSERT_EQ(log.Write("packet 2 of 6\nfirst line\n"), 1);
  EXPECT_TRUE(Exists(temp.Path() + L"\\Pyrlen\\last-update.log")) << "the folder is made with the first entry";
  ASSERT_EQ(log.Write("packet 5 of 6\nsecond\n"), 1);
  EXPECT_EQ(log.Read(), "packet 5 of 6\nsecond\n");

  log.Clear();
  EXPECT_FALSE(log.Read().has_value());
  EXPECT_FALSE(Exists(log.Path()));
}

TEST(LastUpdateLogFile, NoFolderNoEntry) {
  TempFolder temp;
  // The folder cannot be made: a file stands where its parent should be.
  const std::wstring blocker = temp.Path() + L"\\Pyrlen";
  HANDLE file = CreateFileW(blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  CLastUpdateLogFile log(blocker + L"\\inner");
  EXPECT_EQ(log.Write("packet 1 of 1\nline\n"), 0);
  EXPECT_FALSE(log.Read().has_value());
  DeleteFileW(blocker.c_str());

  EXPECT_EQ(CLastUpdateLogFile(L"").Write("packet 1 of 1\nline\n"), 0) << "no local application data folder";
}

}  // namespace
