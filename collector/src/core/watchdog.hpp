#pragma once
// Serving on the mobile platforms: a probe every second re-binds the port when it stops answering.
#include <cstdint>
#include <memory>
#include <string>

#include "http/http.hpp"

namespace watchdog {
void serve(std::shared_ptr<http::Listener> listener, std::string bind_addr, uint16_t port,
           http::Handler root, http::ServerOptions opts);
}
