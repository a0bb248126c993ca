#include "tools/shell_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/wait.h"

namespace fw {

namespace {

namespace sfs = std::filesystem;

constexpr const char* kLogConfined =
    "[bash] commands run in a sandbox ({}): hidden {}; read-only {}; they see only the "
    "sandbox's processes";
constexpr const char* kLogUnconfined =
    "[bash] commands run without a sandbox ({}): a command naming the program's folder or a "
    "process's environment is refused";
constexpr const char* kLogRestarted = "[bash] the sandbox had ended; started again ({})";
constexpr const char* kHolderGone = "the shell's sandbox has ended and could not start again: {}";
constexpr const char* kNoSystemBwrap =
    "no bwrap owned by root and changeable by root alone in {} (one on PATH is never run)";
constexpr const char* kBwrapMissing = "{} not found";
constexpr const char* kBwrapChanged = "{} changed since the program started; not run";
constexpr const char* kBwrapNoNamespaces = "{} could not make its namespaces: {}";
constexpr const char* kBwrapNoReport = "{} did not report its namespaces within {} ms";
constexpr const char* kBwrapNoJoin = "a command could not join the sandbox: {}";
constexpr const char* kNoFilter = "the command filter could not be made: {}";

// Where the system's programs are; a folder of the user's on PATH comes
// before them, so PATH is never searched for the sandbox program.
constexpr std::array<const char*, 4> kSystemProgramFolders{"/usr/bin", "/bin", "/usr/sbin",
                                                           "/sbin"};
constexpr const char* kBwrapName = "bwrap";

constexpr const char* kSandboxShell = "/bin/bash";
// The holder's own command: it says it is ready on its error output (the
// mounts are in place once its shell runs; bwrap closes the report's
// descriptor) and waits until its input (a pipe the program holds) ends,
// so it also ends when the program does.
constexpr const char* kHolderReady = "sandbox-ready\n";
constexpr const char* kHolderCommand = "echo sandbox-ready >&2; read -r _";
// The trial call that shows a command can join the namespaces.
constexpr const char* kSandboxTrial = ":";
constexpr std::size_t kHolderReportLimit = 4096;  // bytes of the holder's report kept
constexpr std::size_t kBwrapReasonLimit = 300;    // bytes of bwrap's complaint kept
// The display's authority file by default, under the home.
constexpr const char* kDefaultAuthorityFile = ".Xauthority";
constexpr const char* kAuthorityVariable = "XAUTHORITY";

constexpr std::string_view kHiddenFolderNoteText =
    "这是本程序（corvane）自己的文件夹：设置、密钥、对话记录和本地模型都在这里。\n"
    "模型运行的命令看不到其中的内容，所以它在命令里是空的、只读的；文件都还在，并未丢失。\n"
    "This is the program's own folder (its settings, keys, conversations and local models).\n"
    "It is hidden from the model's commands, which see it empty and read-only; nothing in it "
    "is lost.\n";

std::string folder_text(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool under(const std::string& path, const std::string& folder) {
  return path == folder || folder == "/" || path.starts_with(folder + "/");
}

std::optional<std::string> resolved(const sfs::path& p) {
  std::error_code ec;
  auto r = sfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r.string();
}

// A file as found, to tell later whether it is still that file, unchanged.
struct PinnedFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

std::optional<PinnedFile> pin(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(path.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return PinnedFile{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool unchanged(const PinnedFile& f) {
  const auto now = pin(f.path);
  auto same = [](timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return now && now->dev == f.dev && now->ino == f.ino && now->size == f.size &&
         same(now->mtime, f.mtime) && same(now->ctime, f.ctime);
}

// Owned by root and writable by nobody else: the file and every folder
// above it (a sticky world-writable folder included: anyone may add there).
bool only_root_can_change(const std::string& real) {
  sfs::path p(real);
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (p == p.root_path()) return true;
    p = p.parent_path();
  }
}

// The system's bwrap: the first of the system folders' that only root can
// change, at its real path.
std::expected<PinnedFile, std::string> find_system_bwrap() {
  for (const char* folder : kSystemProgramFolders) {
    const auto real = resolved(sfs::path(folder) / kBwrapName);
    if (!real || !only_root_can_change(*real)) continue;
    if (auto pinned = pin(*real)) return *pinned;
  }
  return std::unexpected(fmt::format(kNoSystemBwrap, fmt::join(kSystemProgramFolders, ", ")));
}

std::expected<PinnedFile, std::string> find_bwrap(const ShellSandboxSettings& settings) {
  if (!settings.bwrap) return find_system_bwrap();
  if (auto pinned = pin(*settings.bwrap)) return *pinned;
  return std::unexpected(fmt::format(kBwrapMissing, *settings.bwrap));
}

// The seccomp program every command runs under: socket(AF_UNIX, …) is
// refused (EACCES) and io_uring is missing (ENOSYS), everything else is
// allowed, socketpair and network sockets included. The family is compared
// on its low 32 bits, which are all the kernel reads of it; a call of
// another architecture (a 32-bit one reaches sockets through socketcall)
// ends the process. The same for every sandbox: made once.
const std::expected<std::string, std::string>& command_filter() {
  static const auto made = []() -> std::expected<std::string, std::string> {
    scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) return std::unexpected(std::string("seccomp_init failed"));
    auto fail = [&](const char* what, int rc) {
      ::seccomp_release(ctx);
      return std::unexpected(fmt::format("{}: {}", what, fs::errno_text(-rc)));
    };
    int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffULL, AF_UNIX));
    if (rc != 0) return fail("socket rule", rc);
    for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter),
                     SCMP_SYS(io_uring_register)}) {
      rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), call, 0);
      if (rc != 0) return fail("io_uring rule", rc);
    }
    const Fd out(::memfd_create("command-filter", MFD_CLOEXEC));
    if (out.fd < 0) return fail("memfd", -errno);
    rc = ::seccomp_export_bpf(ctx, out.fd);
    if (rc != 0) return fail("export", rc);
    ::seccomp_release(ctx);
    if (::lseek(out.fd, 0, SEEK_SET) != 0) return std::unexpected(fs::errno_text(errno));
    std::string bpf;
    char buf[4096];
    for (ssize_t n; (n = ::read(out.fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fs::errno_text(errno));
      }
      bpf.append(buf, static_cast<std::size_t>(n));
    }
    return bpf;
  }();
  return made;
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

