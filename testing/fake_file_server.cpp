/*
 * Serves HTTP over plain sockets: one thread accepts connections, and each connection gets a
 * worker that reads one request head, picks the file and writes the answer its mode asks for. The
 * destructor raises a stop flag that the waiting loops check between short polls, then joins the
 * threads. One mutex guards the file table, the request log and the worker list. A worker copies
 * its file entry under that lock and sends without it, so a test can change files during a
 * transfer.
 */
#include "testing/fake_file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fw::testing {

namespace {

constexpr std::size_t kPatternPeriod = 4096;
constexpr std::size_t kBlock = 256 * 1024;

// Built on the first call and shared by the workers. The extra period lets a slice start as far in
// as 4095 and still have kBlock bytes after it.
const std::string& pattern_block() {
  // A block of the pattern, one period longer so any offset can start a slice.
  static const std::string block = [] {
    std::string b(kBlock + kPatternPeriod, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = FakeFileServer::pattern_byte(i);
    return b;
  }();
  return block;
}

// send may take only part of the buffer, so this loops until all n bytes are out and retries after
// a signal. MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
// SIGPIPE, which would end the test process.
bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The byte depends only on i modulo 4096, so one block can supply any part of a file. For i =
// 4128, k is 32 and the sum is 4192 + 7 + 11 = 4210, whose low byte is 114; i = 32 gives the same.
char FakeFileServer::pattern_byte(std::uint64_t i) {
  const std::uint64_t k = i % kPatternPeriod;
  return static_cast<char>((k * 131 + (k >> 5) * 7 + 11) & 0xff);
}

FakeFileServer::FakeFileServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname reads it back below.
  a.sin_port = 0;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::fprintf(stderr, "FakeFileServer: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeFileServer::~FakeFileServer() {
  stopping_ = true;
  // The acceptor ends first, so no worker can be added once the list is taken.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard l(m_);
    workers.swap(workers_);
  }
  // Joined without m_ held: a worker may still need the lock to finish, and would otherwise
  // deadlock with this thread.
  for (auto& t : workers) t.join();
}

std::string FakeFileServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeFileServer::add_file(const std::string& path, std::string bytes, Mode mode,
                              std::uint64_t break_after) {
  std::lock_guard l(m_);
  // Read before bytes is moved from.
  const auto size = bytes.size();
  files_[path] = File{std::make_shared<const std::string>(std::move(bytes)), size, mode,
                      break_after};
}

void FakeFileServer::add_pattern_file(const std::string& path, std::uint64_t size, Mode mode,
                                      std::uint64_t break_after) {
  std::lock_guard l(m_);
  files_[path] = File{nullptr, size, mode, break_after};
}

void FakeFileServer::set_mode(const std::string& path, Mode mode, std::uint64_t break_after) {
  std::lock_guard l(m_);
  // A path not added before gets an empty entry here. Answers already being sent keep the mode
  // they copied, except a stalled one, which looks the mode up again.
  auto& f = files_[path];
  f.mode = mode;
  f.break_after = break_after;
}

std::vector<FakeFileServer::Seen> FakeFileServer::requests() const {
  std::lock_guard l(m_);
  return seen_;
}

void FakeFileServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit is what lets the loop notice stopping_ when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard l(m_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeFileServer::serve(int fd) {
  // The request head.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_) return;
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return;
    head.append(buf, static_cast<std::size_t>(r));
  }
  const auto line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  // Takes what lies between the first and last space: in "GET /a.bin HTTP/1.1" these are at 3 and
  // 10, which gives "/a.bin". A query string stays part of the path.
  const std::string path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string range, user_agent;
  for (std::size_t pos = line_end + 2; pos < head.size();) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string h = head.substr(pos, e - pos);
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      const std::string name = lower(h.substr(0, colon));
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "range") range = value;
      if (name == "user-agent") user_agent = value;
    }
    pos = e + 2;
  }

  File file;
  bool found = false;
  {
    std::lock_guard l(m_);
    seen_.push_back({path, range, user_agent});
    auto it = files_.find(path);
    if (it != files_.end()) {
      // The copy shares ownership of the bytes, so they outlive a later add_file on the same path.
      file = it->second;
      found = true;
    }
  }
  if (!found || file.mode == Mode::NotFound) {
    const std::string r =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
    send_all(fd, r.data(), r.size());
    return;
  }

  std::uint64_t from = 0;
  // Only the start offset counts: "bytes=100-199" gives 100, and the requested end is ignored.
  if (range.rfind("bytes=", 0) == 0) from = std::strtoull(range.c_str() + 6, nullptr, 10);
  const bool ranged = !range.empty() && file.mode != Mode::IgnoreRange;
  if (ranged && from >= file.size) {
    const std::string r = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                          std::to_string(file.size) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, r.data(), r.size());
    return;
  }
  std::uint64_t start = ranged ? from : 0;
  std::uint64_t end = file.size;  // one past the last byte sent
  std::string status = "200 OK";
  std::string extra;
  if (ranged) {
    status = "206 Partial Content";
    if (file.mode == Mode::WrongStart) start = 0;
    // With size 1000, break_after 100 and an offset of 200, end is 300 and the header reads "bytes
    // 200-299/1000". From 950 the file's size is the limit instead.
    if (file.mode == Mode::CapRange) end = std::min(file.size, start + file.break_after);
    extra = "Content-Range: bytes " + std::to_string(start) + "-" +
            std::to_string(end ? end - 1 : 0) + "/" + std::to_string(file.size) + "\r\n";
  }
  // Computed before BreakAfter shortens end, so the announced length stays the full one.
  const std::uint64_t length = end - start;
  std::string resp = "HTTP/1.1 " + status + "\r\n" + extra;
  if (file.mode != Mode::NoLength) resp += "Content-Length: " + std::to_string(length) + "\r\n";
  resp += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, resp.data(), resp.size())) return;

  if (file.mode == Mode::Stall) {
    const auto still_stalled = [&] {
      std::lock_guard l(m_);
      auto it = files_.find(path);
      return it != files_.end() && it->second.mode == Mode::Stall;
    };
    // At most 3000 turns of up to 20 ms, so a stall lasts about a minute even if nothing else ends
    // it.
    for (int i = 0; i < 3000 && !stopping_ && still_stalled(); ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN)) return;  // the client went
      }
    }
    return;
  }
  // Counted from start, not from the beginning of the file: size 1000, start 200 and break_after
  // 100 announce 800 bytes and send 200 to 299.
  if (file.mode == Mode::BreakAfter) end = std::min(file.size, start + file.break_after);
  std::uint64_t pos = start;
  while (pos < end && !stopping_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - pos));
    const char* p = file.bytes ? file.bytes->data() + pos
                               : pattern_block().data() + (pos % kPatternPeriod);
    if (!send_all(fd, p, n)) return;
    pos += n;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace fw::testing
