// tessarin-node: runs one node from a TOML configuration until SIGINT,
// SIGTERM or SIGHUP, checks a configuration, and talks to a running node
// through its control socket. `tessarin-node help` lists the verbs; the exit
// codes are in kExitCodes below.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "api/method_list.h"
#include "api/node_calls.h"
#include "api/services.h"
#include "api/status_view.h"
#include "base/log.h"
#include "config_check.h"
#include "control.h"
#include "instance/instance_api.h"
#include "launcher/launcher.h"
#include "platform/process_memory.h"
#include "test_hooks.h"

TESSARIN_LOGGER("tessarin::node_program")

namespace {

using namespace tessarin;
namespace asio = boost::asio;

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoControl = 3;
constexpr auto kPollPeriod = std::chrono::milliseconds(100);

constexpr std::string_view kExitCodes =
    "exit codes:\n"
    "  0  success; run: stopped cleanly on SIGINT, SIGTERM or SIGHUP\n"
    "  1  the node failed to start or stopped on its own; a call failed; check: warnings\n"
    "  2  bad usage or a configuration fault (unreadable, invalid, a peer URL nothing dials)\n"
    "  3  the control socket could not be opened\n";

struct Verb {
  std::string_view name;
  std::string_view synopsis;
  std::string_view text;
};

constexpr Verb kVerbs[] = {
    {"run", "run --config FILE.toml [--control PATH]",
     "Runs the node until SIGINT, SIGTERM or SIGHUP, answering management calls on PATH\n"
     "(default /run/tessarin/<instance_name>.sock). Configuration warnings are logged first.\n"
     "  --config FILE   the node's TOML configuration\n"
     "  --control PATH  the control socket to open\n"},
    {"check", "check --config FILE.toml",
     "Reads the configuration as run would and prints each warning (unknown keys, URLs of\n"
     "an unknown scheme, an empty network secret); exits 0 when there is none, 1 when there\n"
     "are warnings, 2 when the configuration cannot be used.\n"
     "  --config FILE   the TOML configuration to check\n"},
    {"status", "status [--control PATH]",
     "A short view of the running node: this node, then each peer with its path (direct or\n"
     "relayed), tunnel kind, latency, NAT type and subnets.\n"
     "  --control PATH  the node's control socket (default /run/tessarin/default.sock)\n"},
    {"peers", "peers [--control PATH]",
     "One line per peer: id, hostname, address, path, tunnel, latency, NAT type.\n"
     "  --control PATH  the node's control socket (default /run/tessarin/default.sock)\n"},
    {"routes", "routes [--control PATH]",
     "One line per route: destination node, address, next hop, cost, latency, subnets.\n"
     "  --control PATH  the node's control socket (default /run/tessarin/default.sock)\n"},
    {"info", "info [--control PATH]",
     "The running information as one line of JSON.\n"
     "  --control PATH  the node's control socket (default /run/tessarin/default.sock)\n"},
    {"call", "call [--control PATH] METHOD [JSON] | call --list",
     "Calls one management method with JSON parameters and prints its JSON answer.\n"
     "  --control PATH  the node's control socket (default /run/tessarin/default.sock)\n"
     "  --list          every method with its request's fields\n"
     "A configuration change goes through patch_config: '{\"patch\": {\"hostname\": \"b\"}}';\n"
     "what a patch leaves out stays as it is.\n"},
    {"help", "help [VERB]", "This text, or one verb's.\n"},
    {"version", "version | --version", "The node program's version.\n"},
};

const Verb* find_verb(std::string_view name) {
  for (const auto& v : kVerbs)
    if (v.name == name) return &v;
  return nullptr;
}

std::string overview() {
  std::string out = "usage: tessarin-node VERB [OPTIONS]\n\nverbs:\n";
  for (const auto& v : kVerbs) out += "  " + std::string(v.synopsis) + "\n";
  out += "\n`tessarin-node help VERB` (or VERB --help) describes one verb.\n\n";
  out += kExitCodes;
  return out;
}

int usage_error(const std::string& what) {
  std::cerr << "tessarin-node: " << what << "\n" << overview();
  return kUsage;
}

int help(std::string_view verb) {
  if (verb.empty()) {
    std::cout << overview();
    return 0;
  }
  const Verb* v = find_verb(verb);
  if (!v) return usage_error("no verb `" + std::string(verb) + "`");
  std::cout << "usage: tessarin-node " << v->synopsis << "\n\n" << v->text;
  return 0;
}

struct Args {
  std::string command;
  std::optional<std::string> config, control;
  bool help = false, list = false;
  std::vector<std::string> rest;
};

// The arguments, or what is wrong with them.
std::variant<Args, std::string> parse_args(int argc, char** argv) {
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" || arg == "--control") {
      if (i + 1 >= argc) return arg + " needs a value";
      (arg == "--config" ? a.config : a.control) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      a.help = true;
    } else if (arg == "--list" && a.command == "call") {
      a.list = true;
    } else if (arg.starts_with("--")) {
      return "unknown option " + arg;
    } else {
      a.rest.push_back(arg);
    }
  }
  return a;
}