// The places as the holder mounts them, worked out when it starts: the
// hidden folders (resolved, each under no other: a tmpfs over the outer one
// hides the inner already), the read-only ones (resolved, none under a
// hidden one), and, for the classifier and the note, each hidden folder as
// given and as resolved. Missing folders among the places are made first,
// owner-only, so that they can be mounted (a missing file cannot be), but
// for one inside another place that exists, which covers it already (the
// capability folder beside the program).
struct SandboxMounts {
  std::vector<std::string> hidden;
  std::vector<std::string> read_only;
  std::vector<std::string> named;
};

SandboxMounts sandbox_mounts(const std::vector<ProgramPlace>& places) {
  SandboxMounts out;
  const auto covered = [&](const ProgramPlace& place) {
    return std::any_of(places.begin(), places.end(), [&](const ProgramPlace& other) {
      std::error_code ec;
      const std::string o = folder_text(other.path.lexically_normal().string());
      return &other != &place && under(place.path.lexically_normal().string(), o) &&
             sfs::is_directory(other.path, ec);
    });
  };
  for (const auto& place : places) {
    std::error_code ec;
    if (place.folder && !sfs::exists(place.path, ec) && !covered(place)) {
      (void)fs::create_private_folders(place.path);
    }
    const std::string given = folder_text(place.path.lexically_normal().string());
    const auto real = resolved(place.path);
    if (place.kind == PlaceKind::Hidden) {
      out.named.push_back(given);
      if (!real) continue;
      if (*real != given) out.named.push_back(*real);
      struct stat st {};
      if (::stat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.hidden.push_back(*real);
    } else if (real) {
      out.read_only.push_back(*real);
    }
  }
  std::sort(out.hidden.begin(), out.hidden.end());
  std::vector<std::string> outermost;
  for (const auto& h : out.hidden) {
    if (std::none_of(outermost.begin(), outermost.end(),
                     [&](const std::string& o) { return under(h, o); })) {
      outermost.push_back(h);
    }
  }
  out.hidden = std::move(outermost);
  std::erase_if(out.read_only, [&](const std::string& r) {
    return std::any_of(out.hidden.begin(), out.hidden.end(),
                       [&](const std::string& h) { return under(r, h); });
  });
  std::sort(out.read_only.begin(), out.read_only.end());
  out.read_only.erase(std::unique(out.read_only.begin(), out.read_only.end()),
                      out.read_only.end());
  std::sort(out.named.begin(), out.named.end());
  out.named.erase(std::unique(out.named.begin(), out.named.end()), out.named.end());
  return out;
}

// The display's authority files (the variable's, the home's default) that
// exist, resolved: each reads empty inside.
std::vector<std::string> authority_files(const std::string& home) {
  std::vector<std::string> out;
  std::vector<sfs::path> wanted;
  if (const char* named = std::getenv(kAuthorityVariable); named != nullptr && *named != '\0') {
    wanted.emplace_back(named);
  }
  if (!home.empty()) wanted.push_back(sfs::path(home) / kDefaultAuthorityFile);
  for (const auto& w : wanted) {
    std::error_code ec;
    if (!sfs::is_regular_file(w, ec)) continue;
    if (auto real = resolved(w); real && std::find(out.begin(), out.end(), *real) == out.end()) {
      out.push_back(*real);
    }
  }
  return out;
}

// A descriptor holding the note a hidden folder shows inside, for bwrap's
// --file (which reads it to its end).
std::expected<Fd, std::string> note_descriptor() {
  Fd fd(::memfd_create("hidden-folder-note", 0));
  if (fd.fd < 0 || !fs::write_all(fd.fd, kHiddenFolderNoteText) ||
      ::lseek(fd.fd, 0, SEEK_SET) != 0) {
    return std::unexpected(fs::errno_text(errno));
  }
  return fd;
}

}  // namespace

