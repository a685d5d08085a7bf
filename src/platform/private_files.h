// Files that only this user may see or change, in directories that others
// can write to (the temporary directory): a private folder is used only when
// it is a real directory owned by us with no access for anyone else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tessarin::platform {

// Creates `dir` with mode 0700 when missing (its parent must exist); fails
// when it is a symbolic link, not a directory, owned by someone else than
// the user this thread's files are made as, or open to others (our own is
// narrowed to 0700 first).
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Creates a new folder with mode 0700 and a name no one could have taken
// before: `prefix` and six random characters, in `parent`.
Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent, std::string_view prefix);

// While it lives, this thread reads, writes and creates files as `user`
// (its id and primary group), with that user's rights: a copy running as
// root for a user keeps to what the user may do in the user's own folders.
// Does nothing without a user.
class FilesAsUser {
 public:
  explicit FilesAsUser(std::optional<uid_t> user);
  ~FilesAsUser();
  FilesAsUser(const FilesAsUser&) = delete;
  FilesAsUser& operator=(const FilesAsUser&) = delete;

 private:
  bool switched_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
};

// Writes `content` to `path` with mode 0600 through a temporary file renamed
// into place.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view content);

// Loads a shared library by its full path for the rest of the process's life.
Result<void> load_library(const std::filesystem::path& path);

}  // namespace tessarin::platform
