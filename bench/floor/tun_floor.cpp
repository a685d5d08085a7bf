// The least a user-space forwarder does per packet: one TUN device, one TCP
// connection, a poll loop on one thread, no crypto and no framing beyond a
// 2-byte length. bench/mesh.sh runs a pair of these to show the RTT that any
// forwarder adds on the machine, against which the mesh's own is judged.
//
//   tessarin_tun_floor DEV listen PORT
//   tessarin_tun_floor DEV connect IPV4 PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

bool read_full(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool write_full(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

int open_tun(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) die("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) die("TUNSETIFF");
  return fd;
}

sockaddr_in v4(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(port)));
  if (ip && ::inet_pton(AF_INET, ip, &a.sin_addr) != 1) die("address");
  return a;
}

[[noreturn]] void usage(const char* self) {
  std::fprintf(stderr, "usage: %s DEV listen PORT | DEV connect IPV4 PORT\n", self);
  std::exit(2);
}

int open_link(int argc, char** argv) {
  const std::string_view mode = argv[2];
  if (mode == "listen" && argc == 4) {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto a = v4(nullptr, argv[3]);
    if (::bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0 || ::listen(l, 1) < 0) die("listen");
    const int s = ::accept(l, nullptr, nullptr);
    if (s < 0) die("accept");
    ::close(l);
    return s;
  }
  if (mode == "connect" && argc == 5) {
    const auto a = v4(argv[3], argv[4]);
    for (;;) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
      ::close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  usage(argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) usage(argv[0]);
  const int tun = open_tun(argv[1]);
  const int sock = open_link(argc, argv);
  const int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::fprintf(stderr, "up\n");
  std::array<uint8_t, 2 + 65535> buf;
  pollfd fds[2] = {{tun, POLLIN, 0}, {sock, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) die("poll");
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(tun, buf.data() + 2, 65535);
      if (n > 0) {
        buf[0] = uint8_t(n >> 8);
        buf[1] = uint8_t(n);
        if (!write_full(sock, buf.data(), size_t(n) + 2)) return 0;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!read_full(sock, buf.data(), 2)) return 0;
      const size_t n = size_t(buf[0]) << 8 | buf[1];
      if (!read_full(sock, buf.data(), n)) return 0;
      (void)::write(tun, buf.data(), n);  // a full adapter queue drops, as a NIC would
    }
  }
}
