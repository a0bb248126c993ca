// A scriptable MCP capability server for tests: JSON-RPC lines on stdin and
// stdout. Behaviour comes from arguments (and FAKE_MCP_ARGS / FAKE_MCP_MODE
// in the environment, read before the arguments):
//   --mode=<m>            normal (default), banner, silent, init-error, exit,
//                         close-stdout, eager, line-echo, stop-reading
//   --slow=<ms>           wait before every reply
//   --stderr-flood=<n>    write n bytes to stderr at start and before replies
//   --stderr-unterminated the flood has no line feeds
//   --tools=<json>        the "tools" array of the tools/list reply
//   --tools-result=<json> the whole tools/list result
//   --no-server-info      initialize result without "serverInfo"
//   --name=<text>         prefix of the log lines
//   --log=<path>          append "<name> IN <line>" / "<name> OUT <line>"
//   --pid-file=<path>     write the process id there at start
//   --linger=<ms>         stay that long once stdin has ended, as a server
//                         that does not end with its input
// Modes: banner prints junk lines at start and before every reply (which then
// ends with "\r\n"); silent answers nothing; init-error fails "initialize";
// exit ends at once; close-stdout closes stdout at start and keeps reading;
// eager answers a complete JSON object before its line feed arrives;
// line-echo writes every input line back unchanged; stop-reading answers the
// handshake, then reads nothing more and exits after 30 s.
// tools/call dispatches on the tool name: mixed, empty_content, no_content,
// object_content, rpc_error, null_error, error_and_result, no_result,
// is_error, sleep {"ms"}, invalid_utf8, server_request, stderr_flood,
// close_stdout, exit, env {"name"} (the variable's value or "<unset>"),
// fail_first {"times","message"} (an RPC error with that message for the
// server's first `times` calls of it, then "ok after {times}"),
// unterminated {"bytes"} (writes that many bytes to stdout without a line
// feed, as fast as the pipe takes them, then goes on reading; without
// "bytes" it writes until the pipe breaks), big_reply {"bytes"} (a reply whose text is that
// many "x", on one line); any other name echoes {"params": the call's
// params, "server": --name} as text.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace {

using fw::json;

struct Options {
  std::string mode = "normal";
  int slow_ms = 0;
  std::size_t flood = 0;
  bool flood_unterminated = false;
  std::optional<std::string> tools;
  std::optional<std::string> tools_result;
  bool server_info = true;
  std::string name = "fake";
  std::string log;
  std::string pid_file;
  int linger_ms = 0;
};

Options opts;
bool stdout_open = true;
std::optional<json> call_awaiting_answer;  // id of a tools/call that waits on our request

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t r = ::write(fd, s.data(), s.size());
    if (r <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(r));
  }
  return true;
}

void log_line(std::string_view dir, std::string_view line) {
  if (opts.log.empty()) return;
  int fd = ::open(opts.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string rec = opts.name + " " + std::string(dir) + " " + std::string(line) + "\n";
  write_all(fd, rec);
  ::close(fd);
}

void flood_stderr(std::size_t n) {
  std::string line(99, 'x');
  line += opts.flood_unterminated ? 'x' : '\n';
  for (std::size_t done = 0; done < n; done += line.size()) write_all(2, line);
}

void emit(std::string_view line, std::string_view end = "\n") {
  if (!stdout_open) return;
  log_line("OUT", line);
  write_all(1, std::string(line) + std::string(end));
}

void banner_lines(const json& id) {
  std::string i = id.dump();
  emit("fake-mcp-server 1.0 starting ...");
  emit("  {\"error\":{\"code\":1,\"message\":\"leading blank\"},\"id\":" + i + "}");
  emit("[{\"error\":{\"code\":1,\"message\":\"array\"},\"id\":" + i + "}]");
  emit("{not json at all");
  emit("{\"error\":{\"code\":1,\"message\":\"string id\"},\"id\":\"" + i + "\"}");
  emit("{\"error\":{\"code\":1,\"message\":\"fractional id\"},\"id\":" + i + ".5}");
  emit("{\"error\":{\"code\":1,\"message\":\"negative id\"},\"id\":-" + i + "}");
  emit(
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"level\":\"info\"}}");
  emit("{\"id\":1} trailing garbage");
  emit("");
}

void reply(json message) {
  if (opts.slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opts.slow_ms));
  if (opts.flood > 0) flood_stderr(opts.flood);
  const bool banner = opts.mode == "banner";
  if (banner && message.contains("id")) banner_lines(message["id"]);
  emit(message.dump(), banner ? "\r\n" : "\n");
}