// One holder: its process, the first process of its pid namespace (a
// pidfd) and the descriptors of its namespaces.
struct Holder {
  std::unique_ptr<Process> process;
  long long init_pid = 0;
  Fd init;
  Fd user_ns;
  Fd mount_ns;
  Fd pid_ns;
};

namespace {

constexpr unsigned long kExitingFlag = 0x4;  // PF_EXITING in /proc/<pid>/stat's flags

// Whether the holder has ended or is ending. Its pid namespace takes no new
// process once the first one in it has begun to exit (a fork there fails
// with ENOMEM), which can come before the bwrap outside is seen to end.
bool holder_ended(Holder& h) {
  if (h.process->try_wait()) return true;
  if (h.init.fd < 0) return false;
  // The flags first: read before the pidfd says the process still runs,
  // they were that process's (its pid not yet free for another).
  unsigned long flags = 0;
  if (auto stat = fs::read_file(fmt::format("/proc/{}/stat", h.init_pid))) {
    const auto close = stat->rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat->substr(close + 1));
      std::string skip;
      for (int i = 0; i < 6 && fields >> skip; ++i) {
      }
      fields >> flags;
    }
  }
  pollfd p{h.init.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) return true;
  return (flags & kExitingFlag) != 0;
}

ChildConfinement confinement_in(const Holder& h, const std::string& filter) {
  return ChildConfinement{.user_ns = h.user_ns.fd,
                          .mount_ns = h.mount_ns.fd,
                          .pid_ns = h.pid_ns.fd,
                          .seccomp_filter = filter};
}

