// Implementation detail of the app module: the readers of what outside
// programs and files write, which its .cpp files keep to themselves and its
// fuzz harnesses reach.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace corvane::app {

// The "MemTotal:" line of /proc/meminfo ("MemTotal:       16318480 kB") in
// bytes; none when its first such line does not read or does not fit.
std::optional<std::uint64_t> mem_total_in(std::string_view meminfo);

// nvidia-smi's CSV lines "name, memory.total" (MiB) as adapters
// [{"name", "vram_bytes"}] in line order; blank lines are skipped and an
// unreadable size counts as 0.
fw::json nvidia_smi_adapters(std::string_view csv);

}  // namespace corvane::app
