#pragma once
// Files the user names to the service (its settings, the upstream key): read
// whole, and only when they are regular files of a bounded size, so that a
// FIFO cannot hold start-up, a device cannot fill memory and a directory or
// a symlink loop is said rather than taken for an empty file.
#include <cstddef>
#include <string>

#include "util/result.h"

namespace sorvel::server {

/// The text of `path`, named `what` in errors ("the settings file x.toml"):
/// "cannot read <what>: <os text>", "<what> is not a regular file", "<what> is
/// larger than N bytes". `missing`, when given, is set (and the error
/// answered) when the path names nothing at all.
Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes, const std::string& what,
                                    bool* missing = nullptr);

}  // namespace sorvel::server
