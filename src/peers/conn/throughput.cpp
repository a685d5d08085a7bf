#include "peers/conn/throughput.h"

#include <fmt/format.h>

namespace tessarin::peers {

std::string Throughput::debug_string() const {
  return fmt::format("Throughput {{ tx_bytes: {}, rx_bytes: {}, tx_packets: {}, rx_packets: {} }}", tx_bytes(),
                     rx_bytes(), tx_packets(), rx_packets());
}

}  // namespace tessarin::peers
