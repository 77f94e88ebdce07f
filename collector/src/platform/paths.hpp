#pragma once
// Where the collector keeps its data and its logs on Linux (XDG base directories).
#include <filesystem>

namespace platform {

// $XDG_DATA_HOME/Busvane when XDG_DATA_HOME is an absolute path, else $HOME/.local/share/Busvane;
// with HOME unset or empty the folder lies under the current folder ".".
std::filesystem::path data_dir();

// $XDG_STATE_HOME/Busvane, else $HOME/.local/state/Busvane (same rules as data_dir).
std::filesystem::path log_dir();

}  // namespace platform
