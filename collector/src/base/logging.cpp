/*
 * Sets up the default spdlog logger: init reduces the directive text to one level, then builds a
 * stdout logger with that level and installs it. A second call ends at the name clash, so the
 * level and pattern stay as they were.
 */
#include "base/logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>

namespace logging {
namespace {

std::optional<spdlog::level::level_enum> level_of(std::string_view s) {
  if (s == "trace") return spdlog::level::trace;
  if (s == "debug") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warn") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "off") return spdlog::level::off;
  return std::nullopt;
}

}  // namespace

void init(std::string_view directives) {
  auto level = spdlog::level::info;
  size_t pos = 0;
  // Using <= lets an empty text pass once as an empty directive, which level_of rejects, so info
  // stays. The last readable directive wins: "debug,bv_collector=warn" gives warn.
  while (pos <= directives.size()) {
    size_t end = directives.find(',', pos);
    if (end == std::string_view::npos) end = directives.size();
    auto d = directives.substr(pos, end - pos);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    // "target=level" applies to our one target; a plain level sets the default.
    if (auto eq = d.find('='); eq != std::string_view::npos) d = d.substr(eq + 1);
    if (auto l = level_of(d)) level = *l;
    pos = end + 1;
  }
  std::shared_ptr<spdlog::logger> logger;
  try {
    logger = spdlog::stdout_logger_mt("bv");
  } catch (const spdlog::spdlog_ex&) {
    return;  // a logger of this name is already installed: keep it
  }
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(level);
  // Flushes after each line from trace up, so none waits in the stdio buffer.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

}  // namespace logging
