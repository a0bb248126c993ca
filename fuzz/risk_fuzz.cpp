// The action-safety classifier: the first byte picks the mode, the first line
// is the tool name, the rest the arguments text; judged as for a shell in its
// sandbox and as for one without it (the command read word by word).
#include "fuzz/fuzz_input.h"
#include "tools/risk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto mode = static_cast<fw::PermissionMode>(data[0] % 3);
  const std::string_view rest = fw::fuzz::text_of(data + 1, size - 1);
  const std::size_t nl = rest.find('\n');
  const std::string_view tool = rest.substr(0, nl);
  const std::string_view args = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  (void)fw::classify_tool_risk(mode, tool, args);
  static const fw::UnconfinedShell unconfined{
      .home = "/home/u", .program_folders = {"/home/u/.corvane", "/data/u/.corvane"}};
  (void)fw::classify_tool_risk(mode, tool, args, "/home/u/src", &unconfined);
  (void)fw::is_allowlisted_command(fw::command_argument(args));
  (void)fw::permission_mode_from_text(tool);
  return 0;
}
