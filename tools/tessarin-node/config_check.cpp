#include "config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/key_suggestion.h"
#include "connector/factory.h"
#include "tunnel/listener_manager.h"

namespace tessarin::node_program {
namespace {

Result<std::string> read_whole_file(const std::string& path) {
  auto refused = [&](int err) { return make_error(fmt::format("cannot read {}: {}", path, std::strerror(err))); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refused(errno);
  struct stat st {};
  // A directory opens like a file and reads as nothing: that is no
  // configuration, not the default one.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return make_error(fmt::format("cannot read {}: is a directory", path));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return refused(err);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string scheme_hint(std::string_view scheme, const std::vector<std::string>& known) {
  std::vector<std::string_view> names(known.begin(), known.end());
  const auto closest = config::closest_key(scheme, names);
  if (!closest.empty()) return fmt::format(", did you mean `{}`?", closest);
  std::string list;
  for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
  return fmt::format(" (known: {})", list);
}

std::vector<std::string> peer_schemes() {
  std::vector<std::string> out;
  for (auto s : {tunnel::TunnelScheme::Tcp, tunnel::TunnelScheme::Udp, tunnel::TunnelScheme::Quic,
                 tunnel::TunnelScheme::Http, tunnel::TunnelScheme::Https, tunnel::TunnelScheme::Txt,
                 tunnel::TunnelScheme::Srv}) {
    if (connector::scheme_kind(tunnel::to_string(s))) out.emplace_back(tunnel::to_string(s));
  }
  return out;
}

}  // namespace

void check_urls(CheckedConfig& checked) {
  const auto listeners = tunnel::listener_schemes();
  auto check_listeners = [&](std::string_view key, const std::vector<Url>& urls) {
    for (const auto& url : urls) {
      if (std::ranges::find(listeners, url.scheme()) != listeners.end()) continue;
      checked.warnings.push_back(fmt::format("{} `{}`: no listener takes scheme `{}`{}", key, url.str(), url.scheme(),
                                             scheme_hint(url.scheme(), listeners)));
    }
  };
  check_listeners("listener", checked.config.get_listeners().value_or(std::vector<Url>{}));
  check_listeners("mapped listener", checked.config.get_mapped_listeners());
  const auto peers = peer_schemes();
  for (const auto& peer : checked.config.get_peers()) {
    if (connector::scheme_kind(peer.uri.scheme())) {
      const auto port = connector::tunnel_default_port(peer.uri);
      if (!peer.uri.port() && port) {
        checked.warnings.push_back(fmt::format("peer `{}` has no port: dialling {}, the {} default", peer.uri.str(),
                                               *port, peer.uri.scheme()));
      }
      continue;
    }
    checked.unsupported_peers.push_back(peer.uri.str());
    checked.warnings.push_back(fmt::format("peer `{}`: no connector dials scheme `{}`{}", peer.uri.str(),
                                           peer.uri.scheme(), scheme_hint(peer.uri.scheme(), peers)));
  }
}

Result<CheckedConfig> read_config_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<std::string> warnings;
  auto config = config::TomlConfigLoader::from_str(*text, &warnings);
  if (!config) return make_error("invalid configuration: " + config.error().full_text());
  CheckedConfig checked{std::move(*config), std::move(warnings), {}};
  check_urls(checked);
  return checked;
}

}  // namespace tessarin::node_program
