// A file server on 127.0.0.1 for download tests: files by path, each served
// in one of several behaviours (a proper Range answer, a server that ignores
// the range, no length, a break after N bytes, a stall, a 206 that starts at
// the wrong offset, ranges capped at N bytes). Unknown paths answer 404. One
// request per connection.
// Bodies of pattern files are generated as they are sent, so a large file
// costs no memory. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fw::testing {

class FakeFileServer {
 public:
  enum class Mode {
    Normal,       // 200 whole, or 206 from the asked offset, with Content-Length
                  // (416 with "bytes */size" for an offset at or past the end)
    IgnoreRange,  // always 200 with the whole file
    NoLength,     // like Normal, but no Content-Length (the end is the close)
    BreakAfter,   // announces the full length, closes after break_after body bytes
    Stall,        // headers, then no byte until the client goes, the file's mode
                  // is changed (set_mode: the connection closes short) or stop
    WrongStart,   // a range request gets a 206 from offset 0
    CapRange,     // like Normal, but a 206 carries at most break_after bytes
                  // (Content-Range names the part sent and the whole size)
    NotFound,     // 404
  };

  FakeFileServer();   // started
  ~FakeFileServer();  // stops and joins every connection

  void add_file(const std::string& path, std::string bytes, Mode mode = Mode::Normal,
                std::uint64_t break_after = 0);
  // `size` bytes of pattern_byte(i).
  void add_pattern_file(const std::string& path, std::uint64_t size, Mode mode = Mode::Normal,
                        std::uint64_t break_after = 0);
  void set_mode(const std::string& path, Mode mode, std::uint64_t break_after = 0);
  static char pattern_byte(std::uint64_t i);

  int port() const { return port_; }
  std::string base_url() const;
  std::string url(const std::string& path) const { return base_url() + path; }

  struct Seen {
    std::string path;
    std::string range;       // the Range header's value, "" when absent
    std::string user_agent;  // likewise for User-Agent
  };
  std::vector<Seen> requests() const;

 private:
  struct File {
    std::shared_ptr<const std::string> bytes;  // null: a pattern file
    std::uint64_t size = 0;
    Mode mode = Mode::Normal;
    std::uint64_t break_after = 0;
  };
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex m_;
  std::map<std::string, File> files_;
  std::vector<Seen> seen_;
  std::vector<std::thread> workers_;
};

}  // namespace fw::testing
