// Reading the node program's configuration file with what the loader passes
// over said out loud: unknown keys, URLs whose scheme nothing takes, an
// empty network secret.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/toml_config_loader.h"

namespace tessarin::node_program {

struct CheckedConfig {
  config::TomlConfigLoader config;
  std::vector<std::string> warnings;
  // Configured peers no connector dials: the node could not start.
  std::vector<std::string> unsupported_peers;
};

// The file's configuration and its warnings; the error names the file and
// the OS's reason, or the first refused value.
Result<CheckedConfig> read_config_file(const std::string& path);

// Warnings about the configured URLs (listeners, mapped listeners, peers);
// lists in `unsupported_peers` those whose scheme no connector dials.
void check_urls(CheckedConfig& checked);

}  // namespace tessarin::node_program
