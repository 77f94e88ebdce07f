// Speed of the HTTP layer: routing, request reading, JSON writing, and a keep-alive round trip
// over loopback.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"

namespace {

// A table shaped like a plant's: ~55 exact routes, then the forwarding routes.
http::Router plant_like_router() {
  http::Router r;
  // Replies at once with an empty 200, so handler work hardly adds to the routing time.
  auto ok = [](http::Request&&, http::Reply reply) { reply(http::empty(200)); };
  for (int i = 0; i < 54; ++i) r.get("/api/route" + std::to_string(i), ok);
  r.add({"DELETE", "/api/plants/{id}", ok});
  // Three patterns cover the bare id, the id with a slash, and deeper paths, for whatever method.
  r.add({"*", "/p/{id}", ok});
  r.add({"*", "/p/{id}/", ok});
  r.add({"*", "/p/{id}/{*rest}", ok});
  return r;
}

// The router is built once, outside the timed loop. The request is moved into it, so each pass
// needs a new one, and filling it is part of the measured time.
void route(benchmark::State& st, const char* method, const char* path) {
  auto r = plant_like_router();
  for (auto _ : st) {
    http::Request req;
    req.method = method;
    req.path = path;
    r(std::move(req), [](http::Response res) { benchmark::DoNotOptimize(res.status); });
  }
}

// route53 is the last one the loop in plant_like_router registers.
void BM_RouteExact(benchmark::State& st) { route(st, "GET", "/api/route53"); }
BENCHMARK(BM_RouteExact);

// Matches "/p/{id}/{*rest}" with id "anlage-2" and the rest "api/telegrams".
void BM_RouteForwarded(benchmark::State& st) { route(st, "POST", "/p/anlage-2/api/telegrams"); }
BENCHMARK(BM_RouteForwarded);

void BM_ReadJson(benchmark::State& st) {
  static const http::Field fields[] = {{"ga", http::Kind::String},
                                       {"kind", http::Kind::String},
                                       {"small", http::Kind::UInt, false, false, 0, 255},
                                       {"data", http::Kind::String, false, true}};
  http::Request req;
  req.headers.push_back({"Content-Type", "application/json"});
  // Holds the four declared fields plus "note", which is not among them, so skipping an unknown
  // member is timed too.
  req.body = R"({"ga":"1/2/3","kind":"switch","small":1,"data":null,"note":"ignored member"})";
  for (auto _ : st) {
    // A new object each pass, so no pass finds members left by the one before.
    nlohmann::json out;
    auto r = http::read_json(req, fields, out);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadJson);

// Building the 10,000 rows stays outside the loop; only dump is timed. The times mix whole and
// fractional values: row 1 ends in .25, row 4 is whole.
void BM_DumpTelegramRows(benchmark::State& st) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 10000; ++i)
    rows.push_back({{"id", i}, {"t", 1700000000000.0 + i * 1.25}, {"s", "1.1.7"}, {"d", "1/2/3"},
                    {"a", "W"}, {"raw", "0c1a"}, {"sm", false}, {"hop", 6}, {"rep", false}, {"g", true}});
  nlohmann::json doc = {{"rows", rows}};
  size_t bytes = 0;
  for (auto _ : st) {
    std::string s = http::dump(doc);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  // The library expects totals over all iterations, hence the running sum here and the
  // multiplication below.
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_DumpTelegramRows);

void BM_Num(benchmark::State& st) {
  double v = 1700000000123.456;
  for (auto _ : st) {
    benchmark::DoNotOptimize(http::num(v));
    // Gives each pass another number to format. Near 1.7e12 neighbouring doubles lie about 0.00024
    // apart, so adding 0.001 does change v.
    v += 0.001;
  }
}
BENCHMARK(BM_Num);

// One keep-alive GET after another on a single loopback connection.
void BM_LoopbackKeepAlive(benchmark::State& st) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  rt::start();  // one io thread per core, as the collector runs
  // Port 0 lets the system choose a free port; local_port reads it back for the client.
  auto listener = http::bind("127.0.0.1", 0);
  if (!listener) {
    st.SkipWithError(listener.error().chain().c_str());
    return;
  }
  http::Router r;
  r.get("/api/ident", [](http::Request&&, http::Reply reply) {
    reply(http::raw_json(200, R"({"product":"busvane-collector"})"));
  });
  http::serve(*listener, r.handler());
  // The client's own context is never run, because its calls are all blocking ones.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), http::local_port(**listener)});
  // Sends the small request without waiting to fill a packet, a delay that would distort the round
  // trip.
  sock.set_option(asio::ip::tcp::no_delay(true));
  // Lives across passes, as a read may take in bytes beyond the current response.
  boost::beast::flat_buffer buf;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/ident", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (auto _ : st) {
    bhttp::write(sock, req);
    // New each pass, so the parser starts with an empty message.
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    benchmark::DoNotOptimize(res);
  }
  // The library may call this function several times to find its iteration count, so each call
  // ends its own server.
  http::stop_server(**listener);
}
// Much of the round trip is spent waiting on the server's threads, which this thread's CPU time
// would miss.
BENCHMARK(BM_LoopbackKeepAlive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
