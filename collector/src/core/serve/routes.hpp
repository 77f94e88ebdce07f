#pragma once
// The per-plant route table and the /p/{id} forwarding.
#include <memory>

#include "core/app.hpp"
#include "http/http.hpp"

// A handler of a plant's route table: its own copy of the plant's App, the request, the reply.
using AppHandler = void (*)(const App& app, http::Request&& req, http::Reply reply);

// The whole table of one plant, behind its request guard.
http::Handler plant_router(App app);
// The forwarding of /p/{id}, /p/{id}/ and /p/{id}/{*rest} to a registered plant's table.
void dispatch_plant(const std::shared_ptr<PlantRegistry>& registry, http::Request&& req, http::Reply reply);
// What the server serves: plant "main" at the root plus the forwarding routes.
http::Handler root_router(App main_app);
// Server settings: time-outs (BV_HTTP_TIMEOUT_MS shortens them for tests) and the connection
// caps, from which the ingress proxy's address is exempt per peer.
http::ServerOptions server_options();
