#include "tools/shell_sandbox.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/wait.h"
#include "base/utf8.h"
#include "tools/internal.h"

namespace fw {

namespace {

constexpr const char* kLogConfined =
    "[bash] commands run in a sandbox ({}): hidden {}; they see only the sandbox's processes";
constexpr const char* kLogUnconfined =
    "[bash] commands run without a sandbox ({}): a command naming the program's folder or a "
    "process's environment is refused";
constexpr const char* kLogRestarted = "[bash] the sandbox had ended; started again ({})";
constexpr const char* kHolderGone = "the shell's sandbox has ended and could not start again: {}";
constexpr const char* kBwrapMissing = "{} not found";
constexpr const char* kBwrapNoNamespaces = "{} could not make its namespaces: {}";
constexpr const char* kBwrapNoReport = "{} did not report its namespaces within {} ms";
constexpr const char* kBwrapNoMaps = "{} did not map its user namespace within {} ms";
constexpr const char* kBwrapNoJoin = "a command could not join the sandbox: {}";

constexpr const char* kSandboxShell = "/bin/bash";
// The holder's own command: it waits until its input (a pipe the program
// holds) ends, so it also ends when the program does.
constexpr const char* kHolderCommand = "read -r _";
// The trial call that shows a command can join the namespaces.
constexpr const char* kSandboxTrial = ":";
constexpr std::size_t kHolderReportLimit = 4096;  // bytes of the holder's report kept
constexpr Millis kMapPollSlice{2};
constexpr std::size_t kBwrapReasonLimit = 300;    // bytes of bwrap's bwrap_complaint kept

// The bwrap program to run: a path as given, a name looked up on PATH.
std::optional<std::string> find_bwrap(const std::string& name) {
  auto runnable = [](const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  const std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  for (;;) {
    const auto colon = list.find(':', pos);
    std::string dir = list.substr(pos, colon == std::string::npos ? colon : colon - pos);
    if (dir.empty()) dir = ".";
    if (const std::string file = dir + "/" + name; runnable(file)) return file;
    if (colon == std::string::npos) return std::nullopt;
    pos = colon + 1;
  }
}

std::string shell_home() {
  if (const char* home = std::getenv("HOME")) return home;
  std::string buf(16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string folder_text(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The folders to hide: `mounted`, resolved, each under no other (a tmpfs over
// the outer one hides the inner already); `named`, for the classifier, each
// as configured (made absolute) and as resolved.
struct HiddenFolders {
  std::vector<std::string> mounted;
  std::vector<std::string> named;
};

HiddenFolders hidden_folders(const ShellSandboxSettings& settings) {
  std::vector<std::filesystem::path> wanted = settings.hidden_folders;
  if (wanted.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) home = std::getenv("USERPROFILE");
    if (home != nullptr) {
      wanted.push_back(std::filesystem::path(home) /
                       ("." + std::string(tools_detail::kProgramName)));
    }
  }
  HiddenFolders out;
  for (const auto& f : wanted) {
    std::error_code ec;
    std::filesystem::path full = f.is_absolute() ? f : std::filesystem::current_path(ec) / f;
    const std::string named = folder_text(full.lexically_normal().string());
    out.named.push_back(named);
    const auto resolved = std::filesystem::canonical(full, ec);
    if (ec || !std::filesystem::is_directory(resolved, ec)) continue;
    out.mounted.push_back(resolved.string());
    if (resolved.string() != named) out.named.push_back(resolved.string());
  }
  std::sort(out.mounted.begin(), out.mounted.end());
  std::vector<std::string> outermost;
  for (const auto& m : out.mounted) {
    const bool inside = std::any_of(outermost.begin(), outermost.end(), [&](const std::string& o) {
      return m == o || (o == "/" ? true : m.starts_with(o + "/"));
    });
    if (!inside) outermost.push_back(m);
  }
  out.mounted = std::move(outermost);
  std::sort(out.named.begin(), out.named.end());
  out.named.erase(std::unique(out.named.begin(), out.named.end()), out.named.end());
  return out;
}

// The mounts of every namespace of the sandbox: the whole file system as it
// is (the bind of / first: a /proc mounted before it would be covered by the
// program's), the pid namespace's own /proc, then an empty read-only folder
// over each hidden one. No capabilities: a command holding them could
// unmount the folder over the program's.
std::vector<std::string> sandbox_options(const std::vector<std::string>& hidden) {
  std::vector<std::string> o = {"--dev-bind", "/", "/", "--proc", "/proc"};
  for (const auto& f : hidden) {
    o.insert(o.end(), {"--tmpfs", f, "--remount-ro", f});
  }
  o.insert(o.end(), {"--cap-drop", "ALL", "--die-with-parent"});
  return o;
}

std::string bwrap_reason(std::string text) {
  text = utf8::decode_lossy(text);
  std::string_view t = utf8::trim(text);
  return std::string(utf8::cut_bytes(t, kBwrapReasonLimit));
}

// What a child that failed wrote to its error output, read until it ends or
// the deadline.
std::string bwrap_complaint(Process& p, clock::MonoTime deadline) {
  std::string err;
  while (err.size() < kBwrapReasonLimit &&
         p.read_stderr(err, kBwrapReasonLimit, deadline, CancelToken::none()) == ReadStatus::Data) {
  }
  return bwrap_reason(std::move(err));
}

}  // namespace

// One holder: its process, the descriptors of its namespaces and the start
// of every call's command line.
struct Holder {
  std::unique_ptr<Process> process;
  Fd userns;
  Fd pidns;
  std::vector<std::string> prefix;
  std::string bwrap;
};

namespace {

// Starts the holder and tries one call in it; the error says why the sandbox
// cannot be had.
std::expected<std::shared_ptr<Holder>, std::string> start_holder(
    const ShellSandboxSettings& settings, const std::vector<std::string>& hidden) {
  auto bwrap = find_bwrap(settings.bwrap);
  if (!bwrap) return std::unexpected(fmt::format(kBwrapMissing, settings.bwrap));
  const auto deadline = deadline_in(settings.start_limit);

  std::vector<std::string> argv = {*bwrap, "--unshare-user", "--unshare-pid"};
  const auto options = sandbox_options(hidden);
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--info-fd", "1", "--", kSandboxShell, "-c", kHolderCommand});
  ProcessOptions o;
  o.argv = std::move(argv);
  o.cwd = "/";
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto spawned = Process::spawn(o);
  if (!spawned) return std::unexpected(spawned.error());
  auto holder = std::make_shared<Holder>();
  holder->process = std::move(*spawned);
  holder->bwrap = *bwrap;
  Process& p = *holder->process;

  // The report: {"child-pid": N, ...}, N being the pid namespace's first
  // process as the program sees it.
  std::string report;
  std::optional<long long> child;
  while (!child && report.size() < kHolderReportLimit) {
    const auto got = p.read_stdout(report, kHolderReportLimit, deadline, CancelToken::none());
    if (got != ReadStatus::Data) break;
    if (auto v = parse_json(report); v && v->is_object()) {
      const auto it = v->find("child-pid");
      if (it != v->end() && it->is_number_integer()) child = it->get<long long>();
    }
  }
  if (!child) {
    if (p.try_wait() || p.wait(deadline, CancelToken::none())) {
      return std::unexpected(fmt::format(kBwrapNoNamespaces, *bwrap, bwrap_complaint(p, deadline)));
    }
    return std::unexpected(fmt::format(kBwrapNoReport, *bwrap, settings.start_limit.count()));
  }
  for (auto [ns, fd] : {std::pair{"user", &holder->userns}, std::pair{"pid", &holder->pidns}}) {
    const std::string path = fmt::format("/proc/{}/ns/{}", *child, ns);
    fd->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->fd < 0) {
      return std::unexpected(fmt::format(kBwrapNoNamespaces, *bwrap,
                                         fmt::format("{}: {}", path, fs::errno_text(errno))));
    }
  }
  // The report can come before the sandbox's user namespace has its uid and
  // gid maps: a command joining it then cannot even hand its pid over
  // ("Can't send pid: Invalid argument"). Joined only once both are written.
  const auto mapped = [&] {
    for (const char* map : {"uid_map", "gid_map"}) {
      auto text = fs::read_file(fmt::format("/proc/{}/{}", *child, map));
      if (!text || utf8::trim(*text).empty()) return false;
    }
    return true;
  };
  while (!mapped()) {
    if (clock::mono_now() >= deadline || p.try_wait()) {
      return std::unexpected(fmt::format(kBwrapNoMaps, *bwrap, settings.start_limit.count()));
    }
    sleep_for(kMapPollSlice, CancelToken::none());
  }
  // Opened while the holder still ran: the pid was its own.
  if (p.try_wait()) {
    return std::unexpected(fmt::format(kBwrapNoNamespaces, *bwrap, bwrap_complaint(p, deadline)));
  }

  holder->prefix = {*bwrap, "--userns", std::to_string(holder->userns.fd), "--pidns",
                    std::to_string(holder->pidns.fd)};
  holder->prefix.insert(holder->prefix.end(), options.begin(), options.end());
  holder->prefix.push_back("--");

  ProcessOptions trial;
  trial.argv = holder->prefix;
  trial.argv.insert(trial.argv.end(), {kSandboxShell, "-c", kSandboxTrial});
  trial.cwd = "/";
  trial.out = Stdio::Null;
  trial.err = Stdio::Pipe;
  trial.keep_fds = {holder->userns.fd, holder->pidns.fd};
  auto tried = Process::spawn(trial);
  if (!tried) return std::unexpected(fmt::format(kBwrapNoJoin, tried.error()));
  const std::string said = bwrap_complaint(**tried, deadline);
  const auto code = (*tried)->wait(deadline, CancelToken::none());
  if (code != 0) {
    return std::unexpected(fmt::format(
        kBwrapNoJoin, said.empty() ? fmt::format("exit status {}", code.value_or(-1)) : said));
  }
  return holder;
}

}  // namespace

struct ShellSandbox::Impl {
  explicit Impl(ShellSandboxSettings s) : settings(std::move(s)) {}

  enum class State { Unknown, Confined, Unconfined };

  // Decides the state at the first call; the caller holds m.
  void decide_locked() {
    if (state != State::Unknown) return;
    const HiddenFolders folders = hidden_folders(settings);
    hidden = folders.mounted;
    named = folders.named;
    auto started = start_holder(settings, hidden);
    if (started) {
      holder = std::move(*started);
      state = State::Confined;
      log::info(
          log::kTools, kLogConfined, holder->bwrap,
          hidden.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(hidden, ", ")));
    } else {
      state = State::Unconfined;
      log::info(log::kTools, kLogUnconfined, started.error());
    }
  }

  const ShellSandboxSettings settings;
  std::mutex m;  // held across the holder's start (see the header)
  State state = State::Unknown;
  std::vector<std::string> hidden;  // resolved, mounted over
  std::vector<std::string> named;   // for the fallback rule
  std::shared_ptr<Holder> holder;
};

ShellSandbox::ShellSandbox(ShellSandboxSettings settings)
    : impl_(std::make_shared<Impl>(std::move(settings))) {}

ShellSandbox::~ShellSandbox() = default;

bool ShellSandbox::confined() {
  std::lock_guard l(impl_->m);
  impl_->decide_locked();
  return impl_->state == Impl::State::Confined;
}

std::optional<UnconfinedShell> ShellSandbox::unconfined_shell() {
  std::lock_guard l(impl_->m);
  impl_->decide_locked();
  if (impl_->state == Impl::State::Confined) return std::nullopt;
  return UnconfinedShell{.home = shell_home(), .program_folders = impl_->named};
}

std::expected<ShellLaunch, std::string> ShellSandbox::launch(std::vector<std::string> command) {
  std::lock_guard l(impl_->m);
  impl_->decide_locked();
  if (impl_->state == Impl::State::Unconfined) return ShellLaunch{.argv = std::move(command)};
  if (impl_->holder->process->try_wait()) {
    auto started = start_holder(impl_->settings, impl_->hidden);
    if (!started) return std::unexpected(fmt::format(kHolderGone, started.error()));
    impl_->holder = std::move(*started);
    log::warn(log::kTools, kLogRestarted, impl_->holder->bwrap);
  }
  const auto& h = impl_->holder;
  ShellLaunch out;
  out.argv = h->prefix;
  out.argv.insert(out.argv.end(), std::make_move_iterator(command.begin()),
                  std::make_move_iterator(command.end()));
  out.keep_fds = {h->userns.fd, h->pidns.fd};
  out.hold = h;
  return out;
}

namespace {

struct ProgramSandbox {
  std::mutex m;
  ShellSandboxSettings settings;
  std::shared_ptr<ShellSandbox> sandbox;
};

ProgramSandbox& program_sandbox() {
  static auto* p = new ProgramSandbox();  // never destroyed: its holder ends with the program
  return *p;
}

}  // namespace

std::shared_ptr<ShellSandbox> program_shell_sandbox() {
  ProgramSandbox& p = program_sandbox();
  std::lock_guard l(p.m);
  if (!p.sandbox) p.sandbox = std::make_shared<ShellSandbox>(p.settings);
  return p.sandbox;
}

void configure_program_shell_sandbox(ShellSandboxSettings settings) {
  ProgramSandbox& p = program_sandbox();
  std::lock_guard l(p.m);
  p.settings = std::move(settings);
}

}  // namespace fw
