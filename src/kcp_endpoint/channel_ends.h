// The two ends of a bounded async::Channel whose closing follows ownership:
// when the last copy of the sending end goes, the channel closes and the
// receiver drains what is buffered, then sees the end; when the receiving
// end goes, every later send fails. The endpoint's channels (input, output,
// new connections, a connection's send and receive chunks) end this way, so
// each task notices its peer task is gone without extra signalling.
//
// Thread-safety: as async::Channel. A sending end may be copied freely; the
// receiving end is move-only.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"

namespace tessarin::kcp_endpoint {

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<async::Channel<T>> ch) : core_(std::make_shared<Core>(std::move(ch))) {}

  // Waits for room; Errc::closed once the receiver is gone.
  boost::asio::awaitable<async::AsyncResult<void>> send(T v) const {
    auto ch = core_->ch;  // the frame keeps the channel alive while it waits
    co_return co_await ch->send(std::move(v));
  }
  async::AsyncResult<void> try_send(T v) const { return core_->ch->try_send(std::move(v)); }
  bool is_closed() const { return !core_ || !core_->ch->is_open(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  struct Core {
    explicit Core(std::shared_ptr<async::Channel<T>> c) : ch(std::move(c)) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() { ch->close(); }
    std::shared_ptr<async::Channel<T>> ch;
  };
  std::shared_ptr<Core> core_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<async::Channel<T>> ch) : ch_(std::move(ch)) {}
  ChannelReceiver(ChannelReceiver&& o) noexcept : ch_(std::move(o.ch_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The next message; Errc::closed once every sender is gone and the
  // buffer is drained.
  boost::asio::awaitable<async::AsyncResult<T>> recv() {
    auto ch = ch_;
    co_return co_await ch->recv();
  }
  async::AsyncResult<T> try_recv() { return ch_->try_recv(); }
  size_t size() const { return ch_->size(); }
  explicit operator bool() const { return ch_ != nullptr; }

  // Refuses every later send; what is buffered can still be received.
  void close() {
    if (ch_) ch_->close();
  }

 private:
  std::shared_ptr<async::Channel<T>> ch_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(size_t capacity) {
  auto ch = std::make_shared<async::Channel<T>>(capacity);
  return {ChannelSender<T>(ch), ChannelReceiver<T>(ch)};
}

}  // namespace tessarin::kcp_endpoint
