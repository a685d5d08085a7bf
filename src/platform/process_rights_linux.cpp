// Rights from the process's effective user and capabilities; elevation
// through pkexec, started with an argument vector (no shell, no env(1)).
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "platform/process_rights.h"

extern char** environ;

namespace tessarin::platform {
namespace {

constexpr std::string_view kFromArg = "--elevated-from=";
constexpr std::string_view kEnvArg = "--env=";

std::optional<long> parse_number(std::string_view text) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

bool has_admin_rights() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &hdr, data.data()) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !p.is_absolute()) return std::nullopt;
  return p;
}

Elevation elevation_of_exit(int wait_status) {
  if (!WIFEXITED(wait_status)) return Elevation::Ended;
  switch (WEXITSTATUS(wait_status)) {
    case 126: return Elevation::Dismissed;
    case 127: return Elevation::NotAuthorized;
    default: return Elevation::Ended;
  }
}

const std::vector<std::string>& elevated_env_names() {
  // The display, the user's data and runtime folders, and our own settings.
  static const std::vector<std::string> names = {
      "DISPLAY",      "XAUTHORITY",         "WAYLAND_DISPLAY",        "XDG_RUNTIME_DIR",     "XDG_DATA_HOME",
      "TESSARIN_LOG", "TESSARIN_LOG_STYLE", "TESSARIN_RELAY_ADDRESS", "TESSARIN_RELAY_HOST"};
  return names;
}

std::vector<std::string> elevation_argv(const std::string& helper, const std::filesystem::path& program,
                                        pid_t parent, const std::vector<std::pair<std::string, std::string>>& env,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv = {helper, program.string(), std::string(kFromArg) + std::to_string(parent)};
  for (const auto& [name, value] : env) argv.push_back(std::string(kEnvArg) + name + "=" + value);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

namespace {

// Fixed places only: a PATH entry of the unprivileged user must not pick
// the helper that is handed our program.
const char* elevation_helper() {
  for (const char* p : {"/usr/bin/pkexec", "/bin/pkexec"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// Until the copy says it took over (SIGUSR1 from the helper's process) or
// the helper ends; both signals are blocked and waited for.
Elevation wait_for_helper(pid_t pid, const sigset_t& wait_for) {
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&wait_for, &info) < 0) {
      if (errno == EINTR) continue;
      return Elevation::Unavailable;
    }
    if (info.si_signo == SIGUSR1 && info.si_pid == pid) return Elevation::HandedOver;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return elevation_of_exit(status);
    if (r < 0 && errno != EINTR) return Elevation::Unavailable;
  }
}

// A SIGUSR1 from elsewhere that is still pending would end us once
// unblocked: take it first.
void drop_pending_usr1() {
  const timespec zero{0, 0};
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  while (::sigtimedwait(&usr1, nullptr, &zero) > 0) {
  }
}

}  // namespace

Elevation run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  const char* helper = elevation_helper();
  if (!helper || !program.is_absolute()) return Elevation::Unavailable;
  auto argv = elevation_argv(helper, program, ::getpid(), env, args);
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  // The copy's "taken over" and the helper's end are both waited for as
  // signals; the copy itself starts with nothing blocked.
  sigset_t wait_for, old, none;
  sigemptyset(&wait_for);
  sigaddset(&wait_for, SIGUSR1);
  sigaddset(&wait_for, SIGCHLD);
  sigemptyset(&none);
  if (::pthread_sigmask(SIG_BLOCK, &wait_for, &old) != 0) return Elevation::Unavailable;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, helper, nullptr, &attr, raw.data(), environ);
  posix_spawnattr_destroy(&attr);
  const Elevation out = spawned == 0 ? wait_for_helper(pid, wait_for) : Elevation::Unavailable;
  drop_pending_usr1();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return out;
}

TakeOver parse_takeover(const std::vector<std::string>& args) {
  TakeOver out;
  const auto& allowed = elevated_env_names();
  for (const auto& a : args) {
    const std::string_view v(a);
    if (v.starts_with(kFromArg)) {
      if (auto n = parse_number(v.substr(kFromArg.size())); n && *n > 1) out.from = static_cast<pid_t>(*n);
      continue;
    }
    if (v.starts_with(kEnvArg)) {
      const auto kv = v.substr(kEnvArg.size());
      const auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name(kv.substr(0, eq));
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) continue;
      out.env.emplace_back(name, std::string(kv.substr(eq + 1)));
      continue;
    }
    out.rest.push_back(a);
  }
  return out;
}

void announce_takeover(pid_t from) {
  // Only the process that started us (pkexec keeps its pid): a stale
  // number must not signal some other process.
  if (from > 1 && ::getppid() == from) ::kill(from, SIGUSR1);
}

std::optional<uid_t> invoking_user() {
  if (::geteuid() != 0) return std::nullopt;
  const char* text = std::getenv("PKEXEC_UID");
  if (!text) return std::nullopt;
  auto n = parse_number(text);
  if (!n || *n <= 0) return std::nullopt;
  return static_cast<uid_t>(*n);
}

}  // namespace tessarin::platform