json result_of(const json& id, json result) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}
json error_of(const json& id, int code, std::string msg) {
  return {{"error", {{"code", code}, {"message", std::move(msg)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}
json text_content(std::string text) {
  return {{"content", json::array({{{"text", std::move(text)}, {"type", "text"}}})}};
}

json default_tools() {
  return json::array({
      {{"name", "echo"}, {"description", "Echo the call"}, {"inputSchema", {{"type", "object"}}}},
      {{"name", "mixed"}, {"description", "Mixed content"}, {"inputSchema", {{"type", "object"}}}},
  });
}

void tools_call(const json& id, const json& params) {
  const std::string name = params.value("name", std::string());
  if (name == "mixed") {
    json content =
        json::array({{{"type", "text"}, {"text", "a"}},
                     {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}},
                     {{"type", "text"}, {"text", "b"}}});
    reply(result_of(id, {{"content", content}}));
  } else if (name == "empty_content") {
    reply(result_of(id, {{"content", json::array()}}));
  } else if (name == "no_content") {
    reply(result_of(id, {{"b", json::array({true})}, {"a", "x"}}));
  } else if (name == "object_content") {
    reply(result_of(id, {{"content", {{"text", "x"}}}}));
  } else if (name == "rpc_error") {
    reply(error_of(id, -32000, "boom"));
  } else if (name == "null_error") {
    reply({{"error", nullptr}, {"id", id}, {"jsonrpc", "2.0"}, {"result", text_content("ok")}});
  } else if (name == "error_and_result") {
    json m = error_of(id, 7, "both");
    m["result"] = text_content("ok");
    reply(m);
  } else if (name == "no_result") {
    reply({{"id", id}, {"jsonrpc", "2.0"}});
  } else if (name == "is_error") {
    json r = text_content("bad input");
    r["isError"] = true;
    reply(result_of(id, r));
  } else if (name == "sleep") {
    int ms = params.contains("arguments") && params["arguments"].is_object()
                 ? params["arguments"].value("ms", 0)
                 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    reply(result_of(id, text_content(json({{"params", params}, {"server", opts.name}}).dump())));
  } else if (name == "invalid_utf8") {
    // Same id as the call: a client that took this line would answer with it.
    emit("{\"id\":" + id.dump() +
         ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"bad "
         "\xff\",\"type\":\"text\"}]}}");
    reply(result_of(id, text_content("valid")));
  } else if (name == "server_request") {
    // A request of ours that reuses the call's integer id; the call is
    // answered once the client's answer to it has come in.
    call_awaiting_answer = id;
    emit(
        json({{"id", id}, {"jsonrpc", "2.0"}, {"method", "roots/list"}, {"params", json::object()}})
            .dump());
  } else if (name == "stderr_flood") {
    flood_stderr(1 << 20);
    reply(result_of(id, text_content("flooded")));
  } else if (name == "close_stdout") {
    ::close(1);
    stdout_open = false;
  } else if (name == "exit") {
    std::_Exit(0);
  } else if (name == "fail_first") {
    static int failed = 0;
    const json& args = params.contains("arguments") ? params["arguments"] : json();
    const int times = args.is_object() ? args.value("times", 0) : 0;
    if (failed < times) {
      ++failed;
      reply(error_of(id, -32000, args.value("message", std::string("refused"))));
    } else {
      reply(result_of(id, text_content("ok after " + std::to_string(failed))));
    }
  } else if (name == "unterminated") {
    const json& args = params.contains("arguments") ? params["arguments"] : json();
    std::size_t left = args.is_object() ? args.value("bytes", std::size_t{0}) : std::size_t{0};
    const bool endless = left == 0;
    const std::string block(64 * 1024, 'x');
    while (endless || left > 0) {
      const std::size_t n = endless ? block.size() : std::min(left, block.size());
      if (!write_all(1, std::string_view(block).substr(0, n))) std::_Exit(0);
      if (!endless) left -= n;
    }
  } else if (name == "big_reply") {
    const json& args = params.contains("arguments") ? params["arguments"] : json();
    const auto bytes = args.is_object() ? args.value("bytes", std::size_t{0}) : std::size_t{0};
    reply(result_of(id, text_content(std::string(bytes, 'x'))));
  } else if (name == "env") {
    const json& args = params.contains("arguments") ? params["arguments"] : json();
    std::string var = args.is_object() ? args.value("name", std::string()) : "";
    const char* v = std::getenv(var.c_str());
    reply(result_of(id, text_content(v ? v : "<unset>")));
  } else {
    reply(result_of(id, text_content(json({{"params", params}, {"server", opts.name}}).dump())));
  }
}

void handle(const std::string& line) {
  if (opts.mode == "line-echo") {
    emit(line);
    return;
  }
  json m = json::parse(line, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return;
  if (!m.contains("method")) {
    // The client's answer to a request of ours.
    if (call_awaiting_answer) {
      json id = *call_awaiting_answer;
      call_awaiting_answer.reset();
      reply(result_of(id, text_content(m.dump())));
    }
    return;
  }
  if (opts.mode == "silent") return;
  const std::string method = m["method"].is_string() ? m["method"].get<std::string>() : "";
  if (!m.contains("id")) return;  // notifications need nothing
  const json id = m["id"];
  const json params = m.value("params", json::object());
  if (method == "initialize") {
    if (opts.mode == "init-error") {
      reply(error_of(id, -32602, "unsupported protocol"));
      return;
    }
    json r = {{"capabilities", {{"tools", json::object()}}}, {"protocolVersion", "2024-11-05"}};
    if (opts.server_info) r["serverInfo"] = {{"name", "fake-mcp"}, {"version", "1.0"}};
    reply(result_of(id, r));
  } else if (method == "tools/list") {
    if (opts.tools_result) {
      reply(result_of(id, json::parse(*opts.tools_result, nullptr, false)));
    } else {
      json tools = opts.tools ? json::parse(*opts.tools, nullptr, false) : default_tools();
      reply(result_of(id, {{"tools", tools}}));
    }
  } else if (method == "tools/call") {
    tools_call(id, params);
  } else {
    reply(error_of(id, -32601, "Method not found"));
  }
}

void apply(const std::string& arg) {
  auto eq = arg.find('=');
  std::string key = arg.substr(0, eq);
  std::string val = eq == std::string::npos ? "" : arg.substr(eq + 1);
  if (key == "--mode") {
    opts.mode = val;
  } else if (key == "--slow") {
    opts.slow_ms = std::atoi(val.c_str());
  } else if (key == "--stderr-flood") {
    opts.flood = static_cast<std::size_t>(std::atoll(val.c_str()));
  } else if (key == "--stderr-unterminated") {
    opts.flood_unterminated = true;
  } else if (key == "--tools") {
    opts.tools = val;
  } else if (key == "--tools-result") {
    opts.tools_result = val;
  } else if (key == "--no-server-info") {
    opts.server_info = false;
  } else if (key == "--name") {
    opts.name = val;
  } else if (key == "--log") {
    opts.log = val;
  } else if (key == "--pid-file") {
    opts.pid_file = val;
  } else if (key == "--linger") {
    opts.linger_ms = std::atoi(val.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* m = std::getenv("FAKE_MCP_MODE")) opts.mode = m;
  if (const char* a = std::getenv("FAKE_MCP_ARGS")) {
    std::istringstream in(a);
    for (std::string tok; in >> tok;) apply(tok);
  }
  for (int i = 1; i < argc; ++i) apply(argv[i]);

  if (!opts.pid_file.empty()) {
    int fd = ::open(opts.pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, std::to_string(::getpid()));
      ::close(fd);
    }
  }
  if (opts.mode == "exit") return 0;
  if (opts.mode == "close-stdout") {
    ::close(1);
    stdout_open = false;
  }
  if (opts.flood > 0) flood_stderr(opts.flood);
  if (opts.mode == "banner") banner_lines(json(1));

  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t r = ::read(0, chunk, sizeof chunk);
    if (r <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(r));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      log_line("IN", line);
      if (!line.empty()) handle(line);
      if (opts.mode == "stop-reading" && line.find("\"tools/list\"") != std::string::npos) {
        // Our stdin fills up and the client's writes block.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 0;
      }
    }
    if (opts.mode == "eager" && !buf.empty()) {
      // Answer before the line feed: the reply can overtake the client's
      // own write of the request.
      json m = json::parse(buf, nullptr, false);
      if (!m.is_discarded()) {
        log_line("IN", buf);
        std::string line = std::move(buf);
        buf.clear();
        handle(line);
      }
    }
  }
  if (opts.linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opts.linger_ms));
  return 0;
}
