// parse_cemi and decode_tpdu on arbitrary bytes.
#include "knxip_fuzz_main.hpp"

namespace {
const char* check(knxip::ByteView in) {
  if (const char* e = knxip_checks::check_cemi(in)) return e;
  return knxip_checks::check_tpdu(in);
}
}  // namespace

KNXIP_FUZZ_TARGET(check(in))
