#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vantrel {

namespace {

std::unexpected<Error> os_error(int code) { return std::unexpected(Error(std::system_category().message(code))); }

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    // Closes now so a failed close (a delayed write error on some file systems) can be reported.
    int close() noexcept {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Creates a fresh temporary file beside `path`; O_EXCL so a leftover or a concurrent writer's file
// is never reused.
Result<std::pair<int, std::filesystem::path>> create_temporary(const std::filesystem::path& path, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    const auto dir = path.parent_path();
    for (int attempt = 0;; ++attempt) {
        auto name = fmt::format(".{}.tmp.{}.{}", path.filename().string(), ::getpid(), counter++);
        auto temp = dir.empty() ? std::filesystem::path(name) : dir / name;
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return std::pair{fd, std::move(temp)};
        if (errno != EEXIST || attempt == 16) return os_error(errno);
    }
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    auto created = create_temporary(path, mode);
    if (!created) return std::unexpected(std::move(created.error()));
    Fd file(created->first);
    const std::filesystem::path& temp = created->second;

    Result<void> written = write_all(file.get(), bytes);
    if (written && ::fsync(file.get()) != 0) written = os_error(errno);
    if (const int rc = file.close(); written && rc != 0) written = os_error(errno);
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = os_error(errno);
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }

    // The rename is the commit; flushing the directory makes it survive a power loss. A failure here
    // is not reported, as the new content is already in place and the old one gone.
    const auto dir = path.parent_path();
    Fd directory(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
    return {};
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path, std::size_t max_bytes) {
    // Non-blocking, so a FIFO planted at the path cannot hang the open; its type is checked before
    // anything is read from it.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return os_error(errno);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return os_error(errno);
    if (S_ISDIR(status.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(status.st_mode)) return fail("not a regular file");
    if (static_cast<std::uintmax_t>(status.st_size) > max_bytes) return os_error(EFBIG);
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return os_error(EFBIG);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

}  // namespace vantrel
