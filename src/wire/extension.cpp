#include "wire/extension.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace brindel {

namespace {

constexpr std::size_t family_offset = 32;
constexpr std::size_t tally_state_offset = 33;
constexpr std::size_t source_port_offset = 34;
constexpr std::size_t source_address_offset = 36;
constexpr std::size_t received_offset = 52;
constexpr std::size_t drops_offset = 56;
constexpr std::size_t reply_port_offset = 34;
constexpr std::size_t delay_offset = 36;
constexpr std::size_t run_id_offset = 40;

std::uint8_t byte_at(std::span<const std::byte> d, std::size_t i) { return std::to_integer<std::uint8_t>(d[i]); }

void put16(std::span<std::byte> d, std::size_t i, std::uint16_t v) {
    d[i] = std::byte(v >> 8);
    d[i + 1] = std::byte(v & 0xff);
}

void put32(std::span<std::byte> d, std::size_t i, std::uint32_t v) {
    // The highest byte goes first: 1000 (0x000003e8) is stored as 00 00 03 e8.
    for (std::size_t k = 0; k < 4; ++k) d[i + k] = std::byte((v >> (24 - 8 * k)) & 0xff);
}

void put64(std::span<std::byte> d, std::size_t i, std::uint64_t v) {
    for (std::size_t k = 0; k < 8; ++k) d[i + k] = std::byte((v >> (56 - 8 * k)) & 0xff);
}

std::uint64_t get64(std::span<const std::byte> d, std::size_t i) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) v = (v << 8) | byte_at(d, i + k);
    return v;
}

std::uint16_t get16(std::span<const std::byte> d, std::size_t i) {
    return static_cast<std::uint16_t>((byte_at(d, i) << 8) | byte_at(d, i + 1));
}

std::uint32_t get32(std::span<const std::byte> d, std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | byte_at(d, i + k);
    return v;
}

bool has(std::byte flags, std::byte flag) { return (flags & flag) != std::byte{0}; }

}  // namespace

std::string SeenSource::address_text() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == 4) {
        inet_ntop(AF_INET, address.data(), text, sizeof text);
    } else if (family == 6) {
        inet_ntop(AF_INET6, address.data(), text, sizeof text);
    }
    // The buffer starts zeroed, so a family other than 4 or 6 gives an empty string.
    return text;
}

// The address bytes are copied in network order, but the port is converted to host order because
// put16 does its own byte ordering when the reply is written.
SeenSource seen_source(const sockaddr_storage& source) {
    SeenSource seen;
    if (source.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(source);
        seen.family = 4;
        std::memcpy(seen.address.data(), &v4.sin_addr, 4);
        seen.port = ntohs(v4.sin_port);
    } else if (source.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source);
        seen.family = 6;
        std::memcpy(seen.address.data(), &v6.sin6_addr, 16);
        seen.port = ntohs(v6.sin6_port);
    }
    return seen;
}

void write_request_extension(const ExtensionRequest& request, std::span<std::byte, extended_size> d) noexcept {
    std::fill(d.begin() + flags_offset, d.end(), std::byte{0});
    d[flags_offset] = extension_flag;
    d[version_offset] = std::byte{request.version};
    put16(d, asks_offset, request.asks);
    put16(d, block_offset, request.tally_port);
    put16(d, reply_port_offset, request.reply_port);
    put32(d, delay_offset, request.delay_ms);
    put64(d, run_id_offset, request.run_id);
}

void write_reply_extension(const ExtensionReply& reply, std::span<std::byte, extended_size> d) noexcept {
    std::fill(d.begin() + flags_offset, d.end(), std::byte{0});
    d[flags_offset] = reply_flag | extension_flag | answered_flag;
    d[version_offset] = std::byte{reply.version};
    put16(d, asks_offset, reply.asks);
    d[family_offset] = std::byte{reply.source.family};
    d[tally_state_offset] = std::byte{reply.tally.counted ? std::uint8_t{1} : std::uint8_t{0}};
    put16(d, source_port_offset, reply.source.port);
    std::memcpy(d.data() + source_address_offset, reply.source.address.data(), reply.source.address.size());
    const bool totals = (reply.asks & ask_totals) != 0;
    put32(d, received_offset, totals ? reply.totals.received : reply.tally.received);
    put32(d, drops_offset, totals ? reply.totals.local_drops : reply.tally.local_drops);
}

