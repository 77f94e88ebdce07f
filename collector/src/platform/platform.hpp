#pragma once
// Desktop helpers: opening an address in the user's programs, showing a file in the file
// manager, the Downloads folder.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Starts `xdg-open target` detached (own session, no shell) and returns at once; the child
// inherits standard input, output and error and is reaped when it ends. Failures are ignored.
void open(const std::string& target);

// Shows the file selected in the file manager (FileManager1.ShowItems on the session bus), else
// opens its parent folder; the file itself is never opened. Returns at once; failures are ignored.
void reveal(const std::filesystem::path& path);

// The user's Downloads folder: `xdg-user-dir DOWNLOAD` when it names a folder of its own,
// else $HOME/Downloads; with HOME unset or empty "./Downloads". Neither created nor tested.
std::filesystem::path downloads_dir();

// ---- the pieces, for callers that need to wait and for tests ----

// Starts argv detached as open() does; false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

enum class Shown { file_manager, folder };
// What reveal() does, on the calling thread: tells which way the file was shown.
Shown reveal_now(const std::filesystem::path& path);

// "file://" + the absolute path with every byte but unreserved characters and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);
// The folder reveal() falls back to: the parent of the absolute, normalised path.
std::filesystem::path reveal_folder(const std::filesystem::path& path);

}  // namespace platform
