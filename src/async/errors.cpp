#include "async/errors.h"

namespace tessarin::async {

std::string AsyncError::text() const {
  switch (code) {
    case Errc::closed: return "channel closed";
    case Errc::empty: return "channel empty";
    case Errc::full: return "channel full";
    case Errc::lagged: return "receiver lagged by " + std::to_string(lagged) + " messages";
    case Errc::timed_out: return "timed out";
  }
  return "unknown async error";
}

bool is_cancellation(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == asio::error::operation_aborted;
}

}  // namespace tessarin::async
