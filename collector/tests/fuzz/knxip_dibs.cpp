// parse_dibs and parse_search_response on arbitrary description blocks.
#include "knxip_fuzz_main.hpp"

KNXIP_FUZZ_TARGET(knxip_checks::check_dibs(in))
