// The desktop program's own small files: the program folder ("Quorvane" in
// the user's data directory, else the temporary directory), the start-up log
// (one line per start-up step, re-created by "enter main"), the crash log,
// the last account (the account only, never the password; mode 0600) and the
// folder of the stored libraries.
//
// Every write failure is ignored: these files must never stop the program.
// Thread-safety: every member may be called from any thread; appends from
// several threads are not serialised (each opens, writes and closes).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::app {

inline constexpr std::string_view kProgramFolder = "Quorvane";
inline constexpr std::string_view kStartupLog = "startup.log";
inline constexpr std::string_view kCrashLog = "crash.log";
inline constexpr std::string_view kLastUserFile = "b_last_user.txt";
inline constexpr std::string_view kLibraryFolder = "quorvane-b-dlls";

// "unix-" + whole seconds since 1970 + "s"; 0 before 1970.
std::string unix_time_text(std::chrono::system_clock::time_point now);

// The crash log's two record forms, each with its leading and trailing empty line.
std::string panic_record(std::string_view time_text, std::string_view message, std::string_view location,
                         const std::vector<std::string>& stack);
std::string error_record(std::string_view time_text, std::string_view text);

class ProgramFiles {
 public:
  // `data_dir`: the user's data directory, none when unknown.
  ProgramFiles(std::optional<std::filesystem::path> data_dir, std::filesystem::path temp_dir);
  static ProgramFiles from_system();

  // The program folder, created (0700) when needed; the temporary directory
  // when there is no data directory or the folder cannot be made.
  std::filesystem::path app_data_dir() const;
  // None without a data directory; creates nothing.
  std::optional<std::filesystem::path> last_user_file_path() const;
  const std::filesystem::path& temp_dir() const { return temp_; }
  std::filesystem::path library_dir() const { return temp_ / kLibraryFolder; }

  void write_startup_log(std::string_view message) const;
  void append_app_log(std::string_view file, std::string_view text) const;
  void append_error_record(std::string_view text) const;

  // The saved account, trimmed; none when missing, unreadable or not UTF-8.
  std::optional<std::string> read_last_user() const;
  void save_last_user(std::string_view account) const;

  // The fatal-error box text: the message and where the logs really are.
  std::string fatal_error_text(std::string_view message) const;

 private:
  std::optional<std::filesystem::path> data_;
  std::filesystem::path temp_;
};

}  // namespace tessarin::app
