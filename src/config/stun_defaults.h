// The built-in STUN server lists, used when the configuration names none; a
// dump leaves out a configured list equal to these.
#pragma once

#include <string>
#include <vector>

namespace tessarin::config {

std::vector<std::string> default_stun_servers_v4();
std::vector<std::string> default_stun_servers_v6();

}  // namespace tessarin::config
