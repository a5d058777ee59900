#pragma once
// The wire extension that a walker and a bouncer of this version agree on in
// the probe: the flags, version and asks of bytes 28 to 31, and the block of
// bytes 32 to 63 that every extended request and reply carries. Plain
// functions over bytes; offering the extension, answering its asks and
// trusting a reply are the probe's, the bouncer's and the walker's business.
//
// Layout of an extended datagram, request and reply alike 64 bytes, so that a
// reply never has more bytes than the request it answers:
//
//   0..27   seq, key, payload, low, high, as in the plain 32-byte datagram
//   28      flags: 0x80 reply mark, 0x40 extension, 0x20 extension answered
//   29      version: a request's highest, the version a reply answers in
//   30..31  asks (big-endian): what the request asks, what the reply answers
//   request 32..33 the port whose counts ask_tally wants, 34..35 the port
//           ask_other_port names, 36..39 the milliseconds ask_delay names,
//           40..47 the run id of ask_run; 48..63 zero
//   reply   32 family of the source seen (4, 6; 0 none), 33 tally state,
//           34..35 source port, 36..51 source address (IPv4 in 36..39),
//           52..55 tracers counted, 56..59 local drops counted (or, for
//           ask_totals, which is never answered with ask_tally, the bouncer's
//           datagrams received and dropped over all its sockets); 60..63 zero
//
// Asks and bytes that are zero today are free for later versions: a bouncer
// answers only the asks it knows and says which in the reply, and a request
// of a higher version is answered in the highest version the bouncer speaks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <sys/socket.h>

#include "wire/protocol.hpp"

namespace brindel {

// The length of every extended datagram, request or reply.
inline constexpr std::size_t extended_size = 64;

// The most bytes of a datagram that either role judges or sends; it sizes
// the bouncer's receive and reply buffers.
inline constexpr std::size_t largest_datagram = extended_size;

// The extension version this program speaks.
inline constexpr std::uint8_t extension_version = 1;

// The flag of a datagram that carries the extension (request or reply).
inline constexpr std::byte extension_flag{0x40};

// The flag a bouncer sets in a reply whose extension it read and answered.
// No request carries it, so a device that only reflects a request's bytes
// never looks like a bouncer that accepted the extension.
inline constexpr std::byte answered_flag{0x20};

inline constexpr std::size_t version_offset = 29;
inline constexpr std::size_t asks_offset = 30;
inline constexpr std::size_t block_offset = 32;

// What an extended request asks of its reply (bits of bytes 30 and 31).
// The address and port the bouncer saw the request come from.
inline constexpr std::uint16_t ask_source = 0x0001;
// Count the plain requests (the tracers) from this address on every port, from now on.
inline constexpr std::uint16_t ask_tally_begin = 0x0002;
// The counts for this address on the port the request names.
inline constexpr std::uint16_t ask_tally = 0x0004;
// Hold the reply for the milliseconds the request names, then send it from the same port.
inline constexpr std::uint16_t ask_delay = 0x0008;
// Send the reply from the port of the bouncer's range that the request names, on the same address.
inline constexpr std::uint16_t ask_other_port = 0x0010;
// With ask_tally_begin and ask_tally: the counts are this run's, named by the
// request's run id, and only the tracers whose payload is the run id count.
inline constexpr std::uint16_t ask_run = 0x0020;
// The bouncer's own totals over all its sockets: datagrams received and
// datagrams its sockets dropped. They take the bytes of the tally's counts:
// a request that asks them with ask_tally gets the tally and no totals; with
// ask_tally_begin, whose counts are zero by definition, it gets both.
inline constexpr std::uint16_t ask_totals = 0x0040;
// The asks this version answers.
inline constexpr std::uint16_t known_asks =
    ask_source | ask_tally_begin | ask_tally | ask_delay | ask_other_port | ask_run | ask_totals;

// What an extended request asks.
struct ExtensionRequest {
    std::uint8_t version = extension_version;  // the highest version the sender speaks, at least 1
    std::uint16_t asks = 0;
    std::uint16_t tally_port = 0;  // the port whose counts ask_tally wants
    std::uint16_t reply_port = 0;  // the port ask_other_port wants the reply from
    std::uint32_t delay_ms = 0;    // how long ask_delay wants the reply held
    std::uint64_t run_id = 0;      // the run whose counts ask_run names

