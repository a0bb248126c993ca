// The individual builtin tools, dispatched by execute_builtin_tool.
#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/executor.h"

namespace fw::tools_detail {

// The file tools look at the token before they read or write (a stopped call
// changes no file), and a write to a pipe or device ends on it.
ToolOutcome read_tool(const json& args, std::optional<std::string_view> work_dir,
                      const CancelToken& token);
ToolOutcome write_tool(const json& args, std::optional<std::string_view> work_dir,
                       const CancelToken& token);
ToolOutcome edit_tool(const json& args, std::optional<std::string_view> work_dir,
                      const CancelToken& token);
ToolOutcome bash_tool(const json& args, std::optional<std::string_view> work_dir,
                      const CancelToken& token, const BuiltinToolsSettings& settings);
ToolOutcome webfetch_tool(const json& args, const CancelToken& token,
                          const BuiltinToolsSettings& settings);
ToolOutcome image_gen_tool(const json& args, const CancelToken& token,
                           const BuiltinToolsSettings& settings);
ToolOutcome ocr_tool(const json& args, std::optional<std::string_view> work_dir,
                     const CancelToken& token, const BuiltinToolsSettings& settings);

// The arguments text as one JSON value; anything else (empty, broken, trailing
// characters, a leading byte-order mark) gives {}.
json parse_tool_arguments(std::string_view arguments);

// "缺少 {key}".
std::string missing_argument(std::string_view key);

// The classifier's secret test on a path or command text.
bool is_secret_target(std::string_view target);

// Why a path tool refuses a file: a secret (kSecretFileRefused), a file under
// a hidden place (the same, then kHiddenFolderNote) or a target under a place
// that is only read (kRunLaterRefused); `place` is the place as listed.
struct PathRefusal {
  enum class Kind { Secret, Hidden, ReadOnly };
  Kind kind = Kind::Secret;
  std::string place;
};
using Refused = std::optional<PathRefusal>;

// The program's key files and places as they are at one moment (each call of
// a path tool takes its own look), to judge what a path tool opens or writes
// by the file itself rather than by its name:
// - one of the key files or kept copies (same device and inode, so a hard
//   link counts), a process's environ or mem under any /proc, or a file whose
//   real path the classifier's secret test refuses;
// - a file in a hidden place (program_places()), or, for a write, in or at
//   any place: one of the folders on the file's real path, or the file
//   itself, is a place (device and inode), or its real path lies under a
//   place's resolved path (a place that does not exist yet included).
class SecretFiles {
 public:
  static SecretFiles now();
  // The file open at fd (any descriptor, O_PATH included), to be read, or
  // written when `writing`.
  Refused holds_open(int fd, bool writing = false) const;
  // Entry `name` of the open folder `folder`, which a write would create or
  // replace: an entry in or at a place, a key file's name in the program's
  // folder, a process's environ or mem, a secret real path, or an existing
  // file that holds_open refuses.
  Refused holds_entry(int folder, const std::string& name) const;
  // A path whose folders need not exist yet (the write tool's, before it
  // creates them): judged as an entry of its deepest existing folder, with
  // the names still missing after it. Places only (the secrets are judged
  // once the folder is there). `hidden_only` leaves out the read-only places.
  Refused holds_path(const std::string& path, bool hidden_only = false) const;

 private:
  struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
  };
  struct Place {
    std::string listed;
    bool hidden;
    std::string resolved;  // links followed, as far as the place exists
    std::optional<FileId> id;
  };
  // The place that the file or folder at fd is or lies in (by device and
  // inode of it and of the folders above it), or under whose resolved path
  // `real` lies (fd's real path, or a name to be made in the folder fd).
  // Hidden places come first.
  Refused place_of(int fd, const std::string& real, bool hidden_only) const;
  bool secret_entry(int folder, const std::string& name) const;

  std::optional<FileId> folder_;
  std::vector<FileId> files_;
  std::vector<Place> places_;
};

// Whether path tool `tool` (read, ocr, edit, write) would open or write a
// secret file or a place's file at `path` (already joined with the working
// folder), judged as the tool judges it, without opening anything for reading
// or writing and without creating anything.
Refused opens_secret_file(std::string_view tool, const std::string& path);

// A file tool's failure: the text to report, or a refusal.
struct FileFailure {
  std::string text;
  Refused refused;
};
// The refusal's text for tool `tool`.
std::string refusal_text(std::string_view tool, const PathRefusal& refusal);

// The whole of a regular file that a model chose (fs::read_regular_file's
// rules), refused when the opened file is a secret or in a hidden place.
std::expected<std::string, FileFailure> read_chosen_file(const std::string& path);

// The sandbox bash runs in: the settings' own, else the program's.
ShellSandbox& shell_sandbox(const BuiltinToolsSettings& settings);

}  // namespace fw::tools_detail
