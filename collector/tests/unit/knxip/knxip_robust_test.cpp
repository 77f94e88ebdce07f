// Malformed input for every parser: every truncation and a fixed set of random mutations of real
// frames. Run under AddressSanitizer, this catches any read past a buffer; the property checks
// are the same as the fuzz targets'.
#include <gtest/gtest.h>

#include <random>

#include "../../fuzz/knxip_checks.hpp"
#include "knxip/knxip_hex.hpp"

using knxip::Bytes;
using knxip::ByteView;
using knxip_test::hex;

namespace {

const char* const kSeeds[] = {
    "06 10 04 20 00 15 04 01 00 00 29 00 BC D0 00 03 0A 03 01 00 81",
    "06 10 04 20 00 1E 04 01 01 00 2B 07 03 01 02 04 02 7C 2C BC 00 08 0A 03 E3 00 80 0C 1A 37",
    "06 10 02 06 00 14 01 00 08 01 7F 00 00 01 0E 57 04 04 00 02",
    "06 10 05 30 00 11 29 00 BC D0 00 02 0A 03 01 00 81",
    "06 10 02 04 00 46 36 01 02 00 00 01 00 00 00 00 00 00 00 00 E0 00 17 0C 00 00 00 00 00 00 62 75 73"
    " 76 61 6E 65 2D 74 65 73 74 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 02 02 01 03 01"
    " 04 01 05 01",
};

std::string breach(const char* e) { return e ? e : ""; }

// Every check on one input, also on the input with its KNXnet/IP header taken off.
void check_all(ByteView in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  for (ByteView b : {in, in.size() > 6 ? in.subspan(6) : ByteView{}, in.size() > 10 ? in.subspan(10) : ByteView{}}) {
    // Copy into an allocation of exactly the input's size so ASan sees any overrun.
    const Bytes exact(b.begin(), b.end());
    const ByteView v(exact);
    ASSERT_EQ(breach(knxip_checks::check_frame(v)), "") << knxip_test::to_hex(in);
    ASSERT_EQ(breach(knxip_checks::check_cemi(v)), "") << knxip_test::to_hex(in);
    ASSERT_EQ(breach(knxip_checks::check_tpdu(v)), "") << knxip_test::to_hex(in);
    ASSERT_EQ(breach(knxip_checks::check_bodies(v)), "") << knxip_test::to_hex(in);
    ASSERT_EQ(breach(knxip_checks::check_dibs(v)), "") << knxip_test::to_hex(in);
  }
  ASSERT_EQ(breach(knxip_checks::check_address(text)), "") << knxip_test::to_hex(in);
}

TEST(KnxipRobust, EveryTruncation) {
  for (const char* s : kSeeds) {
    const Bytes full = hex(s);
    for (std::size_t n = 0; n <= full.size(); ++n) check_all(ByteView(full).first(n));
  }
}

TEST(KnxipRobust, LyingLengthFields) {
  // Each length-like byte of the seeds set to every value.
  for (const char* s : kSeeds) {
    const Bytes full = hex(s);
    for (std::size_t at : {std::size_t{4}, std::size_t{5}, std::size_t{6}, std::size_t{11}, std::size_t{18}}) {
      if (at >= full.size()) continue;
      for (int v = 0; v < 256; ++v) {
        Bytes m = full;
        m[at] = static_cast<uint8_t>(v);
        check_all(m);
      }
    }
  }
}

TEST(KnxipRobust, RandomMutations) {
  std::mt19937 rng(20240611);
  for (const char* s : kSeeds) {
    const Bytes full = hex(s);
    for (int round = 0; round < 4000; ++round) {
      Bytes m = full;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !m.empty(); ++e) m[rng() % m.size()] = static_cast<uint8_t>(rng());
      m.resize(rng() % (full.size() + 8), static_cast<uint8_t>(rng()));
      check_all(m);
    }
  }
}

}  // namespace
