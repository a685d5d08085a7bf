#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/private_files.h"

namespace tessarin::platform {
namespace {

std::unexpected<Error> sys_error(std::string_view what, const std::filesystem::path& p, int err) {
  return make_error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

}  // namespace

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("cannot create", dir, errno);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return sys_error("cannot inspect", dir, errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return make_error("not a private folder: " + dir.string());
  // setfsuid with an invalid id changes nothing and returns the current one.
  const auto owner = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  if (st.st_uid != owner) return make_error("folder owned by another user: " + dir.string());
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return sys_error("cannot restrict", dir, errno);
  return {};
}

Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return sys_error("cannot create", tmpl, errno);  // mode 0700
  return std::filesystem::path(tmpl);
}

FilesAsUser::FilesAsUser(std::optional<uid_t> user) {
  if (!user) return;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(*user, &pw, buf, sizeof buf, &found) != 0 || !found) return;
  old_gid_ = static_cast<gid_t>(::setfsgid(found->pw_gid));
  old_uid_ = static_cast<uid_t>(::setfsuid(*user));
  switched_ = true;
}

FilesAsUser::~FilesAsUser() {
  if (!switched_) return;
  ::setfsuid(old_uid_);
  ::setfsgid(old_gid_);
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view content) {
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return sys_error("cannot create", tmp, errno);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return sys_error("cannot write", tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return sys_error("cannot replace", path, err);
  }
  return {};
}

Result<void> load_library(const std::filesystem::path& path) {
  if (!path.is_absolute()) return make_error("library path is not absolute: " + path.string());
  // Kept loaded for the process's life: the handle is never closed.
  if (::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const char* why = ::dlerror();
    return make_error(fmt::format("cannot load {}: {}", path.string(), why ? why : "unknown error"));
  }
  return {};
}

}  // namespace tessarin::platform
