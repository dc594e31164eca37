// Whether two documents hold the same values of the same kinds, member by member: unlike ==, a
// non-negative integer read as signed, or a whole number read as a double, does not pass for the
// value it should have been.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

inline bool SameJsonDocument(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !SameJsonDocument(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!SameJsonDocument(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}
