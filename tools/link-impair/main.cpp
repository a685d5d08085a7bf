// tessarin-link-impair: joins two interfaces as one lossy, jittery link.
// Every frame that arrives on one is sent out of the other after the
// impairment in impair.h. Run it in a namespace of its own between the two
// ends' veths; those ends must segment and checksum in software (ethtool -K
// DEV tx off gso off tso off tx-udp-segmentation off), since a frame read
// here has lost its offload state. Counts go to stderr when it ends.
//
//   tessarin-link-impair IF_A IF_B [--loss PERCENT] [--delay MS] [--jitter MS]
//                        [--seed N] [--max-held FRAMES]
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "impair.h"

namespace {

using tessarin::tools::ImpairParams;
using tessarin::tools::LinkImpair;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: tessarin-link-impair IF_A IF_B [--loss PERCENT] [--delay MS] [--jitter MS] [--seed N] "
               "[--max-held FRAMES]\n");
  return 2;
}

// A raw socket on `ifname` that sees every frame arriving there.
int open_port(const char* ifname) {
  const unsigned index = if_nametoindex(ifname);
  if (index == 0) {
    std::fprintf(stderr, "tessarin-link-impair: no interface %s\n", ifname);
    return -1;
  }
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    std::perror("tessarin-link-impair: socket");
    return -1;
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = int(index);
  packet_mreq promisc{};
  promisc.mr_ifindex = int(index);
  promisc.mr_type = PACKET_MR_PROMISC;
  const int big = 8 << 20;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof promisc) != 0) {
    std::fprintf(stderr, "tessarin-link-impair: %s: %s\n", ifname, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  // Bursts wait here while the loop sends; a small buffer would add loss.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  return fd;
}

LinkImpair::Time now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool parse_number(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  ImpairParams params;
  for (int i = 3; i < argc; i += 2) {
    const std::string_view opt = argv[i];
    double v = 0;
    if (i + 1 >= argc || !parse_number(argv[i + 1], v)) return usage();
    if (opt == "--loss" && v <= 100) {
      params.loss_ppm = uint32_t(v * 10'000);
    } else if (opt == "--delay") {
      params.delay = std::chrono::microseconds(int64_t(v * 1000));
    } else if (opt == "--jitter") {
      params.jitter = std::chrono::microseconds(int64_t(v * 1000));
    } else if (opt == "--seed") {
      params.seed = uint64_t(v);
    } else if (opt == "--max-held" && v >= 1) {
      params.max_held = size_t(v);
    } else {
      return usage();
    }
  }
  if (params.jitter > params.delay) {
    std::fprintf(stderr, "tessarin-link-impair: the jitter must not exceed the delay\n");
    return 2;
  }
  const int fds[2] = {open_port(argv[1]), open_port(argv[2])};
  if (fds[0] < 0 || fds[1] < 0) return 1;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  LinkImpair link(params);
  uint64_t send_errors = 0;
  std::vector<uint8_t> buf(65536);
  std::fprintf(stderr, "tessarin-link-impair: up\n");
  while (!g_stop) {
    pollfd pfd[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    timespec wait{1, 0};
    if (auto due = link.next_due()) {
      const auto left = std::max(*due - now(), LinkImpair::Time(0));
      wait = timespec{time_t(left.count() / 1'000'000'000), long(left.count() % 1'000'000'000)};
    }
    if (::ppoll(pfd, 2, &wait, nullptr) < 0 && errno != EINTR) {
      std::perror("tessarin-link-impair: ppoll");
      return 1;
    }
    for (int p = 0; p < 2; ++p) {
      if (!(pfd[p].revents & (POLLIN | POLLERR))) continue;
      // A bounded batch, so that due frames are not held back by a busy port.
      for (int batch = 0; batch < 256; ++batch) {
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fds[p], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
          if (errno == EINTR || errno == ENETDOWN) continue;  // ENETDOWN: reported once per link-down
          break;
        }
        // What this program sent out of that port comes back here too.
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        link.offer(1 - p, std::vector<uint8_t>(buf.begin(), buf.begin() + n), now());
      }
    }
    for (auto& f : link.release(now())) {
      if (::send(fds[f.port], f.bytes.data(), f.bytes.size(), 0) < 0) ++send_errors;
    }
  }
  const auto& c = link.counts();
  std::fprintf(stderr, "tessarin-link-impair: offered %llu lost %llu overflow %llu released %llu send_errors %llu\n",
               (unsigned long long)c.offered, (unsigned long long)c.lost, (unsigned long long)c.overflow,
               (unsigned long long)c.released, (unsigned long long)send_errors);
  return 0;
}
