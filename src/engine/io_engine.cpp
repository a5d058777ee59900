/*
 * Decides between io_uring and epoll by trying io_uring out instead of reading a kernel version.
 * The choice first looks at the setting, and unless that asks for epoll or is invalid, it runs the
 * probe: set up a small ring, ask which operations it has, then pass one datagram through it over
 * loopback. Each step reports a failure as text and success as an empty string, and that text
 * becomes either the error or the reason shown in the start-up line. The probe's resources belong
 * to one local object, so each early return releases them.
 */
#include "engine/io_engine.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <liburing.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace brindel {

namespace {

// Takes a positive error number: callers pass errno for system calls, and -r for liburing calls,
// which return the negated error.
std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Closes what the probe opened, whichever step it stopped at.
struct ProbeParts {
    io_uring ring{};
    // Set only after the ring's setup succeeds, so that the destructor never tears down a ring
    // that was not made.
    bool ring_ready = false;
    int receiver = -1;
    int sender = -1;
    void* buffers = MAP_FAILED;
    std::size_t buffers_bytes = 0;

    // The ring goes first, while the sockets and buffers that its multishot receive refers to
    // still exist.
    ~ProbeParts() {
        if (ring_ready) io_uring_queue_exit(&ring);
        if (receiver >= 0) ::close(receiver);
        if (sender >= 0) ::close(sender);
        if (buffers != MAP_FAILED) ::munmap(buffers, buffers_bytes);
    }
};

// One datagram over loopback the way the engine moves them: a multishot
// receive into a provided buffer, and a send with a destination address.
std::string try_loopback(ProbeParts& p) {
    p.receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    p.sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is 0 at the bind, so the kernel picks a free one; getsockname writes it back into
    // address, which the send below uses as its destination.
    if (p.receiver < 0 || p.sender < 0 || ::bind(p.receiver, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(p.receiver, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // Without loopback there is nothing to try the path on; the ring's
        // own features were there, so the engine is given its chance.
        return {};
    }

    constexpr unsigned slots = 2;
    constexpr std::size_t slot_size = 128;
    // One mapping holds both areas: 2 ring entries of 16 bytes, then 2 slots of 128, so 288 bytes
    // with the slots starting at offset 32. The ring comes first because its address must be
    // page-aligned.
    p.buffers_bytes = sizeof(io_uring_buf) * slots + slot_size * slots;
    p.buffers = ::mmap(nullptr, p.buffers_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p.buffers == MAP_FAILED) return "cannot map receive buffers: " + system_text(errno);
    auto* ring_memory = static_cast<io_uring_buf_ring*>(p.buffers);
    auto* slot_memory = static_cast<unsigned char*>(p.buffers) + sizeof(io_uring_buf) * slots;
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(ring_memory);
    reg.ring_entries = slots;
    reg.bgid = 0;
    if (const int r = io_uring_register_buf_ring(&p.ring, &reg, 0); r < 0) {
        return "provided buffer rings are not supported (Linux 5.19 or later): " + system_text(-r);
    }
    io_uring_buf_ring_init(ring_memory);
    for (unsigned i = 0; i < slots; ++i) {
        io_uring_buf_ring_add(ring_memory, slot_memory + i * slot_size, slot_size, static_cast<unsigned short>(i),
                              io_uring_buf_ring_mask(slots), static_cast<int>(i));
    }
    // The kernel sees the added buffers only once the tail moves; without this the receive would
    // find none.
    io_uring_buf_ring_advance(ring_memory, slots);

    msghdr receive{};
    // Reserves room for the sender's address in each slot. A slot then takes a 16-byte header, 28
    // bytes of name and the 6 bytes of the datagram, 50 of its 128.
    receive.msg_namelen = sizeof(sockaddr_in6);
    io_uring_sqe* recv = io_uring_get_sqe(&p.ring);
    io_uring_prep_recvmsg_multishot(recv, p.receiver, &receive, 0);
    recv->flags |= IOSQE_BUFFER_SELECT;
    recv->buf_group = 0;
    // The tags 1 (receive) and 2 (send) tell the completions apart below, as they may arrive in
    // either order.
    io_uring_sqe_set_data64(recv, 1);
    static const char datagram[] = "probe";
    io_uring_sqe* send = io_uring_get_sqe(&p.ring);
    io_uring_prep_send(send, p.sender, datagram, sizeof datagram, 0);
    io_uring_prep_send_set_addr(send, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    io_uring_sqe_set_data64(send, 2);
    io_uring_submit(&p.ring);

    bool sent = false;
    bool received = false;
    // Two completions are expected, each waited for at most a second, so a silent ring holds up
    // start-up for a second, not forever.
    for (int i = 0; i < 2 && !(sent && received); ++i) {
        io_uring_cqe* cqe = nullptr;
        __kernel_timespec wait{1, 0};
        if (const int r = io_uring_wait_cqe_timeout(&p.ring, &cqe, &wait); r < 0) {
            return "a loopback datagram did not come through io_uring: " + system_text(-r);
        }
        // Copied out before the entry is marked seen, since the kernel may reuse it from then on.
        const std::uint64_t which = cqe->user_data;
        const int res = cqe->res;
        const unsigned flags = cqe->flags;
        io_uring_cqe_seen(&p.ring, cqe);
        if (which == 2) {
            if (res < 0) return "sends with an address are not supported (Linux 6.0 or later): " + system_text(-res);
            sent = true;
        } else if (which == 1) {
            if (res < 0) return "multishot receives are not supported (Linux 6.0 or later): " + system_text(-res);
            // A completion without the buffer flag did not use a provided buffer, and one without
            // the more flag has ended the receive after a single datagram; the engine relies on
            // both.
            if ((flags & IORING_CQE_F_BUFFER) == 0 || (flags & IORING_CQE_F_MORE) == 0) {
                return "multishot receives into provided buffers are not supported (Linux 6.0 or later)";
            }
            received = true;
        }
    }
    return {};
}

}  // namespace

std::string_view to_string(IoEngine engine) { return engine == IoEngine::Uring ? "io_uring" : "epoll"; }

std::string io_uring_missing() {
    ProbeParts p;
    if (const int r = io_uring_queue_init(8, &p.ring, 0); r < 0) {
        if (-r == EPERM || -r == ENOSYS) {
            return "io_uring_setup failed: " + system_text(-r) +
                   " (a sandbox or kernel.io_uring_disabled may forbid it)";
        }
        return "io_uring_setup failed: " + system_text(-r);
    }
    p.ring_ready = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&p.ring);
    if (probe == nullptr) return "the kernel cannot tell which io_uring operations it has (Linux 5.6 or later)";
    // Must stay in the same order as names, which is read with the same index.
    const int needed[] = {IORING_OP_SENDMSG, IORING_OP_RECVMSG, IORING_OP_SEND, IORING_OP_READ,
                          IORING_OP_ASYNC_CANCEL};
    const char* names[] = {"sendmsg", "recvmsg", "send", "read", "cancel"};
    for (std::size_t i = 0; i < std::size(needed); ++i) {
        if (!io_uring_opcode_supported(probe, needed[i])) {
            io_uring_free_probe(probe);
            return fmt::format("the io_uring operation {} is not supported", names[i]);
        }
    }
    io_uring_free_probe(probe);
    return try_loopback(p);
}

// A null setting and an empty one both mean no preference. Asking for epoll returns before the
// probe, so no ring is opened then.
Result<EngineChoice> choose_io_engine(const char* setting) {
    const std::string_view asked = setting != nullptr ? std::string_view(setting) : std::string_view();
    if (asked == "epoll") return EngineChoice{IoEngine::Epoll, "chosen by BRINDEL_IO_ENGINE"};
    if (!asked.empty() && asked != "uring") {
        return Result<EngineChoice>::failure(
            fmt::format("Invalid BRINDEL_IO_ENGINE \"{}\": it must be uring or epoll", asked));
    }
    const std::string missing = io_uring_missing();
    if (missing.empty()) return EngineChoice{IoEngine::Uring, ""};
    // A forced io_uring fails with the reason, where no preference falls back to epoll and carries
    // the same reason along.
    if (asked == "uring") {
        return Result<EngineChoice>::failure(
            fmt::format("BRINDEL_IO_ENGINE=uring, but io_uring cannot run here: {}", missing));
    }
    return EngineChoice{IoEngine::Epoll, "io_uring unavailable: " + missing};
}

// A forced epoll, for example, gives "Datagram engine: epoll (chosen by BRINDEL_IO_ENGINE)".
std::string engine_line(const EngineChoice& choice) {
    if (choice.why.empty()) return fmt::format("Datagram engine: {}", to_string(choice.engine));
    return fmt::format("Datagram engine: {} ({})", to_string(choice.engine), choice.why);
}

}  // namespace brindel
