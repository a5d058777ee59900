#include "bouncer/extension_answer.hpp"

#include <algorithm>

#include "bouncer/bouncer_answer.hpp"
#include "log/log.hpp"
#include "wire/socket_utils.hpp"

namespace brindel {

using log::target::bouncer;

// Asks of a later version are left unanswered, and the reply says which it
// answered, so that a walker of that version can tell what it got.
std::size_t answer_extended(TaskId id, std::uint16_t port, const ExtensionRequest& request,
                            std::span<std::byte, extended_size> datagram, const ReceivedInfo& info,
                            const PortRules& rules) {
    rules.make_reply(datagram.first<datagram_size>());
    ExtensionReply reply;
    reply.version = std::min(request.version, extension_version);
    const std::uint16_t asks = request.asks & known_asks;
    if ((asks & ask_source) != 0) {
        reply.source = seen_source(info.source);
        if (reply.source.family != 0) reply.asks |= ask_source;
    }
    WalkerTally& tally = *rules.tally;
    // A run id of 0 is no run: its asks are the address's, as a walker of an earlier version's.
    const bool by_run = (asks & ask_run) != 0 && request.run_id != 0;
    const std::uint64_t run = by_run ? request.run_id : 0;
    if (by_run && (asks & (ask_tally_begin | ask_tally)) != 0) reply.asks |= ask_run;
    if ((asks & ask_tally_begin) != 0) {
        if (tally.begin(info.source, run)) {
            reply.asks |= ask_tally_begin;
            reply.tally.counted = true;
            // The address alone: the walker's sessions send from ports of their own.
            BRINDEL_INFO_LIMITED(bouncer,
                                 "Bouncer id {} counts the tracers from {} from now on, for its loss direction", id,
                                 seen_source(info.source).address_text());
        } else {
            BRINDEL_WARN_LIMITED(bouncer, "Bouncer id {} could not begin counting the tracers from {}", id,
                                 seen_source(info.source).address_text());
        }
    }
    if ((asks & ask_tally) != 0) {
        // A port outside the range has no counts; the reply says none were kept.
        if (request.tally_port >= rules.base_port && request.tally_port <= rules.end_port) {
            reply.tally = tally.read(request.tally_port - rules.base_port, info.source, run);
        }
        reply.asks |= ask_tally;
    }
    // The totals take the bytes of the tally's counts; a begin's are zero.
    if ((asks & ask_totals) != 0 && (asks & ask_tally) == 0 && rules.totals) {
        reply.totals = rules.totals->read();
        reply.asks |= ask_totals;
    }
    BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} on port {} answered extension {} asks {:#06x} of {}", id, port,
                          reply.version, reply.asks, sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)));
    write_reply_extension(reply, datagram);
    return extended_size;
}

}  // namespace brindel
