#include "metrics/metrics_text.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "log/log_format.hpp"

namespace brindel {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence that starts text[i], or 0 when
// the bytes there are not one (a stray continuation byte, a truncated or
// overlong sequence, a surrogate, a code point above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// Appends `text` with the escapes of the format: backslash and line feed
// always, the double quote inside label values; ill-formed UTF-8 becomes
// U+FFFD. A bidirectional-text control in a label value, which would reorder
// the page as a terminal shows it, is written as the text "\u{202e}" (its
// backslash escaped), as the log writes it: the format has no escape of its own for it.
void append_escaped(std::string& out, std::string_view text, bool quote) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (const log::BidiControl bidi = quote ? log::bidi_control(text, i) : log::BidiControl{}; bidi.length > 0) {
            out += fmt::format("\\\\u{{{:x}}}", static_cast<std::uint32_t>(bidi.code));
            i += bidi.length;
        } else if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '"' && quote) {
            out += "\\\"";
            ++i;
        } else if (const std::size_t n = utf8_sequence_length(text, i); n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += replacement_character;
            ++i;
        }
    }
}

void append_label(std::string& out, const MetricLabel& label) {
    out += label.name;
    out += "=\"";
    append_escaped(out, label.value, true);
    out += '"';
}

// Appends a double as Prometheus's own libraries write it (Go's FormatFloat
// with format 'g' and the shortest precision): the shortest digits that read
// back to the same double, in exponent form when the decimal exponent is
// below -4 or at least 6, else in plain decimals. Bucket bounds matter most:
// queries select them by the text of le, as in le="0.0005".
void append_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    std::array<char, 32> text;
    char* const end = text.data() + text.size();
    auto r = std::to_chars(text.data(), end, value, std::chars_format::scientific);
    const std::string_view scientific(text.data(), static_cast<std::size_t>(r.ptr - text.data()));
    const auto e = scientific.rfind('e');
    int exponent = 0;
    std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                    exponent);
    if (exponent < -4 || exponent >= 6) {
        out += scientific;
        return;
    }
    r = std::to_chars(text.data(), end, value, std::chars_format::fixed);
    out.append(text.data(), r.ptr);
}

}  // namespace

void MetricValue::append_to(std::string& out) const {
    std::array<char, 24> text;  // room for any 64-bit integer
    std::to_chars_result r{};
    switch (kind_) {
        case Kind::Unsigned:
            r = std::to_chars(text.data(), text.data() + text.size(), unsigned_);
            break;
        case Kind::Signed:
            r = std::to_chars(text.data(), text.data() + text.size(), signed_);
            break;
        case Kind::Double:
            append_double(out, double_);
            return;
    }
    out.append(text.data(), r.ptr);
}

void MetricsWriter::counter_family(std::string_view name, std::string_view help) {
    open(name, name.ends_with("_total") ? "" : "_total", Type::Counter, help);
}

void MetricsWriter::gauge_family(std::string_view name, std::string_view help) {
    open(name, "", Type::Gauge, help);
}

void MetricsWriter::histogram_family(std::string_view name, std::string_view help) {
    open(name, "", Type::Histogram, help);
}

void MetricsWriter::open(std::string_view name, std::string_view suffix, Type type, std::string_view help) {
    name_ = name;
    name_suffix_ = suffix;
    type_ = type;
    out_ += "# HELP ";
    out_ += name;
    out_ += suffix;
    out_ += ' ';
    append_escaped(out_, help, false);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += suffix;
    switch (type) {
        case Type::Counter: out_ += " counter\n"; break;
        case Type::Gauge: out_ += " gauge\n"; break;
        case Type::Histogram: out_ += " histogram\n"; break;
        case Type::None: break;
    }
}

void MetricsWriter::line(std::string_view suffix, MetricLabels labels, const MetricLabel* extra, MetricValue value) {
    out_ += name_;
    out_ += name_suffix_;
    out_ += suffix;
    if (!labels.empty() || extra != nullptr) {
        out_ += '{';
        bool first = true;
        for (const MetricLabel& label : labels) {
            if (!first) out_ += ',';
            first = false;
            append_label(out_, label);
        }
        if (extra != nullptr) {
            if (!first) out_ += ',';
            append_label(out_, *extra);
        }
        out_ += '}';
    }
    out_ += ' ';
    value.append_to(out_);
    out_ += '\n';
}

void MetricsWriter::sample(MetricLabels labels, MetricValue value) {
    assert(type_ == Type::Counter || type_ == Type::Gauge);
    line("", labels, nullptr, value);
}

void MetricsWriter::histogram(MetricLabels labels, const HistogramValue& value) {
    assert(type_ == Type::Histogram);
    std::uint64_t cumulative = 0;
    std::string bound;
    for (std::size_t i = 0; i < value.upper_bounds.size(); ++i) {
        if (i < value.counts.size()) cumulative += value.counts[i];
        bound.clear();
        append_double(bound, value.upper_bounds[i]);
        const MetricLabel le{"le", bound};
        line("_bucket", labels, &le, cumulative);
    }
    for (std::size_t i = value.upper_bounds.size(); i < value.counts.size(); ++i) cumulative += value.counts[i];
    const MetricLabel le_inf{"le", "+Inf"};
    line("_bucket", labels, &le_inf, cumulative);
    line("_sum", labels, nullptr, value.sum);
    line("_count", labels, nullptr, cumulative);
}

}  // namespace brindel
