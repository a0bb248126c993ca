/*
 * Makes a uniquely named folder, hands out paths inside it and deletes the whole tree on
 * destruction.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

namespace fw::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so tmpl must be writable and holds the real name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    ADD_FAILURE() << "cannot make a temporary folder " << tmpl << ": "
                  << std::error_code(err, std::generic_category()).message();
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  return (path_ / name).string();
}

std::string TempDir::file(std::string_view name, std::string_view content) const {
  const std::filesystem::path p = path_ / name;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  return p.string();
}

}  // namespace fw::testing
