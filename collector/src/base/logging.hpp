#pragma once
#include <string_view>

namespace logging {
// Levelled log lines to standard output, filtered by directives ("info", "debug",
// "bv_collector=debug", comma-separated); unparseable directives are skipped.
void init(std::string_view directives);
}  // namespace logging
