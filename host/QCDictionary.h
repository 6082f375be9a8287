// SPDX-License-Identifier: MIT
// QCDictionary: this host's small stand-in for the dictionaries a patch answers its description
// and port attributes with: string keys, each mapped to a string or a number (a double). "nil",
// no dictionary at all, is an empty std::optional<QCDictionary>. Built once per class query;
// never used on the per-frame path.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

using QCValue = std::variant<std::string, double>;

class QCDictionary
{
  public:
    using Entry = std::pair<std::string, QCValue>;

    QCDictionary() = default;
    // Entries in the order given, as dictionaryWithObjectsAndKeys: builds them; a repeated key
    // keeps its first value.
    QCDictionary(std::initializer_list<std::pair<std::string_view, QCValue>> entries);

    std::size_t count() const { return entries_.size(); }
    // The value under key (exact, case-sensitive comparison), or null when there is none.
    const QCValue* objectForKey(std::string_view key) const;
    // The string or number under key; empty when absent or of the other kind.
    std::optional<std::string_view> stringForKey(std::string_view key) const;
    std::optional<double> numberForKey(std::string_view key) const;

    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    bool operator==(const QCDictionary& other) const = default;

  private:
    std::vector<Entry> entries_;
};

// --- Inline implementations ---

inline QCDictionary::QCDictionary(
    std::initializer_list<std::pair<std::string_view, QCValue>> entries)
{
    for (const auto& [key, value] : entries) {
        if (objectForKey(key) == nullptr) {
            entries_.emplace_back(std::string(key), value);
        }
    }
}

inline const QCValue* QCDictionary::objectForKey(std::string_view key) const
{
    for (const auto& entry : entries_) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

inline std::optional<std::string_view> QCDictionary::stringForKey(std::string_view key) const
{
    const QCValue* value = objectForKey(key);
    if (value == nullptr || !std::holds_alternative<std::string>(*value)) {
        return std::nullopt;
    }
    return std::string_view(std::get<std::string>(*value));
}

inline std::optional<double> QCDictionary::numberForKey(std::string_view key) const
{
    const QCValue* value = objectForKey(key);
    if (value == nullptr || !std::holds_alternative<double>(*value)) {
        return std::nullopt;
    }
    return std::get<double>(*value);
}
