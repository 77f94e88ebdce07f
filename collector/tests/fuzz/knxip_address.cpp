// parse_ga, parse_pa and trim on arbitrary text.
#include <string_view>

#include "knxip_fuzz_main.hpp"

KNXIP_FUZZ_TARGET(knxip_checks::check_address(
    std::string_view(reinterpret_cast<const char*>(in.data()), in.size())))
