// Configuration text through the TOML reader and the record rules.
#include "config/config.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cfg = fw::parse_config_text(fw::fuzz::text_of(data, size));
  if (!cfg) {
    fw::fuzz::check(cfg.error().starts_with("failed to parse config: "), "the parse-failure form");
  }
  return 0;
}
