// parse_frame on arbitrary datagrams, then the body parser a receiver would pick for the service.
#include "knxip_fuzz_main.hpp"

namespace {
const char* check(knxip::ByteView in) {
  if (const char* e = knxip_checks::check_frame(in)) return e;
  const auto f = knxip::parse_frame(in);
  if (!f) return nullptr;
  switch (f->service) {
    case knxip::TUNNELLING_REQUEST:
      if (const auto t = knxip::parse_tunnelling_request(f->body)) return knxip_checks::check_cemi(t->cemi);
      return nullptr;
    case knxip::ROUTING_INDICATION:
      return knxip_checks::check_cemi(f->body);
    case knxip::SEARCH_RESPONSE:
    case knxip::DESCRIPTION_RESPONSE:
      return knxip_checks::check_dibs(f->body);
    default:
      return knxip_checks::check_bodies(f->body);
  }
}
}  // namespace

KNXIP_FUZZ_TARGET(check(in))
