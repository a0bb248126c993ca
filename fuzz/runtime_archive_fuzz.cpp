// The runtime archive's unpacking and placement. The input describes an
// archive: its first byte picks the form (zip or a tar dialect, or the rest of
// the input taken as archive bytes as they stand), then one entry a line,
// "<type><name>\t<target or content>" with the type f (file), x (executable
// file), d (folder), l (symbolic link), h (hard link), c or b (character or
// block device, of /dev/null's number). The archive is installed into a node
// folder that has a folder "outside" beside it.
// Property: whatever the archive holds, nothing is written outside the node
// folder, nothing but the runtime folder is left in it, no link there leads
// out of the runtime folder, no file there is a second name of one outside,
// and no device node stands there.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "node/start.h"

namespace {

namespace fsys = std::filesystem;
using fw::fuzz::check;

// A private folder for the whole run, removed when the program exits.
class Scratch {
 public:
  Scratch() {
    std::string t = (fsys::temp_directory_path() / "cv-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
  }
  ~Scratch() {
    std::error_code ec;
    fsys::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

const fsys::path& scratch() {
  static const Scratch dir;
  return dir.path();
}

std::string archive_of(std::uint8_t form, std::string_view description) {
  struct archive* a = archive_write_new();
  switch (form % 4) {
    case 0: archive_write_set_format_zip(a); break;
    case 1: archive_write_set_format_pax_restricted(a); break;
    case 2: archive_write_set_format_gnutar(a); break;
    default: archive_write_set_format_ustar(a); break;
  }
  // Each entry costs a few headers beyond its name and bytes.
  const auto lines =
      static_cast<std::size_t>(std::count(description.begin(), description.end(), '\n'));
  std::string out((std::size_t{1} << 16) + description.size() * 4 + lines * 4096, '\0');
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (auto line : fw::fuzz::split(description, '\n')) {
    if (line.size() < 2) continue;
    const char type = line[0];
    line.remove_prefix(1);
    const auto tab = line.find('\t');
    const std::string name(line.substr(0, tab));
    const std::string rest(tab == std::string_view::npos ? "" : line.substr(tab + 1));
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_perm(e, type == 'x' ? 0755 : 0644);
    if (type == 'd') {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (type == 'l') {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, rest.c_str());
    } else if (type == 'h') {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, rest.c_str());
    } else if (type == 'c' || type == 'b') {
      archive_entry_set_filetype(e, type == 'c' ? AE_IFCHR : AE_IFBLK);
      archive_entry_set_rdevmajor(e, 1);
      archive_entry_set_rdevminor(e, 3);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(rest.size()));
    }
    if (archive_write_header(a, e) >= ARCHIVE_WARN && archive_entry_size(e) > 0) {
      archive_write_data(a, rest.data(), rest.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::vector<std::string> names_in(const fsys::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fw::fuzz::text_of(data + 1, size - 1);
  const std::string bytes = (data[0] & 4) != 0 ? std::string(rest) : archive_of(data[0], rest);

  const fsys::path root = scratch() / "r";
  const fsys::path node = root / "node", runtime = node / "llama", outside = root / "outside";
  std::error_code ec;
  fsys::remove_all(root, ec);
  fsys::create_directories(node);
  fsys::create_directories(outside);
  std::ofstream(outside / "victim") << "original";
  std::ofstream(root / "archive", std::ios::binary) << bytes;

  (void)corvane::node::install_runtime(root / "archive", runtime);

  check(names_in(root) == std::vector<std::string>{"archive", "node", "outside"},
        "nothing is written beside the node folder");
  check(names_in(outside) == std::vector<std::string>{"victim"}, "nothing lands outside");
  std::ifstream victim(outside / "victim");
  check(std::string(std::istreambuf_iterator<char>(victim), {}) == "original",
        "nothing outside is overwritten");
  check(fsys::hard_link_count(outside / "victim", ec) == 1, "nothing outside gets a second name");
  const auto in_node = names_in(node);
  check(in_node.empty() || in_node == std::vector<std::string>{"llama"},
        "nothing but the runtime folder stays in the node folder");
  const fsys::path base = fsys::weakly_canonical(runtime, ec);
  for (fsys::recursive_directory_iterator it(node, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;  // removed meanwhile: nothing stands there
    const auto st = it->symlink_status(gone);
    check(!fsys::is_character_file(st) && !fsys::is_block_file(st), "no device node is made");
    if (!fsys::is_symlink(st)) continue;
    std::error_code loop;
    const fsys::path to = fsys::weakly_canonical(it->path(), loop);
    if (loop) continue;  // a link that never resolves leads nowhere
    const fsys::path rel = to.lexically_relative(base);
    check(!rel.empty() && *rel.begin() != "..", "no link leads out of the runtime folder");
  }
  return 0;
}
