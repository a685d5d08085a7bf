#include "app/core/program_files.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/private_files.h"
#include "platform/user_dirs.h"

namespace tessarin::app {
namespace fs = std::filesystem;

std::string unix_time_text(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("unix-{}s", secs < 0 ? 0 : secs);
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

ProgramFiles::ProgramFiles(std::optional<fs::path> data_dir, fs::path temp_dir)
    : data_(std::move(data_dir)), temp_(std::move(temp_dir)) {}

ProgramFiles ProgramFiles::from_system() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return ProgramFiles(platform::user_data_dir(), std::move(temp));
}

fs::path ProgramFiles::app_data_dir() const {
  if (!data_) return temp_;
  const fs::path dir = *data_ / kProgramFolder;
  std::error_code ec;
  fs::create_directories(*data_, ec);
  if (!platform::ensure_private_dir(dir)) return temp_;
  return dir;
}

std::optional<fs::path> ProgramFiles::last_user_file_path() const {
  if (!data_) return std::nullopt;
  return *data_ / kProgramFolder / kLastUserFile;
}

void ProgramFiles::write_startup_log(std::string_view message) const {
  const auto line = fmt::format("[{} pid={}] {}\n", unix_time_text(std::chrono::system_clock::now()), ::getpid(),
                                message);
  const auto mode = message == "enter main" ? std::ios::trunc : std::ios::app;
  std::ofstream out(app_data_dir() / kStartupLog, std::ios::binary | std::ios::out | mode);
  out << line;
}

void ProgramFiles::append_app_log(std::string_view file, std::string_view text) const {
  std::ofstream out(app_data_dir() / file, std::ios::binary | std::ios::app);
  out << text << "\n";
}

void ProgramFiles::append_error_record(std::string_view text) const {
  std::ofstream out(app_data_dir() / kCrashLog, std::ios::binary | std::ios::app);
  out << error_record(unix_time_text(std::chrono::system_clock::now()), text);
}

std::optional<std::string> ProgramFiles::read_last_user() const {
  auto path = last_user_file_path();
  if (!path) return std::nullopt;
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
