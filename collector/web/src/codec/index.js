// The datapoint codec: type texts, decoding and encoding of group telegram values.
export { DPT_SIZE, UNITS, DPT_NAME, BOOL_TXT, HVAC, DAYS, parseDpt, dptUnit } from "./dpt.js";
export { hexBytes, rawText, dec9, decode, dptOf, dec, newDecodeGeneration } from "./decode.js";
export { encodeValue, enc9v, encFloat32, hexOf } from "./encode.js";
export { fNum, fPlain, setNumberLocale, numberLocale } from "./num.js";
export { gaToStr } from "./addr.js";
