// A child process that a test starts and that never outlives it: spawned
// from an argument list (optionally inside a network namespace) or forked to
// run a function, its standard streams on files or pipes, waited for with a
// bound, and killed and reaped when the handle goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tessarin::test {

// Output of a shell command (stdout, and stderr when `with_stderr`), and its
// exit status (-1 when it did not exit normally).
struct Output {
  int status = -1;
  std::string out;
};

inline Output capture(const std::string& cmd, bool with_stderr = false) {
  Output o;
  FILE* p = ::popen((cmd + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return o;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) o.out.append(buf, n);
  const int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// Where one standard stream of the child goes.
struct Stream {
  enum Kind { Inherit, File, AppendFile, Pipe };
  Kind kind = File;
  std::string path = "/dev/null";

  static Stream null() { return {}; }
  static Stream inherit() { return {Inherit, {}}; }
  static Stream file(std::string p) { return {File, std::move(p)}; }
  static Stream append(std::string p) { return {AppendFile, std::move(p)}; }
  static Stream pipe() { return {Pipe, {}}; }
};

struct SpawnOptions {
  std::vector<std::string> argv = {};  // argv[0] is looked up on PATH
  std::string netns = {};              // run through "ip netns exec NETNS" when set
  Stream in = Stream::inherit(), out = Stream::null(), err = Stream::null();
  // A further pipe whose write end the child holds as this descriptor (a
  // program that reports on a descriptor it is told, like Xvfb -displayfd).
  std::optional<int> report_fd = std::nullopt;
  std::optional<std::vector<std::string>> env = std::nullopt;  // replaces the environment
  int stop_signal = SIGKILL;                    // what the destructor sends
};

class Process {
 public:
  // Exit status of a process that had to be killed after its bound.
  static constexpr int kNoExit = -1;

  Process() = default;
  explicit Process(SpawnOptions o) : stop_signal_(o.stop_signal) { spawn(std::move(o)); }

  // Forks a child that runs `fn(fd)`, where fd is the write end of a pipe the
  // parent reads as out(); the child exits with fn's result.
  static Process fork(const std::function<int(int)>& fn) {
    Process p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return p;
    p.pid_ = ::fork();
    if (p.pid_ == 0) {
      ::close(fds[0]);
      ::_exit(fn(fds[1]));
    }
    ::close(fds[1]);
    if (p.pid_ < 0) {
      ::close(fds[0]);
      return p;
    }
    p.out_ = fds[0];
    return p;
  }

  ~Process() { reset(); }
  Process(Process&& o) noexcept { *this = std::move(o); }
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      reset();
      pid_ = std::exchange(o.pid_, -1);
      in_ = std::exchange(o.in_, -1);
      out_ = std::exchange(o.out_, -1);
      report_ = std::exchange(o.report_, -1);
      status_ = std::exchange(o.status_, std::nullopt);
      buffer_ = std::move(o.buffer_);
      stop_signal_ = o.stop_signal_;
    }
    return *this;
  }

  bool spawned() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Pipe ends of the streams asked for as Stream::pipe() (and report_fd); -1
  // otherwise.
  int in() const { return in_; }
  int out() const { return out_; }
  int report() const { return report_; }

  bool write(std::string_view s) const {
    return in_ >= 0 && ::write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  void close_in() { close_fd(in_); }

  // Waits as long as the stream stays open: for a child that bounds its own run.
  static constexpr std::chrono::milliseconds kNoBound{-1};

  // The next line of `fd` (out() by default) without its newline, within
  // `bound`; none on time-out or end of stream. One stream is read by lines
  // at a time (they share a buffer).
  std::optional<std::string> read_line(std::chrono::milliseconds bound, int fd = -1) {
    if (fd < 0) fd = out_;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, bound < std::chrono::milliseconds(0) ? -1 : static_cast<int>(bound.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        // A last line without its newline still counts.
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, {});
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Everything out() carries until the child closes it.
  std::string read_all() {
    std::string s = std::exchange(buffer_, {});
    char buf[4096];
    for (ssize_t n; out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
  }

  void signal(int sig) const {
    if (running()) ::kill(pid_, sig);
  }
  bool running() const { return pid_ > 0 && !status_; }

  // Whether it has ended (reaps it if so).
  bool has_exited() {
    if (pid_ <= 0 || status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_.has_value();
  }
  // Waits for it to end: its exit code, or 128 + the signal that ended it.
  // One that has not ended after `bound` is killed and reported as kNoExit,
  // so a hang fails its test instead of stalling it.
  int wait(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    if (pid_ <= 0) return kNoExit;
    if (bound < std::chrono::milliseconds(0) && !status_) {
      int st = 0;
      status_ = ::waitpid(pid_, &st, 0) != pid_ ? kNoExit : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!has_exited()) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        status_ = kNoExit;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return *status_;
  }
  int terminate(int sig = SIGTERM, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    signal(sig);
    return wait(bound);
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void reset() {
    if (running()) {
      ::kill(pid_, stop_signal_);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    status_.reset();
    close_fd(in_);
    close_fd(out_);
    close_fd(report_);
  }

  void spawn(SpawnOptions o) {
    std::vector<std::string> args;
    if (!o.netns.empty()) args = {"ip", "netns", "exec", o.netns};
    args.insert(args.end(), o.argv.begin(), o.argv.end());
    if (args.empty()) return;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (o.env) {
      for (auto& e : *o.env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::vector<int> child_ends;
    // Opens a pipe; the child's end goes to `target`, ours to `mine`.
    auto add_pipe = [&](int target, int& mine) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      const bool to_child = target == 0;
      mine = fds[to_child ? 1 : 0];
      child_ends.push_back(fds[to_child ? 0 : 1]);
      posix_spawn_file_actions_adddup2(&fa, child_ends.back(), target);
      return true;
    };
    bool ok = true;
    const std::pair<const Stream*, int> streams[] = {{&o.in, 0}, {&o.out, 1}, {&o.err, 2}};
    for (const auto& [s, target] : streams) {
      switch (s->kind) {
        case Stream::Inherit:
          break;
        case Stream::File:
        case Stream::AppendFile: {
          const int flags = target == 0 ? O_RDONLY
                                        : O_WRONLY | O_CREAT | (s->kind == Stream::File ? O_TRUNC : O_APPEND);
          posix_spawn_file_actions_addopen(&fa, target, s->path.c_str(), flags, 0600);
          break;
        }
        case Stream::Pipe:
          ok = ok && add_pipe(target, target == 0 ? in_ : out_);
          break;
      }
    }
    if (o.report_fd) ok = ok && add_pipe(*o.report_fd, report_);
    if (ok && posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), o.env ? envp.data() : environ) != 0) pid_ = -1;
    if (!ok) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : child_ends) ::close(fd);
    if (pid_ <= 0) {
      close_fd(in_);
      close_fd(out_);
      close_fd(report_);
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, report_ = -1;
  std::optional<int> status_;
  std::string buffer_;
  int stop_signal_ = SIGKILL;
};

// The environment of this process with the variables named by the prefixes
// in `drop` ("DISPLAY=") left out and `add` appended.
inline std::vector<std::string> environment_with(const std::vector<std::string_view>& drop,
                                                 const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    bool keep = true;
    for (auto d : drop) keep = keep && !v.starts_with(d);
    if (keep) env.emplace_back(v);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

}  // namespace tessarin::test
