#pragma once
// The desktop program's log: app.log in the log folder, one line "[<Unix seconds>] <message>" per
// call. Log texts are German.
#include <filesystem>
#include <string_view>

namespace desktop {

// platform::log_dir()/app.log
std::filesystem::path log_path();
// Creates the folder when missing, appends one line (file mode 0666 before the umask), closes the
// file. Never fails its caller.
void log(std::string_view message);

}  // namespace desktop
