#include "app/core/program_files.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/private_files.h"
#include "platform/process_rights.h"
#include "platform/user_dirs.h"

namespace tessarin::app {
namespace fs = std::filesystem;

std::string unix_time_text(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("unix-{}s", secs < 0 ? 0 : secs);
}

std::string local_time_text(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  char text[64];
  if (!::localtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &tm) == 0) {
    return unix_time_text(now);
  }
  return text;
}

std::string panic_record(std::string_view time_text, std::string_view message, std::string_view location,
                         const std::vector<std::string>& stack) {
  std::string out = fmt::format("\n=== {} PANIC ===\n{}\n@ {}\n", time_text, message, location);
  for (const auto& line : stack) out += line + "\n";
  out += "\n";
  return out;
}

std::string error_record(std::string_view time_text, std::string_view text) {
  return fmt::format("\n=== {} ERROR ===\n{}\n\n", time_text, text);
}

ProgramFiles::ProgramFiles(std::optional<fs::path> data_dir, fs::path temp_dir, Result<fs::path> runtime,
                           std::optional<uid_t> user)
    : data_(std::move(data_dir)), temp_(std::move(temp_dir)), runtime_(std::move(runtime)), user_(user) {}

ProgramFiles ProgramFiles::from_system() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // The user's own runtime folder, else one that no one else can have made.
  Result<fs::path> runtime = make_error("no runtime folder");
  if (auto xdg = platform::user_runtime_dir()) {
    const fs::path dir = *xdg / kRuntimeFolder;
    if (auto r = platform::ensure_private_dir(dir); r) {
      runtime = dir;
    } else {
      runtime = std::unexpected(r.error());
    }
  }
  if (!runtime) runtime = platform::make_private_temp_dir(temp, std::string(kRuntimeFolder) + "-");
  return ProgramFiles(platform::user_data_dir(), std::move(temp), std::move(runtime), platform::invoking_user());
}

fs::path ProgramFiles::app_data_dir() const {
  const fs::path fallback = runtime_ ? *runtime_ : temp_;
  if (!data_) return fallback;
  const platform::FilesAsUser as_user(user_);
  const fs::path dir = *data_ / kProgramFolder;
  std::error_code ec;
  fs::create_directories(*data_, ec);
  if (!platform::ensure_private_dir(dir)) return fallback;
  return dir;
}

Result<fs::path> ProgramFiles::library_dir() const {
  if (!runtime_) return std::unexpected(runtime_.error());
  return *runtime_ / kLibraryFolder;
}

Result<fs::path> ProgramFiles::node_dir() const {
  if (!runtime_) return std::unexpected(runtime_.error());
  const fs::path dir = *runtime_ / kNodeFolder;
  if (auto r = platform::ensure_private_dir(dir); !r) return std::unexpected(r.error());
  return dir;
}

std::optional<fs::path> ProgramFiles::last_user_file_path() const {
  if (!data_) return std::nullopt;
  return *data_ / kProgramFolder / kLastUserFile;
}

void ProgramFiles::write_startup_log(std::string_view message) const {
  const auto line = fmt::format("[{} pid={}] {}\n", local_time_text(std::chrono::system_clock::now()), ::getpid(),
                                message);
  const platform::FilesAsUser as_user(user_);
  const fs::path path = app_data_dir() / kStartupLog;
  // Every run appends (a second window must not wipe the first one's
  // lines); the earlier runs' lines are kept within the cap.
  std::error_code ec;
  if (message == "enter main" && fs::file_size(path, ec) > kStartupLogCap && !ec) {
    fs::rename(path, fs::path(path) += ".1", ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line;
}

void ProgramFiles::append_app_log(std::string_view file, std::string_view text) const {
  const platform::FilesAsUser as_user(user_);
  std::ofstream out(app_data_dir() / file, std::ios::binary | std::ios::app);
  out << text << "\n";
}

void ProgramFiles::append_error_record(std::string_view text) const {
  const platform::FilesAsUser as_user(user_);
  std::ofstream out(app_data_dir() / kCrashLog, std::ios::binary | std::ios::app);
  out << error_record(unix_time_text(std::chrono::system_clock::now()), text);
}

void ProgramFiles::append_crash_record(std::string_view record) const {
  const platform::FilesAsUser as_user(user_);
  std::ofstream out(app_data_dir() / kCrashLog, std::ios::binary | std::ios::app);
  out << record;
}

std::optional<std::string> ProgramFiles::read_last_user() const {
  auto path = last_user_file_path();
  if (!path) return std::nullopt;
  const platform::FilesAsUser as_user(user_);
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!valid_utf8(text)) return std::nullopt;
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

void ProgramFiles::save_last_user(std::string_view account) const {
  auto path = last_user_file_path();
  if (!path || account.empty()) return;
  const platform::FilesAsUser as_user(user_);
  std::error_code ec;
  fs::create_directories(*data_, ec);
  if (!platform::ensure_private_dir(path->parent_path())) return;
  (void)platform::write_private_file(*path, account);
}

std::string ProgramFiles::fatal_error_text(std::string_view message) const {
  const fs::path dir = app_data_dir();
  return fmt::format("{}\n\n日志位置: {} / {}", message, (dir / kCrashLog).string(), kStartupLog);
}

}  // namespace tessarin::app
