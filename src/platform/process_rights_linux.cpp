// Rights from the process's effective user and capabilities; elevation
// through pkexec, started with an argument vector (no shell).
#include <linux/capability.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "platform/process_rights.h"

extern char** environ;

namespace tessarin::platform {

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

Elevation run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& keep_env) {
  // Fixed places only: a PATH entry of the unprivileged user must not pick
  // the helper that is handed our program.
  const char* helper = nullptr;
  for (const char* p : {"/usr/bin/pkexec", "/bin/pkexec"}) {
    if (::access(p, X_OK) == 0) {
      helper = p;
      break;
    }
  }
  if (!helper || !program.is_absolute()) return Elevation::unavailable;
  // pkexec clears the environment; env(1) puts back what the copy needs
  // (the display, the data directory).
  std::vector<std::string> argv = {helper, "/usr/bin/env"};
  for (const auto& name : keep_env) {
    if (const char* v = std::getenv(name.c_str())) argv.push_back(name + "=" + v);
  }
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, helper, nullptr, nullptr, raw.data(), environ) != 0) return Elevation::unavailable;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Elevation::unavailable;
  }
  // pkexec: 126 when the dialog was dismissed, 127 when not authorised.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) return Elevation::refused;
  return Elevation::ran;
}

}  // namespace tessarin::platform
