#include "core/flags.hpp"

#include "store/store.hpp"

namespace flags {

void load_from(const std::string& main_db) {
  // Each flag is read through its own read-only connection; a missing database leaves it off.
  if (auto db = store::open_readonly(main_db); db.ok())
    if (store::get_meta(*db, "server_mode") == std::optional<std::string>("1")) SERVER_MODE = true;
  if (auto db = store::open_readonly(main_db); db.ok())
    if (store::get_meta(*db, "lock_local") == std::optional<std::string>("1")) LOCK_LOCAL = true;
}

}  // namespace flags
