// Files in the home folder belong to the service's user, whoever runs the
// command.
//
// Run as root (a console run, --restore, --check) in a home folder that
// belongs to another user, the process acts on files as that user: it takes
// the user's file-system identity (setfsuid, setfsgid) before any thread
// starts, so every thread inherits it. Every file it makes then belongs to
// the service's user, and a file the service could not open cannot be opened
// here either, so a root-owned file is found by the command that would
// otherwise have made it. The process keeps root's other rights (binding a
// port below 1024). A file that cannot be opened is named with the reason,
// its owner and mode, and who asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vh::host {

// When this process runs as root and `folder` belongs to another user, acts
// on files as that user from here on and returns the user's name; else
// nothing changes and nullopt is returned. Throws std::runtime_error when
// the identity cannot be taken. Call before any thread starts.
std::optional<std::string> ActAsOwnerOf(const std::filesystem::path& folder);

// "<file>: cannot <what>: <reason> (it belongs to <user>:<group>, mode 0600;
// this process acts on files as <user>)"; the part in brackets when the file
// exists.
std::string CannotOpen(const std::filesystem::path& file, int error, const std::string& what = "be opened");

}  // namespace vh::host
