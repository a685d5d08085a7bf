#include "proto/registry.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace tessarin::pb {
void register_google_protobuf_any();
void register_google_protobuf_duration();
void register_google_protobuf_empty();
void register_google_protobuf_field_mask();
void register_google_protobuf_timestamp();
}  // namespace tessarin::pb

namespace tessarin::proto {
namespace {

struct Node {
  const MessageInfo* info;
  Node* next;
};

// Singly linked lists; an addition links in front of the head with a CAS, so a
// scan meets the last registered entry first. Entries live for the process.
std::atomic<Node*> g_decoders{nullptr};
std::atomic<Node*> g_readers{nullptr};

void push(std::atomic<Node*>& head, const MessageInfo& info) {
  auto* n = new Node{&info, head.load(std::memory_order_acquire)};
  while (!head.compare_exchange_weak(n->next, n, std::memory_order_acq_rel)) {
  }
}

const MessageInfo* scan(const std::atomic<Node*>& head, std::string_view url) {
  for (Node* n = head.load(std::memory_order_acquire); n; n = n->next)
    if (n->info->type_url == url) return n->info;
  return nullptr;
}

std::size_t count(const std::atomic<Node*>& head) {
  std::size_t c = 0;
  for (Node* n = head.load(std::memory_order_acquire); n; n = n->next) ++c;
  return c;
}

struct ReaderMap {
  const Node* built_from;
  ReaderMap* previous;
  std::map<std::string_view, const MessageInfo*> by_tag;
};
std::atomic<ReaderMap*> g_reader_map{nullptr};

std::mutex g_register_mutex;  // keeps check-then-add of one URL atomic

}  // namespace

void register_message(const MessageInfo& info) {
  std::lock_guard lock(g_register_mutex);
  if (scan(g_decoders, info.type_url)) return;
  push(g_decoders, info);
  push(g_readers, info);
}

void register_well_known_types() {
  pb::register_google_protobuf_any();
  pb::register_google_protobuf_duration();
  pb::register_google_protobuf_empty();
  pb::register_google_protobuf_field_mask();
  pb::register_google_protobuf_timestamp();
}

const MessageInfo* DecoderRegistry::find(std::string_view type_url) { return scan(g_decoders, type_url); }
std::size_t DecoderRegistry::size() { return count(g_decoders); }

const MessageInfo* ReaderRegistry::find(std::string_view tag) {
  Node* head = g_readers.load(std::memory_order_acquire);
  ReaderMap* m = g_reader_map.load(std::memory_order_acquire);
  if (!m || m->built_from != head) {
    auto* fresh = new ReaderMap{head, m, {}};
    for (Node* n = head; n; n = n->next) fresh->by_tag.emplace(n->info->type_url, n->info);
    // The first map installed wins; a replaced one stays reachable through
    // `previous`, since other threads may still be reading it.
    if (g_reader_map.compare_exchange_strong(m, fresh, std::memory_order_acq_rel)) {
      m = fresh;
    } else {
      std::unique_ptr<ReaderMap> ours(fresh);
      auto it = ours->by_tag.find(tag);
      return it == ours->by_tag.end() ? nullptr : it->second;
    }
  }
  auto it = m->by_tag.find(tag);
  return it == m->by_tag.end() ? nullptr : it->second;
}
std::size_t ReaderRegistry::size() { return count(g_readers); }

std::expected<RegisteredMessage, WireDecodeError> decode_as(const MessageInfo& info,
                                                            std::span<const std::uint8_t> bytes) {
  RegisteredMessage m(info, info.ops->create());
  if (auto r = merge(info, m.get(), bytes); !r) return std::unexpected(std::move(r.error()));
  return m;
}

std::expected<RegisteredMessage, StructuredError> read_as(const MessageInfo& info, std::string_view json) {
  RegisteredMessage m(info, info.ops->create());
  if (auto r = from_structured(info, m.get(), json); !r) return std::unexpected(std::move(r.error()));
  return m;
}

std::expected<RegisteredMessage, WireDecodeError> RegisteredMessage::decode_new(
    std::vector<std::uint8_t> bytes) const {
  return decode_as(*info_, bytes);
}

std::expected<RegisteredMessage, Error> unpack_any(std::string_view type_url,
                                                   std::span<const std::uint8_t> value) {
  const MessageInfo* info = DecoderRegistry::find(type_url);
  if (!info) return make_error("unregistered type URL: " + std::string(type_url));
  auto m = decode_as(*info, value);
  if (!m) return make_error(m.error().text());
  return std::move(*m);
}

}  // namespace tessarin::proto
