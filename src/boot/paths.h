// Paths the start-up derives: the data directory, the running executable's
// directory and the admin UI directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane::boot {

// The data directory: the first argument after the program name when there
// is one (any text, also empty); else $QUORVANE_VUSK_DIR when set (also
// empty); else "{HOME}/.quorvane/vusk", with "/tmp" for an unset HOME.
std::string resolve_data_dir(const std::vector<std::string>& args);

// A directory or file below dir. An empty dir is the current directory, so
// the result is name itself ("node", never "/node"); a dir ending in '/'
// gets no second separator.
std::string path_below(const std::string& dir, const std::string& name);

// The directory of the running executable; none when it cannot be found.
std::optional<std::string> executable_dir();

// The admin UI directory: the first of "ui", "../share/quorvane/ui" and
// "../ui" beside the executable holding a regular file "index.html";
// otherwise the relative path "ui/dist".
std::string find_ui_dir();
// The same search from a given executable directory (none: "ui/dist").
std::string find_ui_dir_from(const std::optional<std::string>& exe_dir);

}  // namespace quorvane::boot
