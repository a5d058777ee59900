// The rules that read the text of a value, with their messages.

#include "app/cli_text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <arpa/inet.h>

#include <fmt/format.h>

namespace brindel::cli {

namespace {

constexpr std::string_view empty_integer = "cannot parse integer from empty string";
constexpr std::string_view invalid_digit = "invalid digit found in string";
constexpr std::string_view integer_too_large = "number too large to fit in target type";
constexpr std::string_view integer_too_small = "number too small to fit in target type";

// A decimal number as written: its sign, its whole part and the digits after
// the point. A whole part too long for 64 bits is marked rather than read.
struct Decimal {
    bool negative = false;
    std::uint64_t whole = 0;
    bool whole_overflows = false;
    std::string_view fraction;

    bool is_zero() const {
        return whole == 0 && !whole_overflows && fraction.find_first_not_of('0') == std::string_view::npos;
    }
};

// Reads an optional sign, digits, and an optional point with more digits
// ("60", "0.5", ".5", "5."); at least one digit, no exponent.
std::optional<Decimal> read_decimal(std::string_view text) {
    Decimal decimal;
    decimal.negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (decimal.negative || text.front() == '+')) text.remove_prefix(1);
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    if (point != std::string_view::npos) decimal.fraction = text.substr(point + 1);
    auto digits_only = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits_only(whole) || !digits_only(decimal.fraction) || whole.size() + decimal.fraction.size() == 0) {
        return std::nullopt;
    }
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const char c : whole) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (decimal.whole > (most - digit) / 10) {
            decimal.whole_overflows = true;
            break;
        }
        decimal.whole = decimal.whole * 10 + digit;
    }
    return decimal;
}

}  // namespace

// Reads decimal digits after an optional '+' as an unsigned 64-bit number.
// The digits are taken from the left, so whichever fault comes first, a
// character that is no digit or an overflow, is the one reported.
Result<std::uint64_t> parse_u64(std::string_view text) {
    using R = Result<std::uint64_t>;
    if (text.empty()) return R::failure(std::string(empty_integer));
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return R::failure(std::string(invalid_digit));
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return R::failure(std::string(invalid_digit));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return R::failure(std::string(integer_too_large));
        value = value * 10 + digit;
    }
    return value;
}

// Reads decimal digits after an optional '+' or '-' as a signed 64-bit number,
// with the same messages as parse_u64 (and one for falling below the range).
Result<std::int64_t> parse_i64(std::string_view text) {
    using R = Result<std::int64_t>;
    if (text.empty()) return R::failure(std::string(empty_integer));
    const bool negative = text.front() == '-';
    if (negative || text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return R::failure(std::string(invalid_digit));
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return R::failure(std::string(invalid_digit));
        const std::int64_t digit = c - '0';
        if (negative) {
            if (value < (min + digit) / 10) return R::failure(std::string(integer_too_small));
            value = value * 10 - digit;
        } else {
            if (value > (max - digit) / 10) return R::failure(std::string(integer_too_large));
            value = value * 10 + digit;
        }
    }
    return value;
}

// Reads an optional sign and decimal digits, storing the value in `value`
// when it lies in [min, max]. A number too long for 64 bits is still a number:
// it is above any range (or below, with a minus).
Reading read_whole(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& value) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (negative || text.front() == '+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Reading::NotNumber;
    }
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t read = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (read > (most - digit) / 10) return negative ? Reading::Below : Reading::Above;
        read = read * 10 + digit;
    }
    if (negative && read != 0) return Reading::Below;
    if (read < min) return Reading::Below;
    if (read > max) return Reading::Above;
    value = read;
    return Reading::InRange;
}

// What is wrong with a metrics address, "a.b.c.d:port" or "[IPv6]:port" with
// numeric addresses only (the port may be 0), or nothing when it is right.
std::optional<std::string> metrics_address_fault(std::string_view text) {
    constexpr std::string_view shape = "Metrics address must be ADDRESS:PORT, for instance 127.0.0.1:9100 or [::1]:9100";
    std::string_view address;
    std::string_view port;
    int family = AF_INET;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::string(shape);
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
        family = AF_INET6;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::string(shape);
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.find(':') != std::string_view::npos) {
            return std::string("Metrics address in IPv6 must be in brackets, for instance [::1]:9100");
        }
    }
    // inet_pton reads a terminated string; the copy also keeps "1.2.3.4\0x" from passing.
    const std::string address_text(address);
    unsigned char parsed[16];
    if (address_text.find('\0') != std::string::npos || inet_pton(family, address_text.c_str(), parsed) != 1) {
        return fmt::format("Metrics address '{}' is not a numeric {} address", address,
                           family == AF_INET ? "IPv4" : "IPv6");
    }
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fmt::format("Metrics port '{}' is not a number", port);
    }
    std::uint64_t port_value = 0;
    if (read_whole(port, 0, 65535, port_value) != Reading::InRange) {
        return fmt::format("Metrics port {} is not in 0..=65535", port);
    }
    return std::nullopt;
}

// Whether `text` is well-formed UTF-8, as every argument must be.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t code = 0;
        char32_t smallest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point are not UTF-8.
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Rule for a whole number in `range`, handed to `store` once accepted.
Rule whole_number(WholeRange range, std::function<void(std::uint64_t)> store) {
    return [range, store = std::move(store)](const std::string& text) -> std::optional<std::string> {
        std::uint64_t value = 0;
        switch (read_whole(text, range.min, range.max, value)) {
        case Reading::InRange: break;
        case Reading::NotNumber: return std::string(range.not_number);
        case Reading::Below: return std::string(range.below);
        case Reading::Above: return std::string(range.above);
        }
        store(value);
        return std::nullopt;
    };
}

