#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace brindel::test {

std::string brindel_exe() {
    const char* exe = std::getenv("BRINDEL_EXE");
    return exe != nullptr ? exe : "brindel";
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::vector<int>& closed, ErrorStream err_stream) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (err_stream == ErrorStream::Terminal) {
        // err[0] is the terminal's master side, err[1] the child's side.
        err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* name = err[0] >= 0 && grantpt(err[0]) == 0 && unlockpt(err[0]) == 0 ? ptsname(err[0]) : nullptr;
        err[1] = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (err[1] < 0) throw std::runtime_error("no pseudo-terminal");
        termios raw{};
        tcgetattr(err[1], &raw);
        cfmakeraw(&raw);  // newlines as written, no "\r\n"
        tcsetattr(err[1], TCSANOW, &raw);
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (err_stream == ErrorStream::UnreadPipe && fcntl(err[1], F_SETPIPE_SZ, 4096) < 0)
        throw std::runtime_error("F_SETPIPE_SZ failed");
    // An entry of `env` replaces an inherited one of the same name: the first of two would win.
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
        const bool replaced = std::any_of(env.begin(), env.end(),
                                          [&](const std::string& mine) { return name_of(mine) == name_of(*e); });
        if (!replaced) envs.emplace_back(*e);
    }
    for (const auto& e : env) envs.push_back(e);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : closed) close(fd);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        // A child must not inherit the test's blocked or ignored SIGINT.
        signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    if (err_stream == ErrorStream::UnreadPipe) {
        unread_fd_ = err[0];
    } else {
        err_fd_ = err[0];
    }
}

Child::~Child() {
    if (!exit_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    if (unread_fd_ >= 0) close(unread_fd_);
    if (unread_out_fd_ >= 0) close(unread_out_fd_);
}

void Child::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};  // a negative fd is skipped
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
}

static bool wait_for(Child& c, const std::string& (Child::*stream)() const, const std::string& needle,
                     std::chrono::milliseconds timeout, void (Child::*pump)(std::chrono::milliseconds)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while ((c.*stream)().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) return false;
        (c.*pump)(std::chrono::milliseconds(20));
    }
    return true;
}

bool Child::wait_for_out(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_for(*this, &Child::out, needle, timeout, &Child::pump);
}

bool Child::wait_for_err(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_for(*this, &Child::err, needle, timeout, &Child::pump);
}

bool Child::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        pump(std::chrono::milliseconds(20));
    }
    return true;
}

void Child::read_for(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now())
        pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - now), std::chrono::milliseconds(20)));
}

std::size_t Child::out_lines() {
    pump(std::chrono::milliseconds(0));
    std::size_t n = 0;
    for (char ch : out_) n += ch == '\n';
    return n;
}

void Child::send_signal(int sig) { kill(pid_, sig); }

void Child::close_out() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
}

void Child::block_out() {
    if (out_fd_ < 0) return;
    // A pipe's read end opened again for writing gives this side a write end of the same pipe.
    const int fill = open(("/proc/self/fd/" + std::to_string(out_fd_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fill < 0) throw std::runtime_error("cannot open the output pipe for writing");
    const std::string page(4096, 'x');
    while (write(fill, page.data(), page.size()) > 0) {
    }
    while (write(fill, page.data(), 1) > 0) {
    }
    close(fill);
    unread_out_fd_ = out_fd_;
    out_fd_ = -1;
}

std::size_t Child::unread_err_bytes() const {
    int n = 0;
    if (unread_fd_ < 0 || ioctl(unread_fd_, FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
}

std::string Child::take_unread_err() {
    std::string text;
    char buf[4096];
    for (std::size_t left = unread_err_bytes(); left > 0;) {
        const ssize_t n = read(unread_fd_, buf, std::min(left, sizeof buf));
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
    return text;
}

Exit Child::wait(std::chrono::milliseconds timeout) {
    if (exit_) return *exit_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool killed = false;
    for (;;) {
        pump(std::chrono::milliseconds(10));
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (!killed && std::chrono::steady_clock::now() >= until) {
            kill(pid_, SIGKILL);
            killed = true;
        }
    }
    // Drain what is left in the pipes.
    for (int i = 0; i < 50; ++i) {
        const auto before = out_.size() + err_.size();
        pump(std::chrono::milliseconds(5));
        if (out_.size() + err_.size() == before) break;
    }
    Exit e;
    if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    e.out = out_;
    e.err = err_;
    exit_ = e;
    return e;
}

Exit run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
         std::chrono::milliseconds timeout) {
    Child c(program, args, env);
    return c.wait(timeout);
}

Exit run_brindel(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 std::chrono::milliseconds timeout) {
    return run(brindel_exe(), args, env, timeout);
}


unsigned short free_udp_port(unsigned count) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 30000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto base = static_cast<unsigned short>(pick(rng));
        bool all_free = true;
        for (unsigned i = 0; i < count && all_free; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<unsigned short>(base + i));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            all_free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
        }
        if (all_free) return base;
    }
    throw std::runtime_error("no free UDP port range found");
}

}  // namespace brindel::test
