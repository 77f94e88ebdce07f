/*
 * Reads the send flag from a plant's database anew on every call.
 */
#include "core/send_enabled.hpp"

#include "store/store.hpp"

namespace send_enabled {

bool send_enabled(const std::string& db) {
  auto conn = store::open_readonly(db);
  return conn && store::get_meta(*conn, "send_enabled") == std::optional<std::string>("1");
}

}  // namespace send_enabled
