// Runs a command with io_uring forbidden, as the default seccomp profiles of
// container runtimes forbid it: io_uring_setup fails with EPERM, everything
// else is allowed. Usage: without_io_uring PROGRAM [ARGS...]

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "without_io_uring: unknown architecture"
#endif

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: without_io_uring PROGRAM [ARGS...]\n");
        return 2;
    }
    // The two numbers ending each jump say how many instructions to skip on a match and on a
    // mismatch. A foreign architecture falls through to ALLOW, because system call numbers only
    // have meaning within one architecture. For io_uring_setup the second jump skips nothing and
    // reaches the EPERM return; any other call skips one and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. Both settings
    // survive execvp(), so they hold for the program started below.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "without_io_uring: cannot install the filter: %s\n", std::strerror(errno));
        return 77;
    }
    // Returns only on failure. argv ends with a null pointer, so argv + 1 is already a valid
    // argument list.
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "without_io_uring: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
