// A private temporary folder for one test, removed with all it holds when the
// test is done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fw::testing {

class TempDir {
 public:
  // Made under the system's temporary folder as "<prefix>-XXXXXX"; a failure
  // to make it fails the test.
  explicit TempDir(std::string_view prefix = "fw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(std::string_view name) const;
  // Writes `content` to `name` inside the folder (making the folders on the
  // way) and returns its path.
  std::string file(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace fw::testing
