// The hardware probe behind get_node_info: what this machine could serve on
// the compute network. The probe gathers the probe value, an object
// {"ram_bytes": total memory, "gpus": [{"name", "vram_bytes"}, ...]}, from
// /proc/meminfo, nvidia-smi (when it is on the search path; fixed argv, no
// shell) and /sys/class/drm (the AMD driver's mem_info_vram_total); the
// rating turns a probe value into the hardware object the node panel shows.
//
// Thread rules: get_node_info runs inline on the host's thread; the probe is
// bounded by settings.hardware_probe_timeout (a probe that does not finish
// in time gives the empty probe value {}). Everything here is thread-safe.
#pragma once

#include <memory>

#include "app/desktop_state.h"
#include "app/dispatcher.h"
#include "base/json.h"

namespace corvane::app {

// The probe value of this machine from settings.meminfo_path,
// settings.nvidia_smi and settings.drm_dir; {} when the probe does not finish
// within settings.hardware_probe_timeout. A source that cannot be read adds
// nothing (no "ram_bytes"; no adapters from it).
fw::json probe_hardware(const DesktopSettings& settings);

// The hardware object of a probe value: "gpus", "max_vram_gb", "ram_gb",
// "recommended_model", "tier", "tier_name", "tiers".
fw::json rate_hardware(const fw::json& probe);

// Inline command: probe (bounded) and rate. Never fails.
CommandResult get_node_info(const std::shared_ptr<DesktopState>& state);

}  // namespace corvane::app
