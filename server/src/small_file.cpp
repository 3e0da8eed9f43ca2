/*
 * Opens the path, checks the open descriptor, then reads in a loop into a buffer one byte larger
 * than the bound and trims it to what arrived. Every return after a successful open comes after
 * the close.
 */
#include "small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sorvel::server {

Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes, const std::string& what,
                                    bool* missing) {
    if (missing) *missing = false;
    // Opened without waiting and checked before reading.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since building the message could change errno.
        const int error = errno;
        if (missing) *missing = error == ENOENT;
        return err("cannot read " + what + ": " + std::strerror(error));
    }
    struct stat st {};
    // Asks the descriptor, not the path, so the file checked is the file read even if the path is
    // replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return err(what + " is not a regular file");
    }
    if (st.st_size > static_cast<off_t>(max_bytes)) {
        ::close(fd);
        return err(what + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    // The file may grow between the check and the read: one byte past the
    // bound tells.
    std::string text(max_bytes + 1, '\0');
    std::size_t length = 0;
    // One read may give less than asked. With max_bytes 4 the buffer holds 5: a 4-byte file stops
    // at length 4 and passes, a longer one reaches 5 and is refused.
    while (length < text.size()) {
        const ssize_t got = ::read(fd, text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return err("cannot read " + what + ": " + std::strerror(error));
        }
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (length > max_bytes) return err(what + " is larger than " + std::to_string(max_bytes) + " bytes");
    text.resize(length);
    return text;
}

}  // namespace sorvel::server
