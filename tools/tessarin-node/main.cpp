// tessarin-node: runs one node from a TOML configuration until SIGINT or
// SIGTERM, and talks to a running one through its control socket.
//
//   tessarin-node run --config FILE.toml [--control PATH]
//   tessarin-node info --control PATH
//   tessarin-node call --control PATH METHOD [JSON]
//
// Exit codes: 0 success (run: stopped cleanly after a signal); 1 the node
// failed to start or stopped on its own, or the call failed; 2 bad usage or
// an unreadable configuration; 3 the control socket could not be opened.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "api/node_calls.h"
#include "api/services.h"
#include "control.h"
#include "launcher/launcher.h"
#include "platform/process_memory.h"
#include "test_hooks.h"

namespace {

using namespace tessarin;
namespace asio = boost::asio;

constexpr int kUsage = 2;
constexpr auto kPollPeriod = std::chrono::milliseconds(100);

int usage() {
  std::cerr << "usage:\n"
               "  tessarin-node run --config FILE.toml [--control PATH]\n"
               "  tessarin-node info --control PATH\n"
               "  tessarin-node call --control PATH METHOD [JSON]\n";
  return kUsage;
}

struct Args {
  std::string command;
  std::optional<std::string> config, control;
  std::vector<std::string> rest;
};

std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--config" || arg == "--control") && i + 1 < argc) {
      (arg == "--config" ? a.config : a.control) = argv[++i];
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else {
      a.rest.push_back(arg);
    }
  }
  return a;
}

std::string default_control_path(const std::string& inst_name) {
  std::string name;
  for (char c : inst_name) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return std::string(node_program::kDefaultControlDir) + "/" + (name.empty() ? "node" : name) + ".sock";
}

int run(const Args& a) {
  if (!a.config || !a.rest.empty()) return usage();
  // A directory opens like a file and reads as nothing: that is no
  // configuration, not the default one.
  std::error_code fec;
  if (std::filesystem::is_directory(*a.config, fec)) {
    std::cerr << "cannot read " << *a.config << ": is a directory\n";
    return kUsage;
  }
  std::ifstream in(*a.config);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    std::cerr << "cannot read " << *a.config << "\n";
    return kUsage;
  }
  auto config = config::TomlConfigLoader::from_str(text.str());
  if (!config) {
    std::cerr << "invalid configuration: " << config.error().full_text() << "\n";
    return kUsage;
  }
  const std::string control_path = a.control.value_or(default_control_path(config->get_inst_name()));

  asio::io_context io;
  auto options = api::launcher_options();
  options.instance.gateway.own_ports.tcp = node_program::own_tcp_ports_from_env();
  if (auto after = node_program::break_session_after_from_env()) {
    options = node_program::with_session_break(std::move(options), *after);
  }
  launcher::NetworkInstance node(std::move(*config), std::move(options));
  // Each call is a task of the control loop that waits for the node without
  // blocking the loop.
  auto server = node_program::ControlServer::open(io, control_path, [&node](api::ControlRequest req) {
    return api::call_node(node, {}, std::move(req.method), std::move(req.params));
  });
  if (!server) {
    std::cerr << server.error().full_text() << "\n";
    return 3;
  }
  node.start();

  int exit_code = 0;
  asio::signal_set signals(io, SIGINT, SIGTERM);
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
        std::cerr << node.get_latest_error_msg().value_or("node stopped") << "\n";
        exit_code = 1;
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

int call(const Args& a, const std::string& method, const std::string& params) {
  if (!a.control) return usage();
  auto r = node_program::control_call(*a.control, method, params);
  if (!r) {
    std::cerr << r.error().full_text() << "\n";
    return 1;
  }
  std::cout << *r << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tessarin::platform::tune_malloc();
  auto args = parse_args(argc, argv);
  if (!args) return usage();
  if (args->command == "run") return run(*args);
  if (args->command == "info") return args->rest.empty() ? call(*args, "running_info", "") : usage();
  if (args->command == "call") {
    if (args->rest.empty() || args->rest.size() > 2) return usage();
    return call(*args, args->rest[0], args->rest.size() == 2 ? args->rest[1] : "");
  }
  return usage();
}
