// parse_port_list on any text: a list or the finished reason it was refused,
// never a crash, an exception or undefined behaviour.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "port_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = brindel::parse_port_list(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed.ok()) brindel::detail::require(!parsed.error().empty(), "a refused port list says why");
    return 0;
}
