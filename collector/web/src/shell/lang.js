// The language of this copy of the page. The build writes each copy's values in place of these
// (German ones, used as they stand by the tests).
export const LANG = 'de';
export const LOCALE = 'de-AT';
export const SRV_TABLE = [];
