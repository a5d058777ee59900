/*
 * Streams a comparison into a memory buffer as one compact JSON object. Members come out in the
 * order of the calls, and each key must be followed by exactly one value. An absent loss or port
 * state is written as null, so those keys stay present.
 */
#include "report/comparison_json.hpp"

#include <optional>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace brindel {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed along because a string_view need not end in a zero byte.
void text(Writer& w, std::string_view s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

// An empty state still yields both members, for example "before":null,"before_verdict":null.
void state_members(Writer& w, const char* text_key, const char* verdict_key, const std::optional<PortState>& s) {
    w.Key(text_key);
    if (s) {
        text(w, state_text(*s));
    } else {
        w.Null();
    }
    w.Key(verdict_key);
    if (s) {
        text(w, to_string(s->verdict));
    } else {
        w.Null();
    }
}

}  // namespace

std::string format_comparison_json(const VerdictComparison& c, std::string_view baseline, std::string_view current) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("file");
    text(w, baseline);
    w.Key("ports_compared");
    w.Uint64(c.shared);
    w.Key("changed");
    w.Uint64(c.changes.size());
    w.Key("ranges_differ");
    w.Bool(c.ranges_differ());
    w.Key("max_loss");
    if (c.max_loss_percent) {
        w.Double(*c.max_loss_percent);
    } else {
        w.Null();
    }
    w.Key("changes");
    w.StartArray();
    for (const PortChange& change : c.changes) {
        w.StartObject();
        w.Key("port");
        w.Uint(change.port);
        w.Key("change");
        text(w, to_string(change.kind));
        state_members(w, "before", "before_verdict", change.before);
        state_members(w, "after", "after_verdict", change.after);
        w.EndObject();
    }
    w.EndArray();
    // Unlike the nullable members, this key is left out altogether when there is no name.
    if (!current.empty()) {
        w.Key("current");
        text(w, current);
    }
    w.EndObject();
    // Copies the bytes out, as the buffer ends with this call.
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace brindel
