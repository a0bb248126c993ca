/*
 * Measures memory and graphics adapters, then rates them against a tier table. get_node_info
 * chains the two halves: probe_hardware runs probe_now under a time limit and yields a plain JSON
 * value, and rate_hardware turns such a value, even an empty one, into the object shown. One
 * deadline and one cancel token reach from the probe into the nvidia-smi child, so a stuck child
 * ends the probe instead of holding the host's thread. Sources that cannot be read leave gaps, not
 * errors.
 */
#include "app/hardware.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/internal.h"
#include "base/cancel.h"
#include "base/fs.h"
#include "base/limit.h"
#include "base/number.h"
#include "base/process.h"
#include "base/wait.h"

namespace corvane::app {

namespace {

namespace fs = std::filesystem;
using fw::json;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Caps each procfs or sysfs file and what is captured from nvidia-smi. Input over the cap is
// dropped whole, not used in part.
constexpr std::size_t kMaxSourceBytes = 64 * 1024;
constexpr std::uint64_t kNvidiaVendor = 0x10de;

// min_gib is the inclusive lower bound for the largest single adapter; vram is display text only,
// so the two have to be changed together.
struct TierRow {
  int tier;
  const char* name;
  double min_gib;
  const char* model;
  const char* vram;
};
// Highest first; tier 0 takes the rest.
constexpr TierRow kTiers[] = {
    {3, "heavy", 24, "DeepSeek-R1-Distill-32B", "24 GB+"},
    {2, "standard", 16, "DeepSeek-R1-Distill-Qwen-14B", "16 GB"},
    {1, "light", 12, "GLM-4-9B", "12 GB"},
};
constexpr const char* kNotEligible = "not eligible yet";

// The result is a view into the argument, which must outlive it; text of white space alone gives
// an empty view.
std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// A number as the kernel and nvidia-smi write it: white space around it, and
// "0x" before a hexadecimal one (sysfs ids) allowed.
std::optional<std::uint64_t> parse_u64(std::string_view s, int base = 10) {
  s = trim(s);
  // With base 16, "0x1002\n" is trimmed and read as "1002". With base 10 the prefix stays on for
  // the parser to judge.
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  return fw::parse_unsigned(s, base);
}

// A small text file (procfs, sysfs); nothing for a missing, special or large one.
std::optional<std::string> read_small(const fs::path& path) {
  auto bytes = fw::fs::read_regular_file(path, kMaxSourceBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<std::uint64_t> mem_total_in(std::string_view meminfo) {
  std::string_view rest = meminfo;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("MemTotal:")) continue;
    // 9 is the length of "MemTotal:".
    line.remove_prefix(9);
    line = trim(line);
    std::uint64_t unit = 1;
    if (line.ends_with("kB")) {
      unit = 1024;
      line.remove_suffix(2);
    }
    auto n = parse_u64(line);
    // Checked by division before multiplying, since unsigned overflow would wrap to a small,
    // believable size. 16318480 kB fits and gives 16710123520 bytes.
    if (!n || *n > UINT64_MAX / unit) return std::nullopt;
    return *n * unit;
  }
  return std::nullopt;
}

json nvidia_smi_adapters(std::string_view csv) {
  json gpus = json::array();
  std::string_view rest = csv;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    // The size is the last field, so splitting at the last comma keeps a name with commas whole. A
    // line without a comma becomes a name with size 0.
    const auto comma = line.rfind(',');
    std::string_view name = trim(line.substr(0, comma));
    std::uint64_t vram = 0;
    if (comma != std::string_view::npos) {
      auto mib = parse_u64(line.substr(comma + 1));
      if (mib && *mib <= UINT64_MAX / (1024 * 1024)) vram = *mib * 1024 * 1024;
    }
    gpus.push_back({{"name", std::string(name)}, {"vram_bytes", vram}});
  }
  return gpus;
}

namespace {

std::optional<std::uint64_t> mem_total_bytes(const fs::path& meminfo) {
  auto text = read_small(meminfo);
  if (!text) return std::nullopt;
  return mem_total_in(*text);
}

// `gpus` is none when nvidia-smi is missing or fails; `finished` is false
// when it ran out of time.
struct NvidiaResult {
  // A default result therefore means "done, no list", which lets the probe go on to the DRM
  // directory.
  bool finished = true;
  std::optional<json> gpus;
};

// Three outcomes: a list; finished without one (no start, read error, non-zero exit, truncated
// output); or not finished, which makes probe_now give up altogether.
NvidiaResult nvidia_adapters(const DesktopSettings& s, fw::clock::MonoTime deadline,
                             const fw::CancelToken& token) {
  fw::ProcessOptions opts;
  opts.argv = {s.nvidia_smi, "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  auto child = fw::Process::spawn(opts);
  if (!child) return {};
  fw::CapturedOutput out;
  const auto read = (*child)->capture(out, kMaxSourceBytes, kMaxSourceBytes, deadline, token);
  if (read != fw::ReadStatus::Eof) {
    (*child)->kill_group();
    return {.finished = read == fw::ReadStatus::Error};
  }
  // End of output does not mean the child has exited, so the wait is held to the same deadline.
  const auto code = (*child)->wait(deadline, token);
  if (!code) {
    (*child)->kill_group();
    return {.finished = false};
  }
  // A truncated listing may end in half a line, so none of it is used.
  if (*code != 0 || out.out_truncated) return {};
  return {.gpus = nvidia_smi_adapters(out.out)};
}

std::string vendor_name(std::uint64_t vendor) {
  switch (vendor) {
    case 0x1002: return "AMD";
    case 0x8086: return "Intel";
    case kNvidiaVendor: return "NVIDIA";
    default: return "GPU";
  }
}

// One adapter per /sys/class/drm/cardN (connectors such as card0-HDMI-A-1
// are skipped), in card order. With nvidia-smi's list at hand, NVIDIA cards
// are left to it.
void drm_adapters(const fs::path& drm_dir, bool skip_nvidia, json& gpus) {
  std::error_code ec;
  std::vector<std::pair<std::uint64_t, fs::path>> cards;
  // The error_code forms make a missing or unreadable directory end the loop without an exception.
  for (fs::directory_iterator it(drm_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("card")) continue;
    // The whole rest of the name must be a number: "card1" passes, "card0-HDMI-A-1" does not.
    if (auto n = parse_u64(std::string_view(name).substr(4))) cards.emplace_back(*n, it->path());
  }
  // Directory order is unspecified. Sorting on the parsed number puts card2 before card10, which
  // sorting by name would not.
  std::sort(cards.begin(), cards.end());
  for (const auto& [n, card] : cards) {
    const fs::path device = card / "device";
    const auto vendor_text = read_small(device / "vendor");
    const std::uint64_t vendor = vendor_text ? parse_u64(*vendor_text, 16).value_or(0) : 0;
    if (skip_nvidia && vendor == kNvidiaVendor) continue;
    std::string name;
    if (auto product = read_small(device / "product_name"); product && !trim(*product).empty()) {
      name = std::string(trim(*product));
    } else {
      const auto dev = read_small(device / "device");
      // The id keeps its prefix as read, giving for example "AMD 0x744c (card1)"; the card number
      // tells two equal adapters apart.
      name = vendor_name(vendor) + " " + std::string(dev ? trim(*dev) : std::string_view("card")) +
             " (card" + std::to_string(n) + ")";
    }
    // A card without a readable total is still listed, with 0 bytes, and so cannot raise the tier.
    std::uint64_t vram = 0;
    if (auto total = read_small(device / "mem_info_vram_total")) {
      vram = parse_u64(*total).value_or(0);
    }
    gpus.push_back({{"name", name}, {"vram_bytes", vram}});
  }
}

// None when the probe ran out of time.
std::optional<json> probe_now(const DesktopSettings& s, fw::clock::MonoTime deadline,
                              const fw::CancelToken& token) {
  json probe = json::object();
  if (auto ram = mem_total_bytes(s.meminfo_path)) probe["ram_bytes"] = *ram;
  json gpus = json::array();
  auto nvidia = nvidia_adapters(s, deadline, token);
  // Running out of time discards the memory figure read above as well: the probe value is complete
  // or absent.
  if (!nvidia.finished) return std::nullopt;
  if (nvidia.gpus) gpus = std::move(*nvidia.gpus);
  // The optional still has a value after its content was moved out. An empty list from nvidia-smi
  // does not count as "at hand", so NVIDIA cards are then taken from the DRM directory.
  drm_adapters(s.drm_dir, nvidia.gpus.has_value() && !gpus.empty(), gpus);
  probe["gpus"] = std::move(gpus);
  return probe;
}

// The JSON library stores signed and unsigned integers as different kinds, so both are accepted.
// Negative numbers, floats and texts give none, which the rating counts as 0.
std::optional<std::uint64_t> non_negative_integer(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

double one_decimal(double v) {
  return std::round(v * 10.0) / 10.0;
}

}  // namespace

json probe_hardware(const DesktopSettings& settings) {
  const auto limit = settings.hardware_probe_timeout;
  auto result = fw::run_with_limit<std::optional<json>>(
      "hardware-probe", limit, fw::CancelToken::none(),
      [settings](const fw::CancelToken& token) {
        return probe_now(settings, fw::deadline_in(settings.hardware_probe_timeout), token);
      });
  // Covers a limit that passed, a task without a value, and a probe_now that gave up; each becomes
  // {}.
  if (result.outcome != fw::WaitOutcome::Ready || !result.value || !*result.value) {
    return json::object();
  }
  return std::move(**result.value);
}

json rate_hardware(const json& probe) {
  const double ram_gb =
      one_decimal(static_cast<double>(non_negative_integer(probe, "ram_bytes").value_or(0)) / kGiB);

  json gpus = json::array();
  std::vector<const json*> adapters;
  if (probe.is_object()) {
    if (auto it = probe.find("gpus"); it != probe.end()) {
      // The adapters go into the reply as they came. For the rating, a value that is not an array
      // counts as one adapter.
      gpus = *it;
      if (it->is_array()) {
        for (const auto& g : *it) adapters.push_back(&g);
      } else {
        adapters.push_back(&*it);
      }
    }
  }
  // The largest single adapter decides, not the sum: two cards of 12 GiB rate as tier 1, not tier
  // 3.
  std::uint64_t largest = 0;
  for (const json* a : adapters) largest = std::max(largest, non_negative_integer(*a, "vram_bytes").value_or(0));
  const double g = static_cast<double>(largest) / kGiB;

  int tier = 0;
  std::string tier_name = kNotEligible;
  std::string model;
  // The first match wins, so this relies on the table running from highest to lowest. g is
  // compared unrounded: 24564 MiB is about 23.99 GiB, shown as 24.0 but rated tier 2.
  for (const auto& row : kTiers) {
    if (g >= row.min_gib) {
      tier = row.tier;
      tier_name = row.name;
      model = row.model;
      break;
    }
  }
  json tiers = json::array();
  // The reply lists the tiers lowest first, the reverse of the table's matching order.
  for (auto it = std::rbegin(kTiers); it != std::rend(kTiers); ++it) {
    tiers.push_back({{"model", it->model}, {"name", it->name}, {"tier", it->tier}, {"vram", it->vram}});
  }
  return {{"gpus", std::move(gpus)},
          {"max_vram_gb", one_decimal(g)},
          {"ram_gb", ram_gb},
          {"recommended_model", model},
          {"tier", tier},
          {"tier_name", tier_name},
          {"tiers", std::move(tiers)}};
}

CommandResult get_node_info(const std::shared_ptr<DesktopState>& state) {
  return rate_hardware(probe_hardware(state->settings));
}

}  // namespace corvane::app
