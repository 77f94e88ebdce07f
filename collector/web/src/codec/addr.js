// KNX address texts.

// 16-bit group address as "{main}/{middle}/{sub}" (bits 11-15, 8-10, 0-7).
export function gaToStr(a) {
  return `${(a >> 11) & 31}/${(a >> 8) & 7}/${a & 255}`;
}
