#include "app/core/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include <fmt/format.h>

#include "app/core/frame_names.h"

namespace tessarin::app {
namespace {

std::shared_ptr<const ProgramFiles> g_files;
FatalErrorSink g_show;
// The crash log's path, made ready before any signal: the handler may not allocate.
std::array<char, 4096> g_crash_path{};
// The user whose folder the crash log is in, when we run as root for them.
std::optional<uid_t> g_crash_user;

void on_terminate() {
  static bool entered = false;
  if (!entered && g_files) {
    entered = true;
    report_panic(*g_files, panic_message(std::current_exception()), "?", g_show);
  }
  std::abort();
}

void write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void on_fatal_signal(int sig) {
  // With the user's rights in the user's folder (a bare system call).
  if (g_crash_user) ::setfsuid(*g_crash_user);
  const int fd = ::open(g_crash_path.data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    char line[64];
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGILL ? "SIGILL" : "SIGFPE";
    const int n = std::snprintf(line, sizeof line, "\n=== PANIC (signal) ===\n%s\n@ ?\n", name);
    if (n > 0) write_all(fd, line, static_cast<size_t>(n));
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    for (int i = 0; i < count; ++i) {
      // Names without demangling: that would allocate.
      uintptr_t offset = 0;
      const auto function = FrameNames::name_of(static_cast<const char*>(frames[i]) - 1, &offset);
      if (function.empty()) {
        ::backtrace_symbols_fd(&frames[i], 1, fd);
        continue;
      }
      write_all(fd, function.data(), function.size());
      char tail[48];
      const int t = std::snprintf(tail, sizeof tail, " +%#lx [%p]\n", static_cast<unsigned long>(offset + 1), frames[i]);
      if (t > 0) write_all(fd, tail, static_cast<size_t>(t));
    }
    write_all(fd, "\n", 1);
    ::close(fd);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string panic_message(std::exception_ptr e) {
  if (!e) return "unknown panic";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown panic";
  } catch (...) {
  }
  return "unknown panic";
}

std::vector<std::string> capture_stack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::vector<std::string> out;
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) out.push_back(frame_text(frames[i], names[i]));
    std::free(names);
  }
  return out;
}

void report_panic(const ProgramFiles& files, std::string_view message, std::string_view location,
                  const FatalErrorSink& show) {
  files.append_crash_record(
      panic_record(unix_time_text(std::chrono::system_clock::now()), message, location, capture_stack()));
  if (show) show(files.fatal_error_text(fmt::format("程序崩溃 (Panic): {}\n位置: {}", message, location)));
}

void install_crash_handler(std::shared_ptr<const ProgramFiles> files, FatalErrorSink show) {
  const auto path = (files->app_data_dir() / kCrashLog).string();
  if (path.size() < g_crash_path.size()) std::memcpy(g_crash_path.data(), path.c_str(), path.size() + 1);
  g_crash_user = files->user();
  g_files = std::move(files);
  g_show = std::move(show);
  // Ready before any crash: the table is mapped, and the unwinder (which
  // loads a library on its first use) has run once.
  FrameNames::load();
  void* warm[1];
  (void)::backtrace(warm, 1);
  std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::signal(sig, on_fatal_signal);
}

}  // namespace tessarin::app
