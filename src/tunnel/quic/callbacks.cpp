// ngtcp2 callbacks and settings. The handshake carries no TLS: each side's
// handshake data is its encoded transport parameters.
//
//   client                                  server
//   Initial CRYPTO: client parameters  -->  install Handshake and 1-RTT keys
//                                      <--  Initial CRYPTO: server parameters
//   install Handshake and 1-RTT keys
//   Handshake CRYPTO: one byte 0x01    -->  handshake complete
//   (the client's "finished": ngtcp2 completes the server's handshake only
//   on data received at the Handshake level)
#include <chrono>
#include <cstring>
#include <random>

#include "base/log.h"
#include "tunnel/quic/core.h"
#include "tunnel/quic/plaintext_crypto.h"

TESSARIN_LOGGER("tessarin::tunnel::quic::callbacks")

namespace tessarin::tunnel::quic::detail {

namespace {

constexpr uint8_t kClientFinished = 0x01;

Conn& conn_of(void* user_data) { return *static_cast<Conn*>(user_data); }

int install_initial(ngtcp2_conn* conn) {
  ngtcp2_conn_set_initial_crypto_ctx(conn, &plaintext_crypto_ctx());
  return ngtcp2_conn_install_initial_key(conn, &plaintext_aead_ctx(), plaintext_iv(), &plaintext_cipher_ctx(),
                                        &plaintext_aead_ctx(), plaintext_iv(), &plaintext_cipher_ctx(),
                                        kPlaintextIvLen);
}

int install_handshake_and_app(ngtcp2_conn* conn) {
  ngtcp2_conn_set_crypto_ctx(conn, &plaintext_crypto_ctx());
  int rv = ngtcp2_conn_install_rx_handshake_key(conn, &plaintext_aead_ctx(), plaintext_iv(), kPlaintextIvLen,
                                                &plaintext_cipher_ctx());
  if (rv == 0)
    rv = ngtcp2_conn_install_tx_handshake_key(conn, &plaintext_aead_ctx(), plaintext_iv(), kPlaintextIvLen,
                                              &plaintext_cipher_ctx());
  if (rv == 0)
    rv = ngtcp2_conn_install_tx_key(conn, plaintext_secret(), kPlaintextSecretLen, &plaintext_aead_ctx(),
                                    plaintext_iv(), kPlaintextIvLen, &plaintext_cipher_ctx());
  if (rv == 0)
    rv = ngtcp2_conn_install_rx_key(conn, plaintext_secret(), kPlaintextSecretLen, &plaintext_aead_ctx(),
                                    plaintext_iv(), kPlaintextIvLen, &plaintext_cipher_ctx());
  return rv == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int submit_local_params(ngtcp2_conn* conn) {
  uint8_t buf[512];
  auto n = ngtcp2_conn_encode_local_transport_params(conn, buf, sizeof buf);
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return ngtcp2_conn_submit_crypto_data(conn, NGTCP2_CRYPTO_LEVEL_INITIAL, buf, size_t(n)) == 0
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

int client_initial(ngtcp2_conn* conn, void*) {
  if (install_initial(conn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return submit_local_params(conn);
}

int recv_client_initial(ngtcp2_conn* conn, const ngtcp2_cid*, void*) {
  return install_initial(conn) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd*, void*) {
  return install_initial(conn) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                     size_t datalen, void*) {
  const bool server = ngtcp2_conn_is_server(conn);
  if (level == NGTCP2_CRYPTO_LEVEL_INITIAL) {
    // The peer's parameters come in one CRYPTO frame; they are far below
    // the size of one Initial packet.
    if (offset != 0) return NGTCP2_ERR_CRYPTO;
    int rv = ngtcp2_conn_decode_remote_transport_params(conn, data, datalen);
    if (rv != 0) return rv;
    if (install_handshake_and_app(conn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (server) return submit_local_params(conn);
    if (ngtcp2_conn_submit_crypto_data(conn, NGTCP2_CRYPTO_LEVEL_HANDSHAKE, &kClientFinished, 1) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    ngtcp2_conn_handshake_completed(conn);
    return 0;
  }
  if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE && server && offset == 0 && datalen == 1 &&
      data[0] == kClientFinished) {
    ngtcp2_conn_handshake_completed(conn);
    return 0;
  }
  return NGTCP2_ERR_CRYPTO;
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
  Conn& c = conn_of(user_data);
  if (c.state == Conn::State::Handshaking) c.state = Conn::State::Established;
  c.established_ready.notify_one();
  return 0;
}

int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                     size_t datalen, void* user_data, void*) {
  Conn& c = conn_of(user_data);
  auto s = c.stream_locked(stream_id);
  if (!s || s->rx_dropped) {
    // Nobody reads it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  s->rx.append(data, datalen);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->rx_ready.notify_one();
  return 0;
}

int stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  Conn& c = conn_of(user_data);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  c.streams.emplace(stream_id, std::make_shared<StreamState>(stream_id));
  c.incoming_bidi.push_back(stream_id);
  c.bi_ready.notify_one();
  return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user_data,
                             void*) {
  Conn& c = conn_of(user_data);
  if (auto s = c.stream_locked(stream_id)) {
    s->tx.ack_to(offset + datalen);
    s->tx_ready.notify_one();
  }
  return 0;
}

int stream_close(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  Conn& c = conn_of(user_data);
  if (auto it = c.streams.find(stream_id); it != c.streams.end()) {
    auto& s = *it->second;
    s.closed = true;
    s.tx_stopped = true;
    s.rx_ready.notify_one();
    s.tx_ready.notify_one();
    c.streams.erase(it);
  }
  std::erase(c.incoming_bidi, stream_id);
  // The peer's stream slot becomes free again.
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t code, void* user_data, void*) {
  Conn& c = conn_of(user_data);
  if (auto s = c.stream_locked(stream_id)) {
    s->rx_reset = code;
    s->rx_ready.notify_one();
  }
  return 0;
}

int stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  Conn& c = conn_of(user_data);
  if (auto s = c.stream_locked(stream_id)) {
    s->tx_stopped = true;
    s->tx_ready.notify_one();
  }
  return 0;
}

int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  Conn& c = conn_of(user_data);
  if (auto s = c.stream_locked(stream_id)) s->tx_ready.notify_one();
  return 0;
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  Conn& c = conn_of(user_data);
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c.ep->register_cid_locked(CidKey::of(*cid), c.shared_from_this());
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  Conn& c = conn_of(user_data);
  const auto key = CidKey::of(*cid);
  if (auto it = c.ep->by_cid.find(key); it != c.ep->by_cid.end() && it->second.get() == &c) c.ep->by_cid.erase(it);
  std::erase(c.cids, key);
  return 0;
}

int update_key(ngtcp2_conn*, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
               uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv, const uint8_t*, const uint8_t*,
               size_t secretlen, void*) {
  std::memset(rx_secret, 0, secretlen);
  std::memset(tx_secret, 0, secretlen);
  *rx_aead_ctx = plaintext_aead_ctx();
  *tx_aead_ctx = plaintext_aead_ctx();
  std::memset(rx_iv, 0, kPlaintextIvLen);
  std::memset(tx_iv, 0, kPlaintextIvLen);
  return 0;
}

void delete_aead_ctx(ngtcp2_conn*, ngtcp2_crypto_aead_ctx*, void*) {}
void delete_cipher_ctx(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx*, void*) {}

int get_path_challenge_data(ngtcp2_conn*, uint8_t* data, void*) {
  random_bytes(data, NGTCP2_PATH_CHALLENGE_DATALEN);
  return 0;
}

int version_negotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid*, void*) {
  return ngtcp2_conn_install_vneg_initial_key(conn, version, &plaintext_aead_ctx(), plaintext_iv(),
                                              &plaintext_cipher_ctx(), &plaintext_aead_ctx(), plaintext_iv(),
                                              &plaintext_cipher_ctx(), kPlaintextIvLen) == 0
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

ngtcp2_callbacks common_callbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = recv_crypto_data;
  cb.handshake_completed = handshake_completed;
  cb.encrypt = plaintext_encrypt;
  cb.decrypt = plaintext_decrypt;
  cb.hp_mask = plaintext_hp_mask;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.update_key = update_key;
  cb.stream_reset = stream_reset;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.delete_crypto_aead_ctx = delete_aead_ctx;
  cb.delete_crypto_cipher_ctx = delete_cipher_ctx;
  cb.get_path_challenge_data = get_path_challenge_data;
  cb.stream_stop_sending = stream_stop_sending;
  cb.version_negotiation = version_negotiation;
  return cb;
}

}  // namespace

const ngtcp2_callbacks& client_callbacks() {
  static const ngtcp2_callbacks cb = [] {
    auto c = common_callbacks();
    c.client_initial = client_initial;
    c.recv_retry = recv_retry;
    return c;
  }();
  return cb;
}

const ngtcp2_callbacks& server_callbacks() {
  static const ngtcp2_callbacks cb = [] {
    auto c = common_callbacks();
    c.recv_client_initial = recv_client_initial;
    return c;
  }();
  return cb;
}

void fill_settings(const TransportConfig& c, ngtcp2_settings& s, ngtcp2_tstamp now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.max_tx_udp_payload_size = c.max_udp_payload;
  s.max_window = c.max_conn_window;
  s.max_stream_window = c.max_stream_window;
}

void fill_params(const TransportConfig& c, ngtcp2_transport_params& p) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = c.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = c.max_concurrent_uni_streams;
  p.initial_max_stream_data_bidi_local = c.stream_window;
  p.initial_max_stream_data_bidi_remote = c.stream_window;
  p.initial_max_stream_data_uni = c.stream_window;
  p.initial_max_data = c.conn_window;
  p.max_idle_timeout = ngtcp2_duration(c.idle_timeout.count());
}

ngtcp2_tstamp now_ts(const TimeSource& clock) {
  return ngtcp2_tstamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

void random_bytes(uint8_t* p, size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  while (n > 0) {
    uint64_t v = rng();
    const size_t k = std::min<size_t>(n, 8);
    std::memcpy(p, &v, k);
    p += k;
    n -= k;
  }
}

CidKey CidKey::of(const uint8_t* p, size_t n) {
  CidKey k;
  k.len = uint8_t(std::min<size_t>(n, NGTCP2_MAX_CIDLEN));
  std::memcpy(k.data.data(), p, k.len);
  return k;
}

size_t CidHash::operator()(const CidKey& k) const {
  // Connection ids we issue are random; their first bytes hash well.
  uint64_t v = 0;
  std::memcpy(&v, k.data.data(), 8);
  return size_t(v ^ k.len);
}

void to_ngtcp2_addr(const SocketAddr& a, ngtcp2_sockaddr_union& out, ngtcp2_socklen& len) {
  std::memset(&out, 0, sizeof out);
  if (a.is_v4()) {
    out.in.sin_family = AF_INET;
    out.in.sin_port = htons(a.port);
    out.in.sin_addr.s_addr = htonl(a.ip.to_v4().to_uint());
    len = sizeof(out.in);
  } else {
    out.in6.sin6_family = AF_INET6;
    out.in6.sin6_port = htons(a.port);
    auto b = a.ip.to_v6().to_bytes();
    std::memcpy(out.in6.sin6_addr.s6_addr, b.data(), 16);
    out.in6.sin6_scope_id = a.ip.to_v6().scope_id();
    len = sizeof(out.in6);
  }
}

SocketAddr from_ngtcp2_addr(const ngtcp2_addr& a) {
  if (a.addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a.addr);
    return {asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.addr);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
  return {asio::ip::address_v6(b, in6->sin6_scope_id), ntohs(in6->sin6_port)};
}

void set_path(ngtcp2_path_storage& ps, const SocketAddr& local, const SocketAddr& remote) {
  ngtcp2_path_storage_zero(&ps);
  to_ngtcp2_addr(local, ps.local_addrbuf, ps.path.local.addrlen);
  to_ngtcp2_addr(remote, ps.remote_addrbuf, ps.path.remote.addrlen);
}

}  // namespace tessarin::tunnel::quic::detail
