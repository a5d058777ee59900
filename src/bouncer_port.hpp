#pragma once
// A bouncer port on the Asio loops: a task that waits for its socket to
// become readable, takes every datagram there with the local address it was
// sent to and answers each valid request from that address. The same port on
// the io_uring engine is ring_port.hpp; what a port does with one datagram
// is bouncer_request.hpp; binding the ports is the server's (bouncer.hpp).

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "bouncer_request.hpp"
#include "counters.hpp"
#include "runtime.hpp"

namespace brindel {

// Serves one bound port until its socket is closed: counts every datagram into
// `counters` and answers each 32-byte request with the right key, from
// `socket` to its sender, with the range of `rules` in the reply.
boost::asio::awaitable<void> run_bouncer_port(TaskId id, boost::asio::ip::udp::socket& socket,
                                              std::shared_ptr<BouncerCounters> counters, PortRules rules,
                                              std::uint16_t port);

}  // namespace brindel
