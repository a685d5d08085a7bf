// Which route table a next-hop look-up uses.
#pragma once

namespace tessarin::peers {

enum class NextHopPolicy : int { LeastHop = 0, LeastCost = 1 };

}  // namespace tessarin::peers
