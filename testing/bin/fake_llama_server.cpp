// A stand-in for the local inference server. It accepts only the argument
// list the node starts it with (else exits 2), answers GET /health with 503
// until FAKE_LLAMA_UNHEALTHY_MS have passed since its start (never, with
// FAKE_LLAMA_NEVER_HEALTHY=1), then 200, and answers POST
// /v1/chat/completions whole or as server-sent events: the words of
// FAKE_LLAMA_REPLY (default "Hello world") as content deltas, usage last.
// FAKE_LLAMA_ARGV_FILE receives its argv, one per line; FAKE_LLAMA_REQUEST_FILE
// gets each chat request body as a line; FAKE_LLAMA_DEATH_SIGNAL_FILE gets the
// signal it was told to take when its parent ends (0: none), as a line.
#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto sp = text.find(' ', start + 1);
    if (sp == std::string::npos) sp = text.size();
    out.push_back(text.substr(start, sp - start));
    start = sp;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto f = env_or("FAKE_LLAMA_ARGV_FILE", ""); !f.empty()) {
    std::ofstream out(f);
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  }
  if (auto f = env_or("FAKE_LLAMA_DEATH_SIGNAL_FILE", ""); !f.empty()) {
    int sig = -1;
    ::prctl(PR_GET_PDEATHSIG, &sig);
    std::ofstream(f) << sig << "\n";
  }
  if (!(args.size() == 10 && args[0] == "--model" && args[2] == "--port" &&
        args[4] == "--host" && args[5] == "127.0.0.1" && args[6] == "--ctx-size" &&
        args[7] == "4096" && args[8] == "--threads" && args[9] == "8")) {
    std::cerr << "fake llama-server: unexpected arguments\n";
    return 2;
  }
  if (!std::filesystem::is_regular_file(args[1])) {
    std::cerr << "fake llama-server: no model at " << args[1] << "\n";
    return 2;
  }
  const int port = std::atoi(args[3].c_str());
  const auto started = std::chrono::steady_clock::now();
  const auto unhealthy = std::chrono::milliseconds(std::atoi(env_or("FAKE_LLAMA_UNHEALTHY_MS", "0").c_str()));
  const bool never = env_or("FAKE_LLAMA_NEVER_HEALTHY", "") == "1";
  const std::string reply = env_or("FAKE_LLAMA_REPLY", "Hello world");
  const std::string request_file = env_or("FAKE_LLAMA_REQUEST_FILE", "");

  httplib::Server srv;
  srv.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    const bool ready = !never && std::chrono::steady_clock::now() - started >= unhealthy;
    res.status = ready ? 200 : 503;
    res.set_content(ready ? R"({"status":"ok"})" : R"({"status":"loading model"})",
                    "application/json");
  });
  srv.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (!request_file.empty()) std::ofstream(request_file, std::ios::app) << req.body << "\n";
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || body.value("model", "") != "local") {
      res.status = 400;
      res.set_content(R"({"error":"bad request"})", "application/json");
      return;
    }
    const auto parts = words(reply);
    const nlohmann::json usage = {{"completion_tokens", parts.size()},
                                  {"prompt_tokens", 3},
                                  {"total_tokens", parts.size() + 3}};
    if (body.value("stream", false)) {
      std::string sse;
      for (const auto& w : parts) {
        nlohmann::json ev = {{"choices", {{{"delta", {{"content", w}}}, {"index", 0}}}}};
        sse += "data: " + ev.dump() + "\n\n";
      }
      sse += "data: " + nlohmann::json{{"choices", nlohmann::json::array()}, {"usage", usage}}.dump() +
             "\n\n";
      sse += "data: [DONE]\n\n";
      res.set_content(sse, "text/event-stream");
      return;
    }
    nlohmann::json whole = {
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", reply}}}}}},
        {"model", "local"},
        {"usage", usage}};
    res.set_content(whole.dump(), "application/json");
  });
  if (!srv.listen("127.0.0.1", port)) {
    std::cerr << "fake llama-server: cannot listen on port " << port << "\n";
    return 3;
  }
  return 0;
}
