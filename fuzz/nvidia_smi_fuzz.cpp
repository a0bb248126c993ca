// The nvidia-smi reader of the hardware probe ("name, memory.total" CSV
// lines, MiB): the input, cut at 0xFF bytes, is pieces of its output.
// Properties: one adapter per non-blank line, in order, each line read on
// its own; a name is the trimmed text before the line's last comma and a
// size a whole number of MiB; the rating of what was read is sent on as
// valid UTF-8 and keeps the adapters as read.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/hardware.h"
#include "app/internal.h"
#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr std::string_view kBlank = " \t\r\n";

std::string_view trimmed(std::string_view s) {
  const auto a = s.find_first_not_of(kBlank);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kBlank) - a + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::app::nvidia_smi_adapters;
  using fw::fuzz::check;
  using fw::json;
  const auto parts = fw::fuzz::split(fw::fuzz::text_of(data, size), '\xFF');
  const std::string_view out = parts[0];
  const json gpus = nvidia_smi_adapters(out);
  check(gpus.is_array(), "the adapters are a list");

  std::size_t i = 0;
  for (const auto line : fw::fuzz::split(out, '\n')) {
    const std::string_view t = trimmed(line);
    if (t.empty()) continue;
    check(i < gpus.size(), "every non-blank line is an adapter");
    const json& g = gpus[i++];
    check(g.is_object() && g.size() == 2 && g.contains("name") && g.contains("vram_bytes"),
          "an adapter is a name and a size");
    check(g["name"].is_string() && g["vram_bytes"].is_number_unsigned(),
          "the name is a text, the size a number");
    const auto comma = t.rfind(',');
    const std::string_view name =
        trimmed(comma == std::string_view::npos ? t : t.substr(0, comma));
    check(g["name"].get<std::string>() == name, "the name is what comes before the last comma");
    const auto vram = g["vram_bytes"].get<std::uint64_t>();
    check(vram % (1024 * 1024) == 0, "a size is a whole number of MiB");
    if (comma == std::string_view::npos) check(vram == 0, "a line without a size has none");
  }
  check(i == gpus.size(), "blank lines give no adapter");

  // Each line is read on its own: the output read in pieces is the same.
  json joined = json::array();
  std::string whole(out);
  for (std::size_t p = 1; p < parts.size(); ++p) whole += "\n" + std::string(parts[p]);
  for (const auto piece : parts) {
    for (auto& g : nvidia_smi_adapters(piece)) joined.push_back(std::move(g));
  }
  check(nvidia_smi_adapters(whole) == joined, "the adapters do not depend on where lines are cut");

  const json rating = corvane::app::rate_hardware(json{{"gpus", gpus}, {"ram_bytes", 0}});
  check(rating["gpus"] == gpus, "the rating keeps the adapters as read");
  check(fw::utf8::is_valid(fw::dump_json(rating)), "the rating is sent on as valid UTF-8");
  return 0;
}
