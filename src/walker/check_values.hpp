#pragma once
// The values of the options that the walker's checks and searches declare for
// themselves, kept by the name of their setting ("state_timeout_s"), so that
// a new check carries its options through the command line and the walker's
// settings without a member of its own in either. What an option means, and
// how its text is read, is the check's declaration; this only keeps values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brindel {

// One option's value: a flag, a whole number, a length of time or a decimal.
using CheckValue = std::variant<bool, std::uint64_t, std::chrono::milliseconds, double>;

class CheckValues {
public:
    // Sets the value of the setting `key`, replacing one set before.
    void set(std::string_view key, CheckValue value);
    // The value of `key`, or null when it was not given.
    const CheckValue* find(std::string_view key) const;

    // The flag `key`: false when not given.
    bool flag(std::string_view key) const;
    // The whole number, length of time or decimal `key`, when given.
    std::optional<std::uint64_t> number(std::string_view key) const { return get<std::uint64_t>(key); }
    std::optional<std::chrono::milliseconds> time(std::string_view key) const {
        return get<std::chrono::milliseconds>(key);
    }
    std::optional<double> decimal(std::string_view key) const { return get<double>(key); }

    bool operator==(const CheckValues&) const = default;

private:
    template <class T>
    std::optional<T> get(std::string_view key) const {
        const CheckValue* v = find(key);
        if (v == nullptr || !std::holds_alternative<T>(*v)) return std::nullopt;
        return std::get<T>(*v);
    }

    std::vector<std::pair<std::string, CheckValue>> values_;
};

}  // namespace brindel
