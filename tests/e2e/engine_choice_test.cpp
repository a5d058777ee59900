// The choice of the datagram engine at start-up: BRINDEL_IO_ENGINE, and the
// fall-back to epoll where io_uring is forbidden, as container runtimes'
// seccomp profiles forbid it (tests/support/without_io_uring.cpp).

#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;

const std::string key = "4242";

// The program that runs a command with io_uring_setup refused (EPERM).
std::string without_io_uring() { return BRINDEL_WITHOUT_IO_URING; }

std::vector<std::string> bouncer_args(unsigned short port, const char* seconds) {
    return {"-s", "-k", key, "-p", std::to_string(port), "-n", "2", "--duration", seconds};
}

std::vector<std::string> walker_args(unsigned short port) {
    return {"-k", key, "-p", std::to_string(port), "-n", "2", "-c", "parallel", "--duration", "1", "127.0.0.1"};
}

// `args` after the program, for running it through without_io_uring.
std::vector<std::string> behind(const std::vector<std::string>& args) {
    std::vector<std::string> all{brindel_exe()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The received count of a walker's final standard totals line ("... pkts_rcvd: N").
long received(const std::string& out) {
    const auto at = out.rfind("pkts_rcvd: ");
    if (at == std::string::npos) return -1;
    return std::stol(out.substr(at + 11));
}

TEST(engine_choice, an_unknown_engine_is_a_set_up_error_before_anything_is_served) {
    const unsigned short port = free_udp_port(2);
    const Exit e = run_brindel(bouncer_args(port, "1"), {"BRINDEL_IO_ENGINE=iouring"});
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find("ERROR brindel: Invalid BRINDEL_IO_ENGINE \"iouring\": it must be uring or epoll"),
              std::string::npos)
        << e.err;
    EXPECT_EQ(e.err.find("Starting server"), std::string::npos) << e.err;
}

TEST(engine_choice, io_uring_is_chosen_where_it_runs_and_epoll_when_asked_for) {
    const unsigned short port = free_udp_port(2);
    const Exit chosen = run_brindel(bouncer_args(port, "0.2"), {"BRINDEL_IO_ENGINE="});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    if (chosen.err.find("INFO brindel: Datagram engine: epoll (io_uring unavailable: ") != std::string::npos) {
        GTEST_SKIP() << "io_uring does not run here: " << chosen.err;
    }
    EXPECT_NE(chosen.err.find("INFO brindel: Datagram engine: io_uring\n"), std::string::npos) << chosen.err;

    const Exit asked = run_brindel(bouncer_args(port, "0.2"), {"BRINDEL_IO_ENGINE=epoll"});
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_NE(asked.err.find("INFO brindel: Datagram engine: epoll (chosen by BRINDEL_IO_ENGINE)\n"), std::string::npos)
        << asked.err;
}

TEST(engine_choice, where_io_uring_is_forbidden_runs_fall_back_to_epoll_and_forcing_it_fails) {
    const unsigned short port = free_udp_port(2);
    const Exit forced = run(without_io_uring(), behind(bouncer_args(port, "1")), {"BRINDEL_IO_ENGINE=uring"});
    if (forced.status == 77) GTEST_SKIP() << forced.err;
    EXPECT_EQ(forced.status, 1);
    EXPECT_NE(forced.err.find("ERROR brindel: BRINDEL_IO_ENGINE=uring, but io_uring cannot run here: io_uring_setup "
                              "failed: Operation not permitted"),
              std::string::npos)
        << forced.err;
    EXPECT_EQ(forced.err.find("Starting server"), std::string::npos) << forced.err;

    // Unset, both sides run on epoll, say why once, and walk as usual.
    const std::string fallback =
        "INFO brindel: Datagram engine: epoll (io_uring unavailable: io_uring_setup failed: Operation not permitted "
        "(a sandbox or kernel.io_uring_disabled may forbid it))\n";
    Child bouncer(without_io_uring(), behind(bouncer_args(port, "3")), {"BRINDEL_IO_ENGINE="});
    ASSERT_TRUE(bouncer.wait_for_err("Starting server", 10s)) << bouncer.err();
    const Exit walker = run(without_io_uring(), behind(walker_args(port)), {"BRINDEL_IO_ENGINE="});
    const Exit served = bouncer.wait(10s);
    for (const Exit* e : {&walker, &served}) {
        EXPECT_EQ(e->status, 0) << e->err;
        const auto at = e->err.find(fallback);
        EXPECT_NE(at, std::string::npos) << e->err;
        EXPECT_EQ(e->err.find("Datagram engine", at + fallback.size()), std::string::npos) << "one line only:\n" << e->err;
    }
    EXPECT_GT(received(walker.out), 0) << walker.out;
}

// Rings beyond what the locked-memory limit of an unprivileged user allows:
// io_uring runs (a small ring fits), but the engine's rings do not. Unforced,
// the run takes epoll and says why; forced, it is a set-up error. Either way
// nothing panics.
TEST(engine_choice, rings_beyond_the_locked_memory_limit_fall_back_to_epoll_unless_forced) {
    if (::geteuid() != 0) GTEST_SKIP() << "lowering the limit for another user needs root";
    if (::access("/usr/bin/prlimit", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs prlimit and setpriv (util-linux)";
    }
    const unsigned short port = free_udp_port(2);
    // The kernel counts locked memory per user, so the runs take a user of
    // their own, which no other process shares.
    const std::string user = std::to_string(64000 + ::getpid() % 1000);
    // One ring per worker thread: 15 of them need more than 1 MiB here, the check's ring far less.
    const std::vector<std::string> limited{"--memlock=524288:524288", "/usr/bin/setpriv", "--reuid=" + user,
                                           "--regid=" + user, "--clear-groups", brindel_exe()};
    const auto command = [&](const char* seconds) {
        std::vector<std::string> all = limited;
        for (const std::string& a : bouncer_args(port, seconds)) all.push_back(a);
        return all;
    };
    const std::vector<std::string> env{"BRINDEL_WORKER_THREADS=15"};
    const Exit reachable =
        run("/usr/bin/setpriv", {"--reuid=" + user, "--regid=" + user, "--clear-groups", brindel_exe(), "--version"});
    if (reachable.status != 0) GTEST_SKIP() << "user " << user << " cannot run " << brindel_exe() << ": " << reachable.err;
    const Exit unforced = run("/usr/bin/prlimit", command("0.2"), {"BRINDEL_IO_ENGINE=", env[0]});
    if (unforced.err.find("io_uring unavailable") != std::string::npos) {
        GTEST_SKIP() << "not even the check's ring fits here: " << unforced.err;
    }
    if (unforced.err.find("Datagram engine: io_uring") != std::string::npos) {
        GTEST_SKIP() << "the engine's rings fit in 2 MiB here: " << unforced.err;
    }
    EXPECT_EQ(unforced.status, 0) << unforced.err;
    EXPECT_NE(unforced.err.find("INFO brindel: Datagram engine: epoll (io_uring cannot be set up: "), std::string::npos)
        << unforced.err;
    EXPECT_NE(unforced.err.find("Starting server"), std::string::npos) << unforced.err;

    const Exit forced = run("/usr/bin/prlimit", command("0.2"), {"BRINDEL_IO_ENGINE=uring", env[0]});
    EXPECT_EQ(forced.status, 1) << forced.err;
    EXPECT_NE(forced.err.find("ERROR brindel: Cannot start the io_uring engine: "), std::string::npos) << forced.err;
    for (const Exit* e : {&unforced, &forced}) EXPECT_EQ(e->err.find("panicked"), std::string::npos) << e->err;
}

}  // namespace
}  // namespace brindel::test
