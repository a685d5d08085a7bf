#include "api/method_list.h"

#include <tuple>

#include <fmt/format.h>

#include "api/services.h"

namespace tessarin::api {
namespace {

std::string kind_text(const proto::FieldInfo& f, proto::Kind kind) {
  using proto::Kind;
  switch (kind) {
    case Kind::Int32: case Kind::SInt32: case Kind::SFixed32: return "int32";
    case Kind::Int64: case Kind::SInt64: case Kind::SFixed64: return "int64";
    case Kind::UInt32: case Kind::Fixed32: return "uint32";
    case Kind::UInt64: case Kind::Fixed64: return "uint64";
    case Kind::Float: return "float";
    case Kind::Double: return "double";
    case Kind::Bool: return "bool";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::Enum: return "enum";
    case Kind::Message: return f.message ? std::string(f.message->code_name) : "message";
  }
  return "?";
}

std::string field_text(const proto::FieldInfo& f) {
  using proto::Label;
  switch (f.label) {
    case Label::Repeated: return fmt::format("{}: [{}]", f.name, kind_text(f, f.kind));
    case Label::Map: return fmt::format("{}: {{{}: {}}}", f.name, kind_text(f, f.key_kind), kind_text(f, f.kind));
    case Label::Optional: return fmt::format("{}?: {}", f.name, kind_text(f, f.kind));
    case Label::Oneof: {
      std::string alts;
      for (size_t i = 0; i < f.alt_count; ++i) alts += (i ? " | " : "") + field_text(f.alts[i]);
      return fmt::format("one of ({})", alts);
    }
    default: return fmt::format("{}: {}", f.name, kind_text(f, f.kind));
  }
}

template <class S>
void add_service(std::vector<MethodSummary>& out) {
  std::apply(
      [&]<class... M>(M...) {
        (
            [&] {
              MethodSummary m{std::string(M::kRpcName), std::string(S::kName), {}};
              const auto& info = M::Request::message_info();
              for (size_t i = 0; i < info.member_count; ++i) {
                if (info.members[i].label == proto::Label::OneofAlt) continue;
                m.fields.push_back(field_text(info.members[i]));
              }
              // A name an earlier service has is never reached here.
              for (const auto& seen : out)
                if (seen.name == m.name) return;
              out.push_back(std::move(m));
            }(),
            ...);
      },
      typename S::Methods{});
}

}  // namespace

std::vector<MethodSummary> list_methods() {
  std::vector<MethodSummary> out;
  out.push_back({"running_info", "", {}});
  // The services in InstanceApiServices::json_call's order.
  add_service<PeerApiService::Descriptor>(out);
  add_service<ConnectorApiService::Descriptor>(out);
  add_service<MappedListenerApiService::Descriptor>(out);
  add_service<VpnPortalApiService::Descriptor>(out);
  add_service<ProxyEntryRegistry::Descriptor>(out);
  add_service<AclApiService::Descriptor>(out);
  add_service<PortForwardApiService::Descriptor>(out);
  add_service<StatsApiService::Descriptor>(out);
  add_service<ConfigApiService::Descriptor>(out);
  add_service<PeerCenterRpcService::Descriptor>(out);
  add_service<CredentialApiService::Descriptor>(out);
  return out;
}

std::string method_table(const std::vector<MethodSummary>& methods) {
  size_t width = 0;
  for (const auto& m : methods) width = std::max(width, m.name.size());
  std::string out;
  for (const auto& m : methods) {
    std::string fields;
    for (size_t i = 0; i < m.fields.size(); ++i) fields += (i ? ", " : "") + m.fields[i];
    if (fields.empty()) fields = "-";
    out += fmt::format("{:<{}}  {}\n", m.name, width, fields);
  }
  return out;
}

}  // namespace tessarin::api