// Rule for --duration: seconds with decimals, kept in milliseconds. A fraction
// finer than a millisecond rounds up, so that no positive duration becomes zero.
// `what` names the option in errors ("Duration").
Rule duration_seconds(std::optional<std::chrono::milliseconds>& field, std::string_view what) {
    return [&field, what](const std::string& text) -> std::optional<std::string> {
        const auto decimal = read_decimal(text);
        if (!decimal) return fmt::format("{} must be a number of seconds", what);
        if (decimal->negative || decimal->is_zero()) return fmt::format("{} must be larger than 0 seconds", what);
        const std::string_view fraction = decimal->fraction;
        const bool past_whole = fraction.find_first_not_of('0') != std::string_view::npos;
        if (decimal->whole_overflows || decimal->whole > longest_duration_s ||
            (decimal->whole == longest_duration_s && past_whole)) {
            return fmt::format("{} must be at most 100 years ({} seconds)", what, longest_duration_s);
        }
        std::uint64_t ms = decimal->whole * 1000;
        std::uint64_t scale = 100;
        for (std::size_t i = 0; i < 3 && i < fraction.size(); ++i, scale /= 10) {
            ms += static_cast<std::uint64_t>(fraction[i] - '0') * scale;
        }
        if (fraction.size() > 3 && fraction.substr(3).find_first_not_of('0') != std::string_view::npos) ++ms;
        field = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
        return std::nullopt;
    };
}

Rule linger_seconds(std::optional<std::chrono::milliseconds>& field) {
    return [&field](const std::string& text) -> std::optional<std::string> {
        const auto decimal = read_decimal(text);
        if (!decimal || decimal->negative) return std::string("Metrics linger must be a number of seconds, 0 or more");
        if (decimal->whole_overflows || decimal->whole > 3600 ||
            (decimal->whole == 3600 && decimal->fraction.find_first_not_of('0') != std::string_view::npos)) {
            return std::string("Metrics linger must be at most 3600 seconds");
        }
        std::uint64_t ms = decimal->whole * 1000;
        std::uint64_t scale = 100;
        for (std::size_t i = 0; i < 3 && i < decimal->fraction.size(); ++i, scale /= 10) {
            ms += static_cast<std::uint64_t>(decimal->fraction[i] - '0') * scale;
        }
        field = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
        return std::nullopt;
    };
}

// Rule for --max-loss and --max-flow-loss: a percentage from 0 to 100,
// decimals allowed; `what` names it in errors ("Maximum loss").
Rule loss_percent(std::optional<double>& field, std::string_view what) {
    return [&field, what](const std::string& text) -> std::optional<std::string> {
        const auto decimal = read_decimal(text);
        if (!decimal) return fmt::format("{} must be a number", what);
        if (decimal->negative && !decimal->is_zero()) return fmt::format("{} must be at least 0 percent", what);
        const bool past_whole = decimal->fraction.find_first_not_of('0') != std::string_view::npos;
        if (decimal->whole_overflows || decimal->whole > 100 || (decimal->whole == 100 && past_whole)) {
            return fmt::format("{} must be at most 100 percent", what);
        }
        // Rewritten without sign and with a digit on each side of the point,
        // the one form from_chars reads in every case.
        const std::string canonical = fmt::format("{}.{}0", decimal->whole, decimal->fraction);
        double value = 0;
        std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
        field = value;
        return std::nullopt;
    };
}

// Rule for a port list option.
Rule port_list(PortList& field) {
    return [&field](const std::string& text) -> std::optional<std::string> {
        auto parsed = parse_port_list(text);
        if (!parsed) return parsed.error();
        field = std::move(parsed.value());
        return std::nullopt;
    };
}

// Rule for a range of ports.
Rule port_range(std::optional<PortRange>& field) {
    return [&field](const std::string& text) -> std::optional<std::string> {
        auto parsed = parse_port_range(text);
        if (!parsed) return parsed.error();
        field = parsed.value();
        return std::nullopt;
    };
}

Result<std::uint64_t> read_key(std::string_view text, std::string_view where) {
    if (text == placeholder_key) {
        return Result<std::uint64_t>::failure(fmt::format(
            "{} is {}, the placeholder of the example settings: set a key of your own, a number that every walker "
            "of this bouncer is given too",
            where, placeholder_key));
    }
    Result<std::uint64_t> key = parse_u64(text);
    if (!key) return Result<std::uint64_t>::failure(fmt::format("invalid value '{}' for {}: {}", text, where, key.error()));
    return key;
}

Result<std::uint64_t> read_key_file(const std::string& path) {
    using R = Result<std::uint64_t>;
    std::ifstream file(path);
    if (!file) {
        return R::failure(fmt::format("cannot read the key file '{}': {}", path,
                                      std::error_code(errno, std::generic_category()).message()));
    }
    // A key is a few digits: a file much longer is no key file.
    std::string text(4096, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    constexpr std::string_view blank = " \t\r\n";
    std::string_view key(text);
    const std::size_t start = key.find_first_not_of(blank);
    key = start == std::string_view::npos ? std::string_view() : key.substr(start, key.find_last_not_of(blank) - start + 1);
    return read_key(key, fmt::format("the key file '{}'", path));
}

}  // namespace brindel::cli
