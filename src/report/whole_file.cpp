#include "report/whole_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/result.hpp"

namespace brindel {

namespace {

// How a file goes to its path.
enum class FileWay { Replace, Direct };

struct FileTarget {
    FileWay way = FileWay::Replace;
    // The file to replace (a symbolic link's target, so that the link stays)
    // or to open; empty for standard output or standard error.
    std::string path;
    int fd = -1;  // standard output or standard error, written as they are
};

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string failure_text(std::string_view what, const std::string& path, const std::string& why) {
    return fmt::format("Failed to write {} {}: {}", what, path, why);
}

// The directory that holds `path` ("." for a bare name).
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

// A file is replaced (write, sync, rename) only where that replaces a plain
// file: a device node, a FIFO or the link /dev/stdout replaced by a regular
// file would silently take away what the user pointed at, so they are written
// as they are. Everything is checked as far as it can be before the run, so
// that a file that cannot be written fails the start and not the end.
Result<FileTarget> file_target(const std::string& path, std::string_view what) {
    using R = Result<FileTarget>;
    if (path.empty()) return R::failure(failure_text(what, path, error_text(ENOENT)));
    if (path == "/dev/stdout") return FileTarget{FileWay::Direct, {}, STDOUT_FILENO};
    if (path == "/dev/stderr") return FileTarget{FileWay::Direct, {}, STDERR_FILENO};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return R::failure(failure_text(what, path, error_text(errno)));
        struct stat link {};
        // A dangling link would make the rename replace the link itself.
        if (::lstat(path.c_str(), &link) == 0) {
            return R::failure(failure_text(what, path, "it is a symbolic link to nothing"));
        }
        const std::string dir = directory_of(path);
        struct stat d {};
        if (::stat(dir.c_str(), &d) != 0) return R::failure(failure_text(what, path, error_text(errno)));
        if (!S_ISDIR(d.st_mode)) return R::failure(failure_text(what, path, error_text(ENOTDIR)));
        if (::access(dir.c_str(), W_OK | X_OK) != 0) return R::failure(failure_text(what, path, error_text(errno)));
        return FileTarget{FileWay::Replace, path, -1};
    }
    if (S_ISDIR(st.st_mode)) return R::failure(failure_text(what, path, error_text(EISDIR)));
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        if (::access(path.c_str(), W_OK) != 0) return R::failure(failure_text(what, path, error_text(errno)));
        return FileTarget{FileWay::Direct, path, -1};
    }
    if (!S_ISREG(st.st_mode)) {
        return R::failure(failure_text(what, path, "it is neither a regular file, a character device nor a FIFO"));
    }
    std::string file = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return R::failure(failure_text(what, path, error_text(errno)));
        file = resolved;
        std::free(resolved);
    }
    const std::string dir = directory_of(file);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return R::failure(failure_text(what, path, error_text(errno)));
    return FileTarget{FileWay::Replace, file, -1};
}

// The process's file mode mask, read without changing it (umask(2) would,
// for every thread at once).
mode_t file_mode_mask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 022;
    char line[256];
    unsigned mask = 022;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(status);
    return static_cast<mode_t>(mask);
}

std::optional<std::string> write_directly(std::string_view what, const std::string& shown, const FileTarget& target,
                                          std::string_view text) {
    int fd = target.fd;
    if (fd < 0) {
        fd = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return failure_text(what, shown, error_text(errno));
    }
    const bool written = write_all(fd, text);
    const int error = errno;
    if (target.fd < 0) ::close(fd);
    if (!written) return failure_text(what, shown, error_text(error));
    return std::nullopt;
}

// The temporary file sits in the target's directory, because rename replaces
// a file atomically only within one file system. Its name is unpredictable
// and made with exclusive creation, so that nobody can plant a link or a file
// in its place beforehand. It is synced before the rename so that a crash
// leaves the old file or the new one, not an empty file under the new name.
std::optional<std::string> replace_file(std::string_view what, const std::string& shown, const std::string& path, std::string_view text) {
    const auto failure = [&](int error) { return failure_text(what, shown, error_text(error)); };
    const std::size_t slash = path.rfind('/');
    const std::string dir = directory_of(path);
    const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    std::string temp = fmt::format("{}.{}.XXXXXX.tmp", prefix, base);
    constexpr int suffix_length = 4;  // ".tmp"
    int fd = ::mkostemps(temp.data(), suffix_length, O_CLOEXEC);
    if (fd < 0) return failure(errno);
    const auto give_up = [&](int error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return failure(error);
    };
    // mkostemps makes the file 0600; the file is as readable as any file the user makes.
    if (::fchmod(fd, 0666 & ~file_mode_mask()) != 0) return give_up(errno);
    if (!write_all(fd, text)) return give_up(errno);
    if (::fsync(fd) != 0) return give_up(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return give_up(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
    // The rename itself lasts once the directory is synced; a failure here
    // leaves a complete file in place, so it is not reported.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_whole_file_path(const std::string& path, std::string_view what) {
    Result<FileTarget> target = file_target(path, what);
    if (!target) return target.error();
    return std::nullopt;
}

std::optional<std::string> write_whole_file(const std::string& path, std::string_view text, std::string_view what) {
    Result<FileTarget> target = file_target(path, what);
    if (!target) return target.error();
    if (target.value().way == FileWay::Direct) return write_directly(what, path, target.value(), text);
    return replace_file(what, path, target.value().path, text);
}

}  // namespace brindel
