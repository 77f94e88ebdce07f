#pragma once
// The interactive parts of the command-line install: the password prompt and the result report.
#include <optional>
#include <string>

#include "base/error.hpp"

namespace cli {
// The password typed twice on the terminal, or nothing (no terminal, failed read, mismatch).
std::optional<std::string> ask_password();
// Prints "OK" or "FEHLER: {message}" and writes the same text to the setup log; returns r.
Status report(Status r);
// $TMPDIR/bv-collector-setup.log (TMPDIR unset: /tmp).
std::string setup_log_path();
}  // namespace cli
