// nftables through the nft program: the script goes to a private temporary
// file that `nft -f` reads; arguments are passed as a vector, never through a
// shell.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "platform/firewall.h"

TESSARIN_LOGGER("tessarin::platform::firewall");

extern char** environ;

namespace tessarin::platform {
namespace {

Result<void> run_nft_script(const std::string& script) {
  char path[] = "/tmp/tessarin-nft-XXXXXX";
  const int fd = ::mkstemp(path);  // mode 0600
  if (fd < 0) return make_error(fmt::format("failed to create nft script file: {}", std::strerror(errno)));
  size_t off = 0;
  while (off < script.size()) {
    const ssize_t n = ::write(fd, script.data() + off, script.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path);
      return make_error(fmt::format("failed to write nft script file: {}", std::strerror(err)));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  char arg0[] = "nft";
  char arg1[] = "-f";
  char* argv[] = {arg0, arg1, path, nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "nft", nullptr, nullptr, argv, environ);
  if (rc != 0) {
    ::unlink(path);
    return make_error(fmt::format("failed to run nft: {}", std::strerror(rc)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return make_error(fmt::format("nft failed with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return {};
}

class NftFirewall final : public Firewall {
 public:
  Result<void> apply(const AdapterFirewallRules& rules) override {
    auto script = firewall_script(rules);
    if (!script) return std::unexpected(script.error());
    auto r = run_nft_script(*script);
    if (r) logger().info("firewall rules applied for interface {}", rules.interface_name);
    return r;
  }
  Result<void> remove(const std::string& interface_name) override {
    return run_nft_script(firewall_remove_script(interface_name));
  }
};

}  // namespace

std::unique_ptr<Firewall> make_firewall() { return std::make_unique<NftFirewall>(); }

}  // namespace tessarin::platform
