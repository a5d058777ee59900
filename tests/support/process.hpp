#pragma once
// Starts the built brindel (or any program) as a child process with pipes on
// its standard streams, for process-level tests. Every wait is bounded.
// A UDP peer of the program is in udp_peer.hpp.

#include <array>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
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

// Where a child's standard error goes.
enum class ErrorStream {
    Pipe,        // a pipe that this side reads: err(), wait_for_err()
    UnreadPipe,  // a pipe of one page that nobody reads: once it is full, the child's writes block
    Terminal,    // a pseudo-terminal in raw mode, read like the pipe
};

class Child {
public:
    // Starts `program` with `args`; `env` entries ("NAME=value") are added to
    // the environment, replacing inherited ones of the same name; the
    // descriptors in `closed` (0, 1 or 2) start closed.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}, const std::vector<int>& closed = {},
          ErrorStream err_stream = ErrorStream::Pipe);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until `needle` shows up on stdout (or stderr) or the timeout passes.
    bool wait_for_out(const std::string& needle, std::chrono::milliseconds timeout);
    bool wait_for_err(const std::string& needle, std::chrono::milliseconds timeout);
    // Waits until `done` holds (checked after each read of the child's output) or the timeout passes.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Reads what the child writes for `duration`.
    void read_for(std::chrono::milliseconds duration);
    // Counts lines on stdout seen so far (reads what is available first).
    std::size_t out_lines();
    void send_signal(int sig);
    // Closes this side of the child's standard output pipe (later writes fail with EPIPE).
    void close_out();
    // Fills the child's standard output pipe and reads it no more: from now on
    // every write the child makes there blocks, as with a reader that stopped.
    void block_out();
    // With ErrorStream::UnreadPipe: the bytes waiting in the pipe.
    std::size_t unread_err_bytes() const;
    // With ErrorStream::UnreadPipe: takes what is waiting in the pipe (once the child has ended).
    std::string take_unread_err();
    // Waits for the child to end (killing it with SIGKILL after the timeout).
    Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void pump(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int unread_fd_ = -1;
    int unread_out_fd_ = -1;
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