    friend bool operator==(const ExtensionRequest&, const ExtensionRequest&) = default;
};

// An address and port as a reply carries them: family 4 or 6, the address in
// network order (IPv4 in its first 4 bytes, the rest zero).
struct SeenSource {
    std::uint8_t family = 0;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;

    // The numeric address, "198.51.100.1" or "2001:db8::1".
    std::string address_text() const;

    friend bool operator==(const SeenSource&, const SeenSource&) = default;
};

// The source of a received datagram as a reply carries it; family 0 for an
// address of another kind.
SeenSource seen_source(const sockaddr_storage& source);

// What a bouncer counted for one walker address on one port since that
// walker asked it to begin: the plain requests it took from that address,
// and the datagrams its socket dropped for want of room (from any sender).
struct TallyCounts {
    bool counted = false;  // false: the bouncer keeps no counts for this address
    std::uint32_t received = 0;
    std::uint32_t local_drops = 0;

    friend bool operator==(const TallyCounts&, const TallyCounts&) = default;
};

// What a bouncer counted over all its ports and sockets since it started,
// each count modulo 2^32 as the wire carries it: the datagrams it took from
// its sockets, and those its sockets dropped for want of room.
struct TotalCounts {
    std::uint32_t received = 0;
    std::uint32_t local_drops = 0;

    friend bool operator==(const TotalCounts&, const TotalCounts&) = default;
};

// What an extended reply answers.
struct ExtensionReply {
    std::uint8_t version = extension_version;
    std::uint16_t asks = 0;  // the asks answered
    SeenSource source;       // family 0 unless ask_source was answered
    TallyCounts tally;
    TotalCounts totals;      // zero unless ask_totals was answered

    friend bool operator==(const ExtensionReply&, const ExtensionReply&) = default;
};

// Writes bytes 28 to 63 of an extended request; the caller has encoded bytes 0 to 27.
void write_request_extension(const ExtensionRequest& request, std::span<std::byte, extended_size> datagram) noexcept;

// Writes bytes 28 to 63 of an extended reply, the reply mark included.
void write_reply_extension(const ExtensionReply& reply, std::span<std::byte, extended_size> datagram) noexcept;

// Adds `ask` to the asks an extended reply says it answered, for an ask
// answered after the rest of the reply was written.
void add_answer(std::uint16_t ask, std::span<std::byte, extended_size> reply) noexcept;

// Takes `ask` out of the asks an extended reply says it answered, for a
// reply that went otherwise than it said (held, then sent before its time).
void withdraw_answer(std::uint16_t ask, std::span<std::byte, extended_size> reply) noexcept;

// The extension a received request carries, or nothing when it is to be
// answered on the plain wire: no extension flag, fewer than 64 bytes, or
// version 0. Bytes past the 64th are not looked at.
std::optional<ExtensionRequest> read_request_extension(std::span<const std::byte> datagram) noexcept;

// Why a reply to an extended request does not carry an answered extension.
enum class ReplyFault {
    Plain,         // no extension flag, or fewer than 64 bytes: the bouncer speaks only the plain wire
    NotAnswered,   // the extension flag without the answered mark: the request's bytes came back
    NotMarked,     // no reply mark
    BadVersion,    // version 0, or a higher one than was offered
    UnaskedAnswer, // it answers an ask the request did not make
    BadSource,     // an answered source of no known family, or a source where none was asked
    BadTally,      // a tally state other than 0 and 1, or totals answered with ask_tally
};

// The fault as the walker's log line gives it.
std::string_view to_string(ReplyFault fault);

// The outcome of read_reply_extension.
using ReplyRead = std::variant<ExtensionReply, ReplyFault>;

// Reads the extension of a reply to `request`; anything in it that a bouncer
// speaking the extension could not have sent makes it a fault.
ReplyRead read_reply_extension(std::span<const std::byte> datagram, const ExtensionRequest& request) noexcept;

}  // namespace brindel