// Starts the holder and tries one call in it; the error says why the sandbox
// cannot be had.
std::expected<std::shared_ptr<Holder>, std::string> start_holder(
    const PinnedFile& bwrap, const SandboxMounts& mounts, const std::vector<std::string>& auth,
    const std::string& filter, Millis start_limit) {
  if (!unchanged(bwrap)) return std::unexpected(fmt::format(kBwrapChanged, bwrap.path));
  const auto deadline = deadline_in(start_limit);

  // The bind of / first: a /proc mounted before it would be covered by the
  // program's. The read-only places before the hidden ones, which may hold
  // them. No capabilities: a command holding them could unmount what
  // covers the program's folders.
  std::vector<std::string> argv = {bwrap.path, "--unshare-user", "--unshare-pid", "--dev-bind",
                                   "/",        "/",              "--proc",        "/proc"};
  for (const auto& r : mounts.read_only) argv.insert(argv.end(), {"--ro-bind-try", r, r});
  for (const auto& a : auth) argv.insert(argv.end(), {"--ro-bind-try", "/dev/null", a});
  std::vector<Fd> notes;
  std::vector<int> keep;
  for (const auto& h : mounts.hidden) {
    auto note = note_descriptor();
    if (!note) return std::unexpected(fmt::format(kBwrapNoNamespaces, bwrap.path, note.error()));
    keep.push_back(note->fd);
    argv.insert(argv.end(), {"--tmpfs", h, "--perms", "0444", "--file", std::to_string(note->fd),
                             h + "/" + std::string(kHiddenFolderNoteFile), "--remount-ro", h});
    notes.push_back(std::move(*note));
  }
  argv.insert(argv.end(), {"--cap-drop", "ALL", "--die-with-parent", "--info-fd", "1", "--",
                           kSandboxShell, "-c", kHolderCommand});
  ProcessOptions o;
  o.argv = std::move(argv);
  o.cwd = "/";
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  o.keep_fds = keep;
  auto spawned = Process::spawn(o);
  notes.clear();
  if (!spawned) return std::unexpected(spawned.error());
  auto holder = std::make_shared<Holder>();
  holder->process = std::move(*spawned);
  Process& p = *holder->process;

  // The report, {"child-pid": N, ...} (N being the pid namespace's first
  // process as the program sees it), and the holder's word that its mounts
  // are in place: a command joining before then would see them half made.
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
  std::string said;
  bool ready = false;
  while (child && !ready && said.size() < kHolderReportLimit) {
    if (p.read_stderr(said, kHolderReportLimit, deadline, CancelToken::none()) != ReadStatus::Data) {
      break;
    }
    ready = said.find(kHolderReady) != std::string::npos;
  }
  if (!ready) {
    if (p.try_wait() || p.wait(deadline, CancelToken::none())) {
      return std::unexpected(fmt::format(kBwrapNoNamespaces, bwrap.path,
                                         bwrap_reason(said + bwrap_complaint(p, deadline))));
    }
    return std::unexpected(fmt::format(kBwrapNoReport, bwrap.path, start_limit.count()));
  }
  holder->init_pid = *child;
  holder->init.reset(static_cast<int>(::syscall(SYS_pidfd_open, *child, 0)));
  if (holder->init.fd >= 0) ::fcntl(holder->init.fd, F_SETFD, FD_CLOEXEC);
  for (auto [ns, fd] : {std::pair{"user", &holder->user_ns}, std::pair{"mnt", &holder->mount_ns},
                        std::pair{"pid", &holder->pid_ns}}) {
    const std::string path = fmt::format("/proc/{}/ns/{}", *child, ns);
    fd->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->fd < 0) {
      return std::unexpected(fmt::format(kBwrapNoNamespaces, bwrap.path,
                                         fmt::format("{}: {}", path, fs::errno_text(errno))));
    }
  }
  // Opened while the holder still ran: the pid was its own.
  if (p.try_wait()) {
    return std::unexpected(
        fmt::format(kBwrapNoNamespaces, bwrap.path, bwrap_complaint(p, deadline)));
  }

  ProcessOptions trial;
  trial.argv = {kSandboxShell, "-c", kSandboxTrial};
  trial.cwd = "/";
  trial.out = Stdio::Null;
  trial.err = Stdio::Pipe;
  trial.group_keeper = true;
  trial.confinement = confinement_in(*holder, filter);
  auto tried = Process::spawn(trial);
  if (!tried) return std::unexpected(fmt::format(kBwrapNoJoin, tried.error()));
  const std::string trial_said = bwrap_complaint(**tried, deadline);
  const auto code = (*tried)->wait(deadline, CancelToken::none());
  if (code != 0) {
    return std::unexpected(fmt::format(
        kBwrapNoJoin,
        trial_said.empty() ? fmt::format("exit status {}", code.value_or(-1)) : trial_said));
  }
  return holder;
}

}  // namespace

