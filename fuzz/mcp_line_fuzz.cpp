// A server's output through the line splitter and the reply router, with
// waiters for the ids 0 to 3.
#include <vector>

#include "base/oneshot.h"
#include "base/process.h"
#include "fuzz/fuzz_input.h"
#include "mcp_bridge/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pending = std::make_shared<fw::McpPendingTable>();
  std::vector<fw::OneShotReceiver<fw::json>> receivers;
  for (std::uint64_t id = 0; id < 4; ++id) {
    auto [tx, rx] = fw::make_oneshot<fw::json>();
    fw::insert_pending_mcp_request(*pending, id, std::move(tx));
    receivers.push_back(std::move(rx));
  }
  fw::LineBuffer lines;
  for (auto piece : fw::fuzz::split(fw::fuzz::text_of(data, size), '\xFF')) {
    lines.feed(piece);
    while (auto line = lines.next_line()) fw::route_mcp_line(*line, pending, nullptr);
  }
  if (auto rest = lines.take_rest(); !rest.empty()) fw::route_mcp_line(rest, pending, nullptr);
  return 0;
}
