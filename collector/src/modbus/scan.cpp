// The scan's run: reachability probes of every target, then the identification of the open ones.
#include "modbus/scan.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/rt_asio.hpp"
#include "modbus/client.hpp"
#include "modbus/sunspec.hpp"
#include "platform/ifaces.hpp"

namespace modbus {
namespace {

using boost::system::error_code;
using asio::redirect_error;
using asio::use_awaitable;

// Upper bound of probes running at once; run_scan starts fewer when there are fewer targets. One
// /24 with the three default ports gives 762 targets, so about 8 rounds, or some 4.8 s at 600 ms
// each if nothing answers.
constexpr size_t kProbes = 96;
constexpr size_t kIdentifications = 8;
// Tried in this order; identify stops at the first unit that returns the marker.
constexpr uint8_t kUnits[] = {1, 126, 3, 71, 2};

struct Target {
  nets::Ipv4 ip;
  uint16_t port;
};

// Everything of one scan lives on one strand: the shared lists need no lock.
struct Run {
  Run(Strand s, const Timings& t) : strand(s), timings(t), all_done(s) {}
  Strand strand;
  Timings timings;
  steady::time_point deadline;
  std::vector<Target> targets;
  // Position in the list of the running stage: `targets` for the probers, then `open` for the
  // identifiers. stage sets it back to 0 in between.
  size_t next = 0;
  std::vector<Target> open;
  std::vector<nlohmann::json> devices;
  asio::steady_timer all_done;  // woken when the last worker of a stage ends
  size_t running = 0;
};

// One of several equal workers. Nothing suspends between the test of `next` and its increment, so
// no two workers take the same target. The deadline is checked only before a new target; a probe
// already begun runs to its end.
asio::awaitable<void> prober(std::shared_ptr<Run> run) {
  asio::steady_timer timer(run->strand);
  while (run->next < run->targets.size() && steady::now() < run->deadline) {
    const Target t = run->targets[run->next++];
    tcp::socket sock(run->strand);
    // Cancelling the timer does not recall a handler that is already queued, and that handler
    // could run after `sock` is gone. The flag outlives this round through the shared pointer and
    // tells the handler to leave `sock` alone.
    auto live = std::make_shared<bool>(true);
    timer.expires_after(run->timings.probe);
    timer.async_wait([live, &sock](const error_code& e) {
      if (e || !*live) return;
      error_code ignored;
      sock.cancel(ignored);
      *live = false;
    });
    error_code ec;
    co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4(t.ip), t.port), redirect_error(use_awaitable, ec));
    // False when the timer fired first; the target then counts as closed even if the connect
    // succeeded at the same moment.
    const bool in_time = *live;
    *live = false;
    timer.cancel();
    if (in_time && !ec) run->open.push_back(t);
    sock.close(ec);
  }
}

// Gives a record for every open port: without a marker on any unit and base it keeps `sunspec`
// false and unit 1.
asio::awaitable<nlohmann::json> identify(Target t, ms limit) {
  const std::string host = text::ipv4_text(t.ip);
  nlohmann::json rec{{"host", host}, {"port", t.port}, {"sunspec", false}, {"unit", 1}};
  for (uint8_t unit : kUnits) {
    for (uint16_t base : kBases) {
      ReadResult r = co_await read_async(pool(), host, t.port, unit, Kind::holding, base, 2, limit);
      if (auto* f = std::get_if<Failure>(&r)) {
        // Leaves only the loop over the bases. The next unit is still asked, so a silent unit
        // costs one failed read instead of one for each base. After a device exception the next
        // base is tried.
        if (unreachable(f->why)) break;
        continue;
      }
      const auto& v = std::get<Values>(r);
      if (v[0] != kMarker[0] || v[1] != kMarker[1]) continue;
      rec["sunspec"] = true;
      rec["unit"] = unit;
      rec["base"] = base;
      // The marker takes two registers, the model's id and length two more, so the body of the
      // first model starts at base + 4. If this read fails, the device still counts as SunSpec,
      // just without its names.
      ReadResult id = co_await read_async(pool(), host, t.port, unit, Kind::holding, static_cast<uint16_t>(base + 4),
                                          64, limit);
      if (auto* regs = std::get_if<Values>(&id)) {
        const Regs all(*regs);
        rec["manufacturer"] = regs_str(all.subspan(0, 16));
        rec["model"] = regs_str(all.subspan(16, 16));
        rec["version"] = regs_str(all.subspan(40, 8));
        rec["serial"] = regs_str(all.subspan(48, 16));
      }
      co_return rec;
    }
  }
  co_return rec;
}

