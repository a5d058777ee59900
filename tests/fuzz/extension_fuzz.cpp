// The extension's readers on any byte string. The input's first three bytes
// are the offer a walker made (its version and asks), the rest the datagram.
// A request or reply is read only from its first 64 bytes and never past the
// end (the address sanitizer watches every load); what is read has the
// flags, version and asks the layout requires of it; and writing what was
// read and reading it again gives the same request or reply, also once an
// answer to a delay or a port is added to it or withdrawn.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "check.hpp"
#include "wire/extension.hpp"

namespace {

using namespace brindel;
using detail::require;

void check_request(std::span<const std::byte> datagram) {
    const auto request = read_request_extension(datagram);
    const bool flagged = datagram.size() > flags_offset && (datagram[flags_offset] & extension_flag) != std::byte{0};
    if (!request) {
        require(datagram.size() < extended_size || !flagged || datagram[version_offset] == std::byte{0},
                "a request of 64 bytes with the flag and a version is read as extended");
        return;
    }
    require(datagram.size() >= extended_size && flagged, "only a flagged request of 64 bytes is extended");
    require(request->version == std::to_integer<std::uint8_t>(datagram[version_offset]) && request->version != 0,
            "the request's version is byte 29, never 0");
    require(read_request_extension(datagram.first(extended_size)) == request,
            "bytes past the 64th do not change the request");
    const auto word = [&](std::size_t at, std::size_t bytes) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(datagram[at + i]);
        return v;
    };
    require(request->reply_port == word(34, 2) && request->delay_ms == word(36, 4),
            "the reply port is bytes 34 and 35, the delay bytes 36 to 39, big-endian");
    require(request->run_id == (std::uint64_t{word(40, 4)} << 32 | word(44, 4)),
            "the run id is bytes 40 to 47, big-endian");
    std::array<std::byte, extended_size> written{};
    write_request_extension(*request, written);
    require(read_request_extension(written) == request, "a written request reads back the same");
}

void check_reply(std::span<const std::byte> datagram, const ExtensionRequest& offered) {
    const ReplyRead read = read_reply_extension(datagram, offered);
    const auto* reply = std::get_if<ExtensionReply>(&read);
    if (datagram.size() >= extended_size) {
        require(read_reply_extension(datagram.first(extended_size), offered) == read,
                "bytes past the 64th do not change the reply");
    }
    if (reply == nullptr) {
        if (std::get<ReplyFault>(read) == ReplyFault::Plain) {
            require(datagram.size() < extended_size || (datagram[flags_offset] & extension_flag) == std::byte{0},
                    "a flagged reply of 64 bytes is never taken for a plain one");
        }
        return;
    }
    const std::byte marks = reply_flag | extension_flag | answered_flag;
    require(datagram.size() >= extended_size && (datagram[flags_offset] & marks) == marks,
            "an accepted reply has 64 bytes and the reply, extension and answered flags");
    require(reply->version >= 1 && reply->version <= offered.version, "an accepted reply's version was offered");
    require((reply->asks & ~offered.asks) == 0, "an accepted reply answers only what was asked");
    const bool source = (reply->asks & ask_source) != 0;
    require(source ? reply->source.family == 4 || reply->source.family == 6 : reply->source == SeenSource{},
            "a source is given exactly when it was answered");
    std::array<std::byte, extended_size> written{};
    write_reply_extension(*reply, written);
    require(read_reply_extension(written, offered) == read, "a written reply reads back the same");
    // The bouncer adds and withdraws the asks of delay and port after writing the rest.
    for (const std::uint16_t ask : {ask_delay, ask_other_port}) {
        std::array<std::byte, extended_size> changed = written;
        add_answer(ask, changed);
        const ReplyRead added = read_reply_extension(changed, offered);
        if ((offered.asks & ask) == 0) {
            require(std::holds_alternative<ReplyFault>(added), "an answer to an ask never made is refused");
        } else {
            require(std::get<ExtensionReply>(added).asks == (reply->asks | ask), "an added answer reads back");
        }
        withdraw_answer(ask, changed);
        ExtensionReply expected = *reply;
        expected.asks = static_cast<std::uint16_t>(reply->asks & ~ask);
        require(read_reply_extension(changed, offered) == ReplyRead(expected),
                "a withdrawn answer is gone and nothing else changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const ExtensionRequest offered{.version = data[0], .asks = static_cast<std::uint16_t>((data[1] << 8) | data[2])};
    const std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(data + 3), size - 3);
    check_request(datagram);
    check_reply(datagram, offered);
    return 0;
}
