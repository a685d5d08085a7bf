// The desktop program's own small files: the program folder ("Quorvane" in
// the user's data directory, else the private runtime folder), the start-up
// log (one line per start-up step and per failure the window shows, in local
// time; every run appends, and a log past kStartupLogCap moves to
// "startup.log.1" when a run begins), the crash
// log, the last account (the account only, never the password; mode 0600),
// and in the private runtime folder (the user's XDG_RUNTIME_DIR, else a fresh
// 0700 folder in the temporary directory) the stored libraries and the node
// folder. Nothing goes to a fixed name in the shared temporary directory.
//
// Run as root for a user (the elevated copy), every file of the user's data
// directory is read and written with that user's rights.
//
// Every write failure is ignored: these files must never stop the program.
// Thread-safety: every member may be called from any thread; appends from
// several threads are not serialised (each opens, writes and closes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessarin::app {

inline constexpr std::string_view kProgramFolder = "Quorvane";
inline constexpr std::string_view kStartupLog = "startup.log";
inline constexpr std::string_view kCrashLog = "crash.log";
inline constexpr std::string_view kLastUserFile = "b_last_user.txt";
inline constexpr std::string_view kLibraryFolder = "quorvane-b-dlls";
inline constexpr std::string_view kNodeFolder = "quorvane-b-tessarin";
inline constexpr std::string_view kRuntimeFolder = "quorvane-b";

inline constexpr uintmax_t kStartupLogCap = 512 * 1024;

// "unix-" + whole seconds since 1970 + "s"; 0 before 1970.
std::string unix_time_text(std::chrono::system_clock::time_point now);
// "YYYY-MM-DD HH:MM:SS +hhmm" in the local time zone.
std::string local_time_text(std::chrono::system_clock::time_point now);

// The crash log's two record forms, each with its leading and trailing empty line.
std::string panic_record(std::string_view time_text, std::string_view message, std::string_view location,
                         const std::vector<std::string>& stack);
std::string error_record(std::string_view time_text, std::string_view text);

class ProgramFiles {
 public:
  // `data_dir`: the user's data directory, none when unknown; `runtime`:
  // the private runtime folder, or why there is none; `user`: whose rights
  // the data directory's files are used with (none: our own).
  ProgramFiles(std::optional<std::filesystem::path> data_dir, std::filesystem::path temp_dir,
               Result<std::filesystem::path> runtime = make_error("no runtime folder"),
               std::optional<uid_t> user = std::nullopt);
  static ProgramFiles from_system();

  // The program folder, created (0700) when needed; the private runtime
  // folder when there is no data directory or the folder cannot be made
  // (the temporary directory only when there is neither).
  std::filesystem::path app_data_dir() const;
  // None without a data directory; creates nothing.
  std::optional<std::filesystem::path> last_user_file_path() const;
  const std::filesystem::path& temp_dir() const { return temp_; }
  // Whose rights the data directory's files are used with; none: our own.
  std::optional<uid_t> user() const { return user_; }
  // In the private runtime folder; fails when there is none.
  Result<std::filesystem::path> library_dir() const;
  // Created (0700) when needed.
  Result<std::filesystem::path> node_dir() const;

  void write_startup_log(std::string_view message) const;
  void append_app_log(std::string_view file, std::string_view text) const;
  void append_error_record(std::string_view text) const;
  // A whole crash record as panic_record forms it.
  void append_crash_record(std::string_view record) const;

  // The saved account, trimmed; none when missing, unreadable or not UTF-8.
  std::optional<std::string> read_last_user() const;
  void save_last_user(std::string_view account) const;

  // The fatal-error box text: the message and where the logs really are.
  std::string fatal_error_text(std::string_view message) const;

 private:
  std::optional<std::filesystem::path> data_;
  std::filesystem::path temp_;
  Result<std::filesystem::path> runtime_;
  std::optional<uid_t> user_;
};

}  // namespace tessarin::app
