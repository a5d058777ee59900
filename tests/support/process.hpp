#pragma once
// Starts the built brindel (or any program) as a child process with pipes on
// its standard streams, for process-level tests. Every wait is bounded.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace brindel::test {

// The path of the brindel executable under test (from BRINDEL_EXE).
std::string brindel_exe();

struct Exit {
    int status = -1;     // exit status, or -1 when killed by a signal
    int signal = 0;      // the signal that ended it, if any
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error
};

class Child {
public:
    // Starts `program` with `args`; `env` entries ("NAME=value") are added to
    // the environment; the descriptors in `closed` (0, 1 or 2) start closed.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}, const std::vector<int>& closed = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until `needle` shows up on stdout (or stderr) or the timeout passes.
    bool wait_for_out(const std::string& needle, std::chrono::milliseconds timeout);
    bool wait_for_err(const std::string& needle, std::chrono::milliseconds timeout);
    // Waits until `done` holds (checked after each read of the child's output) or the timeout passes.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Counts lines on stdout seen so far (reads what is available first).
    std::size_t out_lines();
    void send_signal(int sig);
    // Closes this side of the child's standard output pipe (later writes fail with EPIPE).
    void close_out();
    // Waits for the child to end (killing it with SIGKILL after the timeout).
    Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void pump(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_, err_;
    std::optional<Exit> exit_;
};

// Runs a program to its end and returns what it printed.
Exit run(const std::string& program, const std::vector<std::string>& args,
         const std::vector<std::string>& env = {},
         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs brindel with `args` to its end.
Exit run_brindel(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A UDP port on 127.0.0.1 that was free a moment ago (and `count` free ports after it).
unsigned short free_udp_port(unsigned count = 1);

}  // namespace brindel::test