asio::awaitable<void> identifier(std::shared_ptr<Run> run) {
  while (run->next < run->open.size() && steady::now() < run->deadline) {
    const Target t = run->open[run->next++];
    nlohmann::json rec = co_await identify(t, run->timings.identify);
    co_await asio::post(run->strand, use_awaitable);  // back on the scan's strand
    run->devices.push_back(std::move(rec));
  }
}

// Starts n workers on the run's strand and waits until every one has ended.
template <class Worker>
asio::awaitable<void> stage(std::shared_ptr<Run> run, size_t n, Worker worker) {
  // Both counters must be set before the first worker starts, as the workers read `next` and their
  // completion lowers `running`.
  run->next = 0;
  run->running = n;
  run->all_done.expires_at(steady::time_point::max());
  for (size_t i = 0; i < n; ++i) {
    // The exception is dropped on purpose of the count: a worker that throws still lowers
    // `running`, otherwise the stage would wait for ever.
    asio::co_spawn(run->strand, worker(run), [run](std::exception_ptr) {
      asio::post(run->strand, [run] {
        // Moving the expiry into the past ends a pending wait with an error, which lands in `ec`,
        // and lets a wait begun later return at once. The wake-up is therefore not lost in either
        // order.
        if (--run->running == 0) run->all_done.expires_at(steady::time_point::min());
      });
    });
  }
  error_code ec;
  while (run->running > 0) co_await run->all_done.async_wait(redirect_error(use_awaitable, ec));
}

uint64_t order_key(const nlohmann::json& d) {
  uint32_t ip = 0;
  if (auto a = text::parse_ipv4(d.value("host", ""))) ip = uint32_t((*a)[0]) << 24 | (*a)[1] << 16 | (*a)[2] << 8 | (*a)[3];
  return uint64_t(ip) << 16 | d.value("port", 0);
}

AsyncMutex& scan_lock() {
  static AsyncMutex m;
  return m;
}

asio::awaitable<nlohmann::json> run_scan(std::shared_ptr<Run> run, ScanPlan plan) {
  co_await scan_lock().lock();
  // Releases the lock on every way out, an exception included, so that the next scan can start.
  Unlock unlock(scan_lock());
  co_await asio::post(run->strand, use_awaitable);
  // Set only once the lock is held: time spent waiting for another scan does not use up the
  // budget.
  run->deadline = steady::now() + run->timings.scan_budget;
  for (const auto& h : plan.hosts)
    for (uint16_t p : plan.ports) run->targets.push_back({h, p});
  if (!run->targets.empty()) co_await stage(run, std::min(kProbes, run->targets.size()), prober);
  if (!run->open.empty()) co_await stage(run, std::min(kIdentifications, run->open.size()), identifier);
  // The identifiers finish in any order; sorting makes the answer independent of it.
  std::stable_sort(run->devices.begin(), run->devices.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return order_key(a) < order_key(b); });
  co_return nlohmann::json{{"devices", std::move(run->devices)}, {"networks", nets::prefix_text(plan.prefixes)}};
}

}  // namespace

void scan(ModbusScanQ q, std::function<void(nlohmann::json)> done, const Timings& t) {
  ScanPlan plan = scan_plan(q, q.only == "1" ? std::vector<nets::Ipv4>{} : platform::interface_ipv4s());
  // Taken before `plan` is moved into the coroutine, because the answer after an exception needs
  // the networks too.
  auto networks = nets::prefix_text(plan.prefixes);
  auto run = std::make_shared<Run>(asio::make_strand(rt::io()), t);
  asio::co_spawn(run->strand, run_scan(run, std::move(plan)),
                 [run, networks, done = std::move(done)](std::exception_ptr e, nlohmann::json answer) {
                   // A failed scan gives an answer of the same shape with no devices, so `done` is
                   // called in both cases.
                   if (e) answer = nlohmann::json{{"devices", nlohmann::json::array()}, {"networks", networks}};
                   done(std::move(answer));
                 });
}

}  // namespace modbus
