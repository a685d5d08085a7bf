// nftables through the nft program: listings come back as JSON on its
// standard output, changes go in as one JSON batch on its standard input,
// which nft applies atomically. Arguments are a fixed vector, never a shell.
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <memory>

#include "base/log.h"
#include "platform/firewall.h"

TESSARIN_LOGGER("tessarin::platform::firewall");

extern char** environ;

namespace tessarin::platform {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// The program from the system's own directories first, so a PATH entry
// cannot stand in for it; PATH only when none of them has it.
const char* nft_program() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "nft";
}

std::string read_all(int fd) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// Runs `nft -j <args>` with `input` on its standard input; its standard output.
Result<std::string> run_nft(std::vector<std::string> args, const std::string& input) {
  // nft reopens its input by path (/dev/stdin), so the batch goes in as an
  // anonymous file, not a pipe; written before nft starts, it never blocks.
  const int in = ::memfd_create("nft-batch", MFD_CLOEXEC);
  if (in < 0) return make_error(fmt::format("failed to run nft: {}", std::strerror(errno)));
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};
  for (size_t off = 0; off < input.size();) {
    const ssize_t n = ::write(in, input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return make_error(fmt::format("failed to write nft batch: {}", std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
  ::lseek(in, 0, SEEK_SET);
  Pipe out, err;
  if (!out.open() || !err.open()) return make_error(fmt::format("failed to run nft: {}", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, in, 0);
  ::posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  const char* program = nft_program();
  args.insert(args.begin(), {program, "-j"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program, &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return make_error(fmt::format("failed to run nft: {}", std::strerror(rc)));
  out.close_end(1);
  err.close_end(1);
  // nft says little on its error output: reading it after the listing
  // cannot leave nft blocked on a full pipe.
  std::string stdout_text = read_all(out.fd[0]);
  std::string stderr_text = read_all(err.fd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!stderr_text.empty() && (stderr_text.back() == '\n' || stderr_text.back() == '\r')) stderr_text.pop_back();
    return make_error(fmt::format("nft failed with status {}: {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                                  stderr_text));
  }
  return stdout_text;
}

// Whether nftables holds any table, asked of the kernel directly: starting
// nft takes tens of milliseconds on the node's way up, and a host without
// tables has no firewall to admit the adapter into. None when the kernel
// cannot be asked; nft decides then.
std::optional<bool> nftables_has_tables() {
  mnl_socket* s = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (s == nullptr) return std::nullopt;
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> sock(s, &mnl_socket_close);
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) return std::nullopt;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = 1;
  auto* gen = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  gen->nfgen_family = NFPROTO_UNSPEC;
  gen->version = NFNETLINK_V0;
  gen->res_id = 0;
  if (mnl_socket_sendto(s, nlh, nlh->nlmsg_len) < 0) return std::nullopt;
  const uint32_t port = mnl_socket_get_portid(s);
  bool any = false;
  auto cb = [](const nlmsghdr*, void* data) -> int {
    *static_cast<bool*>(data) = true;
    return MNL_CB_OK;
  };
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(s, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    const int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), 1, port, cb, &any);
    if (r < 0) return std::nullopt;
    if (r == MNL_CB_STOP) return any;
  }
}

Result<NftRuleSetView> list_ruleset(const std::string& interface_name) {
  auto listing = run_nft({"list", "ruleset"}, {});
  if (!listing) return std::unexpected(listing.error());
  return parse_nft_ruleset(*listing, interface_name);
}

class NftFirewall final : public Firewall {
 public:
  Result<size_t> admit(const std::string& interface_name, FirewallScope scope) override {
    if (nftables_has_tables() == false) return size_t{0};
    auto view = list_ruleset(interface_name);
    if (!view) return std::unexpected(view.error());
    const size_t chains = chains_in_scope(*view, scope).size();
    if (chains == 0 && view->own_rules.empty()) return size_t{0};
    auto batch = firewall_admit_batch(interface_name, *view, scope);
    if (!batch) return std::unexpected(batch.error());
    if (auto r = run_nft({"-f", "-"}, *batch); !r) return std::unexpected(r.error());
    if (chains > 0) {
      logger().info("admitted traffic on interface {} in {} host firewall chains", interface_name, chains);
    }
    return chains;
  }

  Result<void> remove(const std::string& interface_name) override {
    if (nftables_has_tables() == false) return {};
    auto view = list_ruleset(interface_name);
    if (!view) return std::unexpected(view.error());
    if (view->own_rules.empty()) return {};
    if (auto r = run_nft({"-f", "-"}, firewall_remove_batch(*view)); !r) return std::unexpected(r.error());
    return {};
  }
};

}  // namespace

std::unique_ptr<Firewall> make_firewall() { return std::make_unique<NftFirewall>(); }

}  // namespace tessarin::platform