void add_answer(std::uint16_t ask, std::span<std::byte, extended_size> d) noexcept {
    // Only the asks field changes, and adding an ask twice has no further effect: 0x0001 with
    // 0x0008 added becomes 0x0009.
    put16(d, asks_offset, static_cast<std::uint16_t>(get16(d, asks_offset) | ask));
}

void withdraw_answer(std::uint16_t ask, std::span<std::byte, extended_size> d) noexcept {
    // The answer's own bytes stay in place. Taking out ask_source while the family is still 4 or 6
    // would make read_reply_extension return BadSource.
    put16(d, asks_offset, static_cast<std::uint16_t>(get16(d, asks_offset) & ~ask));
}

std::optional<ExtensionRequest> read_request_extension(std::span<const std::byte> d) noexcept {
    if (d.size() < extended_size || !has(d[flags_offset], extension_flag)) return std::nullopt;
    ExtensionRequest request;
    request.version = byte_at(d, version_offset);
    if (request.version == 0) return std::nullopt;
    request.asks = get16(d, asks_offset);
    request.tally_port = get16(d, block_offset);
    request.reply_port = get16(d, reply_port_offset);
    request.delay_ms = get32(d, delay_offset);
    request.run_id = get64(d, run_id_offset);
    return request;
}

std::string_view to_string(ReplyFault fault) {
    switch (fault) {
    case ReplyFault::Plain: return "the bouncer answers only the plain 32-byte wire";
    case ReplyFault::NotAnswered: return "the reply carried the offer back without answering it";
    case ReplyFault::NotMarked: return "the reply lacks the reply mark";
    case ReplyFault::BadVersion: return "the reply names a version that was not offered";
    case ReplyFault::UnaskedAnswer: return "the reply answers what was not asked";
    case ReplyFault::BadSource: return "the reply's source address is malformed";
    case ReplyFault::BadTally: return "the reply's counts are malformed";
    }
    return "the reply's extension is malformed";
}

ReplyRead read_reply_extension(std::span<const std::byte> d, const ExtensionRequest& request) noexcept {
    if (d.size() < extended_size || !has(d[flags_offset], extension_flag)) return ReplyFault::Plain;
    const std::byte flags = d[flags_offset];
    if (!has(flags, answered_flag)) return ReplyFault::NotAnswered;
    if (!has(flags, reply_flag)) return ReplyFault::NotMarked;
    ExtensionReply reply;
    reply.version = byte_at(d, version_offset);
    if (reply.version == 0 || reply.version > request.version) return ReplyFault::BadVersion;
    reply.asks = get16(d, asks_offset);
    if ((reply.asks & ~request.asks) != 0) return ReplyFault::UnaskedAnswer;
    reply.source.family = byte_at(d, family_offset);
    const bool source_answered = (reply.asks & ask_source) != 0;
    if (source_answered ? reply.source.family != 4 && reply.source.family != 6 : reply.source.family != 0) {
        return ReplyFault::BadSource;
    }
    // An IPv4 address takes the first 4 bytes, and an unanswered source none;
    // what a sender left beyond them means nothing.
    if (source_answered) {
        reply.source.port = get16(d, source_port_offset);
        const std::size_t address_size = reply.source.family == 4 ? 4 : reply.source.address.size();
        std::memcpy(reply.source.address.data(), d.data() + source_address_offset, address_size);
    }
    const std::uint8_t state = byte_at(d, tally_state_offset);
    if (state > 1) return ReplyFault::BadTally;
    reply.tally.counted = state == 1;
    // The totals take the bytes of the tally's counts, so a reply cannot carry
    // both; a begin's counts are zero by definition, and give way to them.
    if ((reply.asks & ask_totals) != 0) {
        if ((reply.asks & ask_tally) != 0) return ReplyFault::BadTally;
        reply.totals.received = get32(d, received_offset);
        reply.totals.local_drops = get32(d, drops_offset);
        return reply;
    }
    reply.tally.received = get32(d, received_offset);
    reply.tally.local_drops = get32(d, drops_offset);
    return reply;
}

}  // namespace brindel