std::string sanitized_name(const std::string& inst_name) {
  std::string name;
  for (char c : inst_name) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return name.empty() ? "node" : name;
}

std::string default_control_path(const std::string& inst_name) {
  return std::string(node_program::kDefaultControlDir) + "/" + sanitized_name(inst_name) + ".sock";
}

std::string control_path(const Args& a) { return a.control.value_or(default_control_path("default")); }

int check(const Args& a) {
  if (!a.config || !a.rest.empty()) return usage_error("check takes --config FILE");
  auto checked = node_program::read_config_file(*a.config);
  if (!checked) {
    std::cerr << checked.error().full_text() << "\n";
    return kUsage;
  }
  for (const auto& w : checked->warnings) std::cout << "warning: " << w << "\n";
  if (!checked->unsupported_peers.empty()) return kUsage;
  if (!checked->warnings.empty()) return kFailed;
  std::cout << *a.config << ": no warnings\n";
  return 0;
}

// What to do about a start that failed for want of rights on the adapter.
std::string with_hint(const std::string& error) {
  const bool adapter = error.find("TUNSETIFF") != std::string::npos || error.find("/dev/net/tun") != std::string::npos;
  const bool denied = error.find("Operation not permitted") != std::string::npos ||
                      error.find("Permission denied") != std::string::npos;
  if (!adapter || !denied) return error;
  return error +
         "\nthe virtual adapter needs root or the CAP_NET_ADMIN capability (sudo setcap cap_net_admin=ep "
         "tessarin-node); to run without an adapter (a relay, a node that only forwards), set `no_tun = true` "
         "under [flags]";
}

