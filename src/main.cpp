// Start-up and supervision: reads the command line, installs logging, starts
// the role's main task (bouncer server or walker controller) on the runtime,
// waits for it and reports how it ended.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bouncer.hpp"
#include "cli.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "socket_utils.hpp"
#include "walker.hpp"

namespace {

using namespace brindel;
namespace target = log::target;

// A standard stream that is closed at start would make the first socket take
// its number, and report or log lines would then go into that socket.
void reopen_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

JoinHandle start_role(Args& args) {
    if (args.server) {
        BouncerSettings settings{args.target.value_or("0.0.0.0"), args.base_port, args.num_sessions, args.key,
                                 args.interval, args.output_mode, args.tag, args.recv_buffer, args.send_buffer};
        return spawn([s = std::move(settings)](TaskId) mutable { return run_server(std::move(s)); });
    }
    return spawn([a = std::move(args)](TaskId) mutable { return run_client(std::move(a)); });
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_standard_streams();
    std::signal(SIGPIPE, SIG_IGN);

    try {
        runtime();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }

    Args args = parse_command_line(argc, argv);
    log::install(args.output_mode == OutputMode::JSON ? log::Format::Json : log::Format::Text);
    BRINDEL_DEBUG(target::main, "Args: {}", debug_string(args));

    if (!args.server && !args.target) {
        BRINDEL_ERROR(target::main, "Target must be specified for client mode.");
        end_process(2);
    }
    raise_open_files_limit();

    std::vector<JoinHandle> main_tasks;
    main_tasks.push_back(start_role(args));

    // A main task that panicked or was cancelled is a failed run: "Done" is
    // still written, but the exit status says so.
    int status = 0;
    for (const auto& task : main_tasks) {
        const TaskOutcome outcome = task.wait();
        switch (outcome.kind) {
            case TaskOutcome::Kind::Finished:
                BRINDEL_INFO(target::main, "A main task closed");
                break;
            case TaskOutcome::Kind::Panicked:
                BRINDEL_ERROR(target::main, "A main task panicked: {}", outcome.description);
                status = 1;
                break;
            case TaskOutcome::Kind::Cancelled:
                BRINDEL_ERROR(target::main, "A main task was cancelled: {}", outcome.description);
                status = 1;
                break;
        }
    }
    static constexpr char done[] = "Done\n";
    [[maybe_unused]] const auto written = write(STDOUT_FILENO, done, sizeof done - 1);
    end_process(status);
}
