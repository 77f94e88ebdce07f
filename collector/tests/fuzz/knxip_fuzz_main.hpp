/*
 * Turns one check expression into a complete fuzz target, so a source file needs to use the macro
 * only once.
 */
#pragma once
// One libFuzzer entry point per target: runs the named property check and stops on a breach.
#include <cstdio>
#include <cstdlib>

#include "knxip_checks.hpp"

// The expression refers to the input as `in` and yields nullptr or a message. The abort is what
// makes libFuzzer treat the input as a crash.
#define KNXIP_FUZZ_TARGET(check_expr)                                            \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) { \
    const knxip::ByteView in(data, size);                                        \
    (void)in;                                                                    \
    if (const char* breach = (check_expr)) {                                     \
      std::fprintf(stderr, "property broken: %s\n", breach);                     \
      std::abort();                                                              \
    }                                                                            \
    return 0;                                                                    \
  }
