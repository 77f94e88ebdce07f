// The body parsers (connect response, tunnelling request and ack, connection state, disconnect,
// routing lost message) on arbitrary bodies.
#include "knxip_fuzz_main.hpp"

KNXIP_FUZZ_TARGET(knxip_checks::check_bodies(in))
