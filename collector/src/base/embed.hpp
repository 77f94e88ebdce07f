#pragma once
// Embeds a file of collector/web into the program as read-only bytes (assembler .incbin).
// BV_EMBED(sym, "icons/icon-180.png") defines sym() returning the bytes as a string_view;
// BV_EMBED_AT(dir, sym, relpath) does the same for a file below another folder (the built page).
#include <string_view>

#define BV_EMBED_STR2(x) #x
#define BV_EMBED_STR(x) BV_EMBED_STR2(x)

#define BV_EMBED(sym, relpath) BV_EMBED_AT(BV_WEB_DIR, sym, relpath)

#define BV_EMBED_AT(dir, sym, relpath)                                                       \
  extern "C" const char bv_embed_##sym##_begin[];                                            \
  extern "C" const char bv_embed_##sym##_end[];                                              \
  asm(".section .rodata\n"                                                                   \
      ".global bv_embed_" #sym "_begin\n"                                                    \
      "bv_embed_" #sym "_begin:\n"                                                           \
      ".incbin \"" BV_EMBED_STR(dir) "/" relpath "\"\n"                                \
      ".global bv_embed_" #sym "_end\n"                                                      \
      "bv_embed_" #sym "_end:\n"                                                             \
      ".byte 0\n"                                                                            \
      ".previous\n");                                                                        \
  std::string_view sym() {                                                                   \
    return std::string_view(bv_embed_##sym##_begin,                                          \
                            static_cast<size_t>(bv_embed_##sym##_end - bv_embed_##sym##_begin)); \
  }
