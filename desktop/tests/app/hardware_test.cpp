/*
 * Tests the two halves of hardware detection: probe_hardware gathers memory and graphics adapters
 * into a JSON object, and rate_hardware turns such an object into a tier, a recommended model and
 * sizes in GiB. The rating tests feed hand-written JSON through a table. The fixture's probe tests
 * point the settings at files and scripts in a temporary folder, so their results do not depend on
 * the machine, and several pass the probe on to the rating to show that the two fit together. The
 * last test reads the real machine with default settings.
 */
#include "app/hardware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "net_test_util.h"

namespace corvane::app {
namespace {

using fw::json;

// Bad JSON is recorded as a test failure, and a null value is returned so that the caller can go
// on without reading an empty optional.
json parse(const std::string& text) {
  auto v = fw::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json());
}

// One probe and the rating expected for it. The tier follows the exact byte count while the GiB
// figures are rounded: 12884901887 bytes show as 12.0 but miss the 12884901888 that tier 1 needs.
struct RatingCase {
  const char* probe;
  int tier;
  const char* tier_name;
  const char* model;
  double max_vram_gb;
  double ram_gb;
};

TEST(HardwareRating, TierBoundariesRoundingAndOddValues) {
  const RatingCase cases[] = {
      // exactly 12 GiB, and one byte less (still shown as 12.0)
      {R"({"gpus":[{"name":"a","vram_bytes":12884901888}]})", 1, "light", "GLM-4-9B", 12.0, 0.0},
      {R"({"gpus":[{"name":"a","vram_bytes":12884901887}]})", 0, "not eligible yet", "", 12.0, 0.0},
      // the largest adapter counts, not the sum
      {R"({"gpus":[{"vram_bytes":8589934592},{"vram_bytes":17179869184}]})", 2, "standard",
       "DeepSeek-R1-Distill-Qwen-14B", 16.0, 0.0},
      {R"({"gpus":[{"vram_bytes":8589934592},{"vram_bytes":8589934592}]})", 0, "not eligible yet",
       "", 8.0, 0.0},
      {R"({"gpus":[{"vram_bytes":25769803776}]})", 3, "heavy", "DeepSeek-R1-Distill-32B", 24.0, 0.0},
      // RAM rounding: 16 GiB, 16.5 GiB
      {R"({"ram_bytes":17179869184,"gpus":[]})", 0, "not eligible yet", "", 0.0, 16.0},
      {R"({"ram_bytes":17716740096})", 0, "not eligible yet", "", 0.0, 16.5},
      // ram_bytes negative, fractional, text: 0
      {R"({"ram_bytes":-5})", 0, "not eligible yet", "", 0.0, 0.0},
      {R"({"ram_bytes":17179869184.0})", 0, "not eligible yet", "", 0.0, 0.0},
      {R"({"ram_bytes":"17179869184"})", 0, "not eligible yet", "", 0.0, 0.0},
      // a single object in place of the array decides the tier
      {R"({"gpus":{"name":"one","vram_bytes":17179869184}})", 2, "standard",
       "DeepSeek-R1-Distill-Qwen-14B", 16.0, 0.0},
      // fractional, exponent, negative, missing vram: not counted
      {R"({"gpus":[{"vram_bytes":25769803776.5},{"vram_bytes":2.6e10},{"vram_bytes":-1},{"name":"x"},{"vram_bytes":1073741824}]})",
       0, "not eligible yet", "", 1.0, 0.0},
      {"{}", 0, "not eligible yet", "", 0.0, 0.0},
      {"[1,2]", 0, "not eligible yet", "", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    const json probe = parse(c.probe);
    const json hw = rate_hardware(probe);
    EXPECT_EQ(hw["tier"], c.tier);
    EXPECT_EQ(hw["tier_name"], c.tier_name);
    EXPECT_EQ(hw["recommended_model"], c.model);
    // JSON equality treats 0 and 0.0 alike, so the type is checked separately: whole figures must
    // stay floats too.
    ASSERT_TRUE(hw["max_vram_gb"].is_number_float());
    ASSERT_TRUE(hw["ram_gb"].is_number_float());
    EXPECT_DOUBLE_EQ(hw["max_vram_gb"].get<double>(), c.max_vram_gb);
    EXPECT_DOUBLE_EQ(hw["ram_gb"].get<double>(), c.ram_gb);
    // "gpus" is the member as received (an empty array when absent)
    if (probe.is_object() && probe.contains("gpus")) {
      // This also covers the row with a single object: it decides the tier but is handed back as
      // an object, not wrapped in an array.
      EXPECT_EQ(hw["gpus"], probe["gpus"]);
    } else {
      EXPECT_EQ(hw["gpus"], json::array());
    }
  }
}

TEST(HardwareRating, ReplyHasTheFixedTierListAndKeyOrder) {
  const json hw = rate_hardware(json::object());
  // Comparing the dumped text pins the key order and the "0.0" form, which a comparison of JSON
  // values would let slip.
  EXPECT_EQ(fw::dump_json(hw),
            R"({"gpus":[],"max_vram_gb":0.0,"ram_gb":0.0,"recommended_model":"","tier":0,)"
            R"("tier_name":"not eligible yet","tiers":[)"
            R"({"model":"GLM-4-9B","name":"light","tier":1,"vram":"12 GB"},)"
            R"({"model":"DeepSeek-R1-Distill-Qwen-14B","name":"standard","tier":2,"vram":"16 GB"},)"
            R"({"model":"DeepSeek-R1-Distill-32B","name":"heavy","tier":3,"vram":"24 GB+"}]})");
}

// Redirects the sources of the probe into a temporary folder. By default there are 16 GiB of
// memory, no adapters and no nvidia-smi; a test adds what it needs with card() and fake_smi()
// before it probes.
class HardwareProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // MemTotal is on the second line, so it must be found by name. Its 16777216 kB times 1024 are
    // the 17179869184 bytes expected below.
    settings_.meminfo_path = testing::put_file(dir_.path(), "meminfo",
                                      "MemFree:         1000 kB\n"
                                      "MemTotal:       16777216 kB\n");
    settings_.drm_dir = dir_.path() / "drm";
    // A path that does not exist keeps a real nvidia-smi on the test machine from adding its
    // cards.
    settings_.nvidia_smi = (dir_.path() / "no-such-nvidia-smi").string();
    settings_.hardware_probe_timeout = std::chrono::seconds(20);
  }
  // cardN/device with vendor, device id and optionally the VRAM total.
  void card(const std::string& name, const std::string& vendor, const std::string& vram) {
    testing::put_file(dir_.path(), "drm/" + name + "/device/vendor", vendor + "\n");
    testing::put_file(dir_.path(), "drm/" + name + "/device/device", "0x73bf\n");
    // Without this file the size is unknown, and the probe is expected to list the adapter with 0
    // bytes.
    if (!vram.empty()) testing::put_file(dir_.path(), "drm/" + name + "/device/mem_info_vram_total", vram + "\n");
  }
  void fake_smi(const std::string& script) {
    settings_.nvidia_smi = testing::put_file(dir_.path(), "nvidia-smi", "#!/bin/sh\n" + script, true).string();
  }
  testing::TempDir dir_;
  DesktopSettings settings_;
};

