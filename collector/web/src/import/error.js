// Import failures: an Error with the message shown to the user and optional markers such as
// `code` "PW" (password needed) and `wrong` (the password did not fit).
export function importError(message, extra) {
  return Object.assign(new Error(message), extra);
}
