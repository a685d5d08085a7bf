// Every method the node program's `call` verb reaches, with its request's
// fields, read from the service descriptors and the messages' field tables.
#pragma once

#include <string>
#include <vector>

namespace tessarin::api {

struct MethodSummary {
  std::string name;     // as `call` takes it ("list_peer")
  std::string service;  // "PeerApi"; empty for the node program's own
  // "name: type" per request field, in declaration order; "[]" marks a list,
  // "?" an optional field.
  std::vector<std::string> fields;
};

// In the order json_call searches the services, after "running_info".
std::vector<MethodSummary> list_methods();

// The summaries as a table, one method a line.
std::string method_table(const std::vector<MethodSummary>& methods);

}  // namespace tessarin::api
