// Temporary minimal sink; replaced by the full filter and formatters.
#include "log.hpp"

#include <cstdio>

namespace brindel::log {

void install(Format) {}
bool enabled(Level level, std::string_view) { return level <= Level::Info; }
bool CallSite::resolve() const { return enabled(level_, target_); }
void write_event(const CallSite& site, std::string_view message, std::initializer_list<Field>) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(site.target().size()), site.target().data(),
                 static_cast<int>(message.size()), message.data());
}
fmt::memory_buffer& detail::message_buffer() {
    thread_local fmt::memory_buffer buffer;
    return buffer;
}

}  // namespace brindel::log
