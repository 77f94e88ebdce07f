#pragma once
// Access to the runtime's Asio objects, for the modules that own sockets.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/rt.hpp"

namespace rt {
boost::asio::io_context& io();
boost::asio::thread_pool& pool();
}  // namespace rt
