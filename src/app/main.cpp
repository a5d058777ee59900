// Start-up and supervision: reads the command line, installs logging, starts
// the role's main task (bouncer server or walker controller) on the runtime,
// waits for it and reports how it ended. This is the one place that turns a
// failure into an exit status.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/bouncer.hpp"
#include "app/cli.hpp"
#include "engine/engine.hpp"
#include "engine/io_engine.hpp"
#include "report/report_lines.hpp"
#include "log/log.hpp"
#include "app/role_settings.hpp"
#include "runtime/runtime.hpp"
#include "wire/socket_utils.hpp"
#include "app/walker_controller.hpp"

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

// The role's main task, and where it leaves how the run ended: its exit
// status, or its set-up failure.
struct MainTask {
    JoinHandle handle;
    std::shared_ptr<std::optional<Result<int>>> ended = std::make_shared<std::optional<Result<int>>>();
};

MainTask start_role(const Args& args, Engine& engine) {
    MainTask task;
    if (args.server) {
        task.handle = spawn([s = bouncer_settings(args), &engine, out = task.ended](TaskId) mutable -> Task {
            out->emplace(co_await run_server(std::move(s), engine));
        });
    } else {
        task.handle = spawn([s = walker_settings(args), &engine, out = task.ended](TaskId) mutable -> Task {
            out->emplace(co_await run_client(std::move(s), engine));
        });
    }
    return task;
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_standard_streams();
    std::signal(SIGPIPE, SIG_IGN);

    // --help and --version end here, before any thread is started.
    Args args = parse_command_line(argc, argv);
    log::install(args.output_mode == OutputMode::JSON ? log::Format::Json : log::Format::Text);
    BRINDEL_DEBUG(target::main, "Args: {}", debug_string(args));
    for (const std::string& ignored : args.ignored) BRINDEL_WARN(target::main, "{}", ignored);
    if (const std::string warning = worker_count_warning(); !warning.empty()) {
        BRINDEL_WARN(target::main, "{}", warning);
    }
    if (const Result<void> built = start_runtime(); !built) {
        BRINDEL_ERROR(target::main, "Failed building the Runtime: {}", built.error());
        end_process(1);
    }

    if (!args.server && !args.target) {
        BRINDEL_ERROR(target::main, "Target must be specified for client mode.");
        end_process(2);
    }
    raise_open_files_limit();
    // The engine is chosen before anything is served or sent, so that a
    // forced engine that cannot run fails the start-up like a bad argument.
    // It lives until the process ends: its loops may still hold records when
    // a run's status ends it.
    Result<ChosenEngine> engine = start_chosen_engine(std::getenv("BRINDEL_IO_ENGINE"), runtime().size());
    if (!engine) {
        BRINDEL_ERROR(target::main, "{}", engine.error());
        end_process(1);
    }
    BRINDEL_INFO(target::main, "{}", engine_line(engine.value().choice));

    std::vector<MainTask> main_tasks;
    main_tasks.push_back(start_role(args, *engine.value().engine));

    // A run that ended (interrupt, SIGTERM, duration) ends the process with
    // its status and no "Done" after its totals; a set-up failure with its
    // log line and status 1. A main task that panicked or was cancelled is a
    // failed run too: "Done" is still written, but the exit status says so.
    int status = 0;
    for (const MainTask& task : main_tasks) {
        const TaskOutcome outcome = task.handle.wait();
        if (outcome.kind == TaskOutcome::Kind::Finished && *task.ended) {
            const Result<int>& ended = **task.ended;
            if (ended) end_process(ended.value());
            if (args.server) {
                BRINDEL_ERROR(target::bouncer, "{}", ended.error());
            } else {
                BRINDEL_ERROR(target::walker, "{}", ended.error());
            }
            end_process(1);
        }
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
    // After the report lines and like them: a reader that reads nothing must not hold up the end.
    ReportLines::standard_output().write("Done\n");
    ReportLines::standard_output().settle(report_settle_timeout);
    end_process(status);
}