struct ShellSandbox::Impl {
  explicit Impl(ShellSandboxSettings s)
      : settings(std::move(s)), bwrap(find_bwrap(settings)), home(run_later_home()) {}

  enum class State { Unknown, Confined, Unconfined };

  // Decides the state at the first call; the caller holds m.
  void decide_locked() {
    if (state != State::Unknown) return;
    mounts = sandbox_mounts(settings.places ? *settings.places : program_places());
    auth = authority_files(home);
    auto started = [&]() -> std::expected<std::shared_ptr<Holder>, std::string> {
      if (!filter) return std::unexpected(fmt::format(kNoFilter, filter.error()));
      if (!bwrap) return std::unexpected(bwrap.error());
      return start_holder(*bwrap, mounts, auth, *filter, settings.start_limit);
    }();
    if (started) {
      holder = std::move(*started);
      state = State::Confined;
      auto list = [](const std::vector<std::string>& v) {
        return v.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(v, ", "));
      };
      log::info(log::kTools, kLogConfined, bwrap->path, list(mounts.hidden),
                list(mounts.read_only));
    } else {
      state = State::Unconfined;
      reason = started.error();
      log::info(log::kTools, kLogUnconfined, reason);
    }
  }

  const ShellSandboxSettings settings;
  const std::expected<PinnedFile, std::string> bwrap;  // found once, when made
  const std::expected<std::string, std::string>& filter = command_filter();
  const std::string home;
  std::mutex m;  // held across the holder's start (see the header)
  State state = State::Unknown;
  std::string reason;  // why unconfined
  bool notice_taken = false;
  SandboxMounts mounts;
  std::vector<std::string> auth;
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
  return UnconfinedShell{.home = impl_->home, .program_folders = impl_->mounts.named};
}

UnconfinedShell ShellSandbox::hidden_folders() {
  std::lock_guard l(impl_->m);
  impl_->decide_locked();
  return UnconfinedShell{.home = impl_->home, .program_folders = impl_->mounts.named};
}

std::optional<std::string> ShellSandbox::take_notice() {
  std::lock_guard l(impl_->m);
  impl_->decide_locked();
  if (impl_->state != Impl::State::Unconfined || impl_->notice_taken) return std::nullopt;
  impl_->notice_taken = true;
  return fmt::format(kUnconfinedShellNotice, impl_->reason);
}

std::expected<ShellLaunch, std::string> ShellSandbox::launch(std::vector<std::string> command) {
  std::lock_guard l(impl_->m);
  impl_->decide_locked();
  ShellLaunch out;
  out.argv = std::move(command);
  for (auto v : kSessionServiceVariables) out.env_remove.emplace_back(v);
  if (impl_->state == Impl::State::Unconfined) {
    if (impl_->filter) out.confinement = ChildConfinement{.seccomp_filter = *impl_->filter};
    return out;
  }
  if (holder_ended(*impl_->holder)) {
    auto started = start_holder(*impl_->bwrap, impl_->mounts, impl_->auth, *impl_->filter,
                                impl_->settings.start_limit);
    if (!started) return std::unexpected(fmt::format(kHolderGone, started.error()));
    impl_->holder = std::move(*started);
    log::warn(log::kTools, kLogRestarted, impl_->bwrap->path);
  }
  out.confinement = confinement_in(*impl_->holder, *impl_->filter);
  out.hold = impl_->holder;
  return out;
}

bool ShellSandbox::ended(const ShellLaunch& launch) {
  if (!launch.hold) return false;
  std::lock_guard l(impl_->m);
  return holder_ended(*std::const_pointer_cast<Holder>(std::static_pointer_cast<const Holder>(launch.hold)));
}

namespace {

struct ProgramSandbox {
  std::mutex m;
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
  if (!p.sandbox) p.sandbox = std::make_shared<ShellSandbox>();
  return p.sandbox;
}

void configure_program_shell_sandbox(ShellSandboxSettings settings) {
  ProgramSandbox& p = program_sandbox();
  std::lock_guard l(p.m);
  if (!p.sandbox) p.sandbox = std::make_shared<ShellSandbox>(std::move(settings));
}

}  // namespace fw
