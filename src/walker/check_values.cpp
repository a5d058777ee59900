/*
 * Looks option values up by a linear search over a vector in which set() keeps each key unique.
 */
#include "walker/check_values.hpp"

namespace brindel {

void CheckValues::set(std::string_view key, CheckValue value) {
    for (auto& [k, v] : values_) {
        if (k == key) {
            v = value;
            return;
        }
    }
    values_.emplace_back(std::string(key), value);
}

// The pointer leads into the vector, so adding a new key afterwards may leave it dangling.
const CheckValue* CheckValues::find(std::string_view key) const {
    for (const auto& [k, v] : values_) {
        if (k == key) return &v;
    }
    return nullptr;
}

// A value of another type under the key also reads as false.
bool CheckValues::flag(std::string_view key) const {
    const CheckValue* v = find(key);
    return v != nullptr && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
}

}  // namespace brindel
