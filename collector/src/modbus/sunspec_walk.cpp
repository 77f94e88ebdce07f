// The SunSpec discovery: marker search, then the chain of models, each body read in chunks.
#include "modbus/sunspec_walk.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/rt_asio.hpp"
#include "modbus/client.hpp"

namespace modbus {

namespace asio = boost::asio;

// Bases are tried in the order of kBases (40000, 0, 50000), and the first one holding both marker
// registers wins.
asio::awaitable<std::optional<uint16_t>> find_marker(const RegReader& read) {
  for (uint16_t base : kBases) {
    ReadResult r = co_await read(base, 2);
    if (auto* f = std::get_if<Failure>(&r)) {
      // When the device cannot be reached, the remaining bases would only cost further waits.
      // Other failures, such as an exception for an address that does not exist, just rule out
      // this base.
      if (unreachable(f->why)) co_return std::nullopt;
      continue;
    }
    const auto& v = std::get<Values>(r);
    if (v.size() == 2 && v[0] == kMarker[0] && v[1] == kMarker[1]) co_return base;
  }
  co_return std::nullopt;
}

// The reader is taken by value so that it lives in the coroutine frame across every suspension;
// find_marker borrows it from there.
asio::awaitable<nlohmann::json> sunspec_walk(uint8_t unit, RegReader read) {
  const auto base = co_await find_marker(read);
  if (!base)
    co_return nlohmann::json{
        {"error", fmt::format("Kein SunSpec unter Unit-ID {} gefunden (Kennung „SunS“ an 40000, 0 und 50000 nicht "
                              "vorhanden)",
                              unit)},
        {"ok", false}};
  auto models = nlohmann::json::array();
  uint32_t header = uint32_t(*base) + 2;  // 32 bits: base 65534 would wrap a 16-bit address
  // A header needs two registers and its body starts right after them, so 65533 is the last start
  // that keeps both in the address space. kMaxModels ends a chain that has no end mark.
  for (int taken = 0; taken < kMaxModels && header <= 65533; ++taken) {
    ReadResult h = co_await read(static_cast<uint16_t>(header), 2);
    // A failed header read discards the models gathered so far, unlike a failed body read, which
    // costs only that model's points.
    if (auto* f = std::get_if<Failure>(&h)) co_return nlohmann::json{{"error", f->error.message}, {"ok", false}};
    const uint16_t id = std::get<Values>(h)[0], len = std::get<Values>(h)[1];
    if (id == 0xFFFF || len == 0) break;
    Values body;
    body.reserve(len);
    for (uint32_t at = header + 2; body.size() < len;) {
      if (at > 65535) break;
      // One read carries at most 125 registers: a length of 300 is fetched as 125, 125 and 50.
      const auto chunk = static_cast<uint16_t>(std::min<size_t>(125, len - body.size()));
      ReadResult c = co_await read(static_cast<uint16_t>(at), chunk);
      if (std::holds_alternative<Failure>(c)) break;
      const auto& v = std::get<Values>(c);
      body.insert(body.end(), v.begin(), v.end());
      at += chunk;
    }
    nlohmann::json entry{{"addr", header}, {"id", id}, {"len", len}, {"name", model_name(id)}};
    // Offsets hold only for a complete body. After a broken read the model is still listed, but
    // without points.
    if (body.size() == len) {
      if (auto points = decode(id, body)) {
        auto list = nlohmann::json::array();
        for (const auto& p : *points) list.push_back(point_json(p));
        entry["points"] = std::move(list);
      }
    }
    models.push_back(std::move(entry));
    // Length excludes the two header registers: a model at 40002 with length 66 is followed by one
    // at 40070.
    header += uint32_t(len) + 2;
  }
  co_return nlohmann::json{{"ok", true}, {"sunspec", {{"base", *base}, {"models", std::move(models)}, {"unit", unit}}}};
}

void sunspec(std::string host, uint16_t port, uint8_t unit, std::function<void(nlohmann::json)> done) {
  RegReader read = [host, port, unit](uint16_t addr, uint16_t count) {
    return read_async(pool(), host, port, unit, Kind::holding, addr, count, timings().sunspec);
  };
  // The coroutine outlives this call, hence the captured copies of host and port. An exception
  // becomes an error answer, so done runs either way.
  asio::co_spawn(rt::io(), sunspec_walk(unit, std::move(read)),
                 [done = std::move(done)](std::exception_ptr e, nlohmann::json answer) {
                   if (e) answer = nlohmann::json{{"error", "Verbindung unterbrochen (interner Fehler)"}, {"ok", false}};
                   done(std::move(answer));
                 });
}

}  // namespace modbus