TEST_F(HardwareProbe, MemoryAndDrmAdaptersWithoutNvidiaSmi) {
  // The cards are created in reverse, yet card0 is expected first in the result.
  card("card1", "0x1002", "17179869184");
  card("card0", "0x8086", "");
  testing::put_file(dir_.path(), "drm/card0-HDMI-A-1/status", "connected\n");  // a connector, not an adapter
  const json probe = probe_hardware(settings_);
  EXPECT_EQ(probe["ram_bytes"], 17179869184ull);
  ASSERT_EQ(probe["gpus"].size(), 2u) << probe.dump();
  EXPECT_EQ(probe["gpus"][0]["vram_bytes"], 0);
  EXPECT_EQ(probe["gpus"][1]["vram_bytes"], 17179869184ull);
  EXPECT_NE(probe["gpus"][1]["name"].get<std::string>().find("AMD"), std::string::npos);
  EXPECT_EQ(rate_hardware(probe)["tier"], 2);
}

TEST_F(HardwareProbe, NvidiaSmiListsItsCardsOnceWithTheirArguments) {
  // The tool reports NVIDIA cards itself, so this NVIDIA adapter must not be listed again from the
  // DRM folder: two cards from the tool plus the AMD one make three.
  card("card0", "0x10de", "");
  card("card1", "0x1002", "8589934592");
  // The script exits with 3 unless it gets exactly these two arguments, so a changed call shows up
  // as missing cards. Its output mixes line endings and has a size that is not a number: the "\r"
  // must not spoil 24564, and "[N/A]" must become 0.
  fake_smi(
      "[ \"$1\" = --query-gpu=name,memory.total ] && [ \"$2\" = --format=csv,noheader,nounits ] "
      "|| exit 3\n"
      "printf 'NVIDIA GeForce RTX 4090, 24564\\r\\nNVIDIA T4, [N/A]\\n'\n");
  const json probe = probe_hardware(settings_);
  ASSERT_EQ(probe["gpus"].size(), 3u) << probe.dump();
  EXPECT_EQ(probe["gpus"][0], (json{{"name", "NVIDIA GeForce RTX 4090"},
                                    {"vram_bytes", 24564ull * 1024 * 1024}}));
  EXPECT_EQ(probe["gpus"][1], (json{{"name", "NVIDIA T4"}, {"vram_bytes", 0}}));
  EXPECT_EQ(probe["gpus"][2]["vram_bytes"], 8589934592ull);
  // 23.99 GiB: just under the heavy tier
  EXPECT_EQ(rate_hardware(probe)["tier"], 2);
}