int run(const Args& a) {
  if (!a.config || !a.rest.empty()) return usage_error("run takes --config FILE");
  auto checked = node_program::read_config_file(*a.config);
  if (!checked) {
    std::cerr << checked.error().full_text() << "\n";
    return kUsage;
  }
  for (const auto& w : checked->warnings) logger().warn("{}", w);
  if (!checked->unsupported_peers.empty()) {
    for (const auto& url : checked->unsupported_peers) std::cerr << launcher::kUnsupportedPeerText << url << "\n";
    return kUsage;
  }
  auto config = std::move(checked->config);
  const std::string control_path = a.control.value_or(default_control_path(config.get_inst_name()));

  asio::io_context io;
  auto options = api::launcher_options();
  options.instance.gateway.own_ports.tcp = node_program::own_tcp_ports_from_env();
  if (auto after = node_program::break_session_after_from_env()) {
    options = node_program::with_session_break(std::move(options), *after);
  }
  launcher::NetworkInstance node(std::move(config), std::move(options));
  // Each call is a task of the control loop that waits for the node without
  // blocking the loop.
  auto server = node_program::ControlServer::open(io, control_path, [&node](api::ControlRequest req) {
    return api::call_node(node, {}, std::move(req.method), std::move(req.params));
  });
  if (!server) {
    std::cerr << server.error().full_text() << "\n";
    return kNoControl;
  }
  node.start();

  int exit_code = 0;
  // SIGHUP (a closed terminal, a service manager) stops as SIGTERM does:
  // the default action would leave the control socket file behind.
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    io.stop();
  });
  asio::steady_timer poll(io);
  std::function<void()> arm = [&] {
    poll.expires_after(kPollPeriod);
    poll.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      if (!node.is_running()) {
        // The node ended on its own: a failed start or a dead main task.
        std::cerr << with_hint(node.get_latest_error_msg().value_or("node stopped")) << "\n";
        exit_code = kFailed;
        io.stop();
        return;
      }
      arm();
    });
  };
  arm();
  io.run();
  node.stop();
  server->reset();
  return exit_code;
}

Result<std::string> call_text(const Args& a, const std::string& method, const std::string& params) {
  return node_program::control_call(control_path(a), method, params);
}

int print_call(const Args& a, const std::string& method, const std::string& params) {
  auto r = call_text(a, method, params);
  if (!r) {
    std::cerr << r.error().full_text() << "\n";
    return kFailed;
  }
  std::cout << *r << "\n";
  return 0;
}

int view(const Args& a, std::string (*render)(const pb::api::manage::NetworkInstanceRunningInfo&)) {
  if (!a.rest.empty()) return usage_error(a.command + " takes no arguments");
  auto r = call_text(a, "running_info", "");
  if (!r) {
    std::cerr << r.error().full_text() << "\n";
    return kFailed;
  }
  auto info = api::parse_running_info(*r);
  if (!info) {
    std::cerr << "unreadable running information: " << info.error().full_text() << "\n";
    return kFailed;
  }
  std::cout << render(*info);
  return 0;
}

int call(const Args& a) {
  if (a.list) {
    if (!a.rest.empty()) return usage_error("call --list takes no method");
    std::cout << api::method_table(api::list_methods());
    return 0;
  }
  if (a.rest.empty() || a.rest.size() > 2) return usage_error("call takes METHOD [JSON]");
  return print_call(a, a.rest[0], a.rest.size() == 2 ? a.rest[1] : "");
}

}  // namespace

int main(int argc, char** argv) {
  tessarin::platform::tune_malloc();
  if (argc < 2) return usage_error("no verb given");
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") return help("");
  if (first == "--version" || first == "version") {
    std::cout << "tessarin-node " << tessarin::instance::kVersionText << "\n";
    return 0;
  }
  auto parsed = parse_args(argc, argv);
  if (auto* err = std::get_if<std::string>(&parsed)) return usage_error(*err);
  const Args& args = std::get<Args>(parsed);
  if (args.command == "help") return help(args.rest.empty() ? "" : args.rest[0]);
  if (!find_verb(args.command)) return usage_error("no verb `" + args.command + "`");
  if (args.help) return help(args.command);
  if (args.command == "run") {
    tessarin::log::summarise_repeats(std::getenv("TESSARIN_LOG_REPEATS") == nullptr ||
                                     std::string_view(std::getenv("TESSARIN_LOG_REPEATS")) != "all");
    return run(args);
  }
  if (args.command == "check") return check(args);
  if (args.command == "info") return args.rest.empty() ? print_call(args, "running_info", "") : usage_error("info takes no arguments");
  if (args.command == "status") return view(args, tessarin::api::render_status);
  if (args.command == "peers") return view(args, tessarin::api::render_peers);
  if (args.command == "routes") return view(args, tessarin::api::render_routes);
  if (args.command == "call") return call(args);
  return usage_error("no verb `" + args.command + "`");
}
