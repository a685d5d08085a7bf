#pragma once
#include <boost/asio/ip/address.hpp>