TEST_F(HardwareProbe, FailingNvidiaSmiIsNotUsedAndTheDrmCardsStay) {
  card("card0", "0x10de", "");
  // A well-formed line is printed before the failing exit, so the exit status must decide, not the
  // output. Had the A100 been accepted, the rating would not be 0.
  fake_smi("printf 'NVIDIA A100, 81920\\n'\nexit 1\n");
  const json probe = probe_hardware(settings_);
  ASSERT_EQ(probe["gpus"].size(), 1u) << probe.dump();
  EXPECT_EQ(probe["gpus"][0]["vram_bytes"], 0);
  EXPECT_EQ(rate_hardware(probe)["tier"], 0);
}

TEST_F(HardwareProbe, UnreadableSourcesLeaveTheirPartOut) {
  settings_.meminfo_path = dir_.path() / "missing";
  const json probe = probe_hardware(settings_);
  // Unreadable memory leaves the key out altogether, and the rating then reads the missing key as
  // 0.0.
  EXPECT_FALSE(probe.contains("ram_bytes"));
  EXPECT_EQ(probe["gpus"], json::array());
  EXPECT_EQ(rate_hardware(probe)["ram_gb"], 0.0);
}

TEST_F(HardwareProbe, AProbeThatDoesNotFinishGivesTheEmptyValueWithinItsBound) {
  // With exec the shell becomes the sleep itself, so stopping the started process leaves no child
  // behind that could hold its output open.
  fake_smi("exec sleep 60\n");
  settings_.hardware_probe_timeout = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  const json probe = probe_hardware(settings_);
  // The bound is loose for slow machines, but still far below the 60 seconds of the script.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // A time-out drops the whole result, including the memory total that the fixture's file
  // provides.
  EXPECT_EQ(probe, json::object());
}

TEST(HardwareProbeOfThisMachine, ReadsTheRealMemoryTotal) {
  const json probe = probe_hardware(DesktopSettings{});
  ASSERT_TRUE(probe.contains("ram_bytes")) << probe.dump();
  // The floor of 64 MiB is 67108864. It also catches kB taken for bytes: a 16 GiB machine would
  // then report about 16777216 and fail.
  EXPECT_GT(probe["ram_bytes"].get<std::uint64_t>(), 64ull << 20);
  EXPECT_TRUE(probe["gpus"].is_array());
  EXPECT_GT(rate_hardware(probe)["ram_gb"].get<double>(), 0.0);
}

}  // namespace
}  // namespace corvane::app
