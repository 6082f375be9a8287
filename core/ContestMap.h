// SPDX-License-Identifier: MIT
// ContestMap: the detector's running contests, an ordered map from a tempo key to a float score
// held flat: the keys ascending in one array and their scores at the same places in another, so
// that a walk over the scores is one contiguous loop. Look-up inserts 0.0 for an absent key;
// entries leave only all together (clear).
// Real-time contract: one thread; allocates only when a key is added beyond the capacity reserved
// at construction; takes no lock; throws nothing but what a vector's growth throws.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

namespace metrivox {

class ContestMap
{
  public:
    // One entry seen through an iterator: the key and a reference to its score.
    template <bool Const> struct EntryRef
    {
        const int& first;                                       ///< the key
        std::conditional_t<Const, const float&, float&> second; ///< its score
    };

    template <bool Const> class Iterator
    {
      public:
        using Score = std::conditional_t<Const, const float, float>;
        using value_type = EntryRef<Const>;
        using reference = EntryRef<Const>;
        using difference_type = std::ptrdiff_t;
        // An input iterator by the old rules, since it yields a proxy entry, not a reference.
        using iterator_category = std::input_iterator_tag;

        // Lets `it->first` and `it->second` read through the proxy entry.
        struct Arrow
        {
            EntryRef<Const> entry;
            const EntryRef<Const>* operator->() const { return &entry; }
        };

        Iterator() = default;
        Iterator(const int* key, Score* score) : key_at(key), score_at(score) {}
        EntryRef<Const> operator*() const { return {*key_at, *score_at}; }
        Arrow operator->() const { return Arrow{**this}; }
        Iterator& operator++()
        {
            ++key_at;
            ++score_at;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& other) const { return key_at == other.key_at; }

      private:
        const int* key_at = nullptr;
        Score* score_at = nullptr;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    // Reserves room for `reserved` keys, the only allocation a typical run makes.
    explicit ContestMap(std::size_t reserved);
    // A copy reserves as much as the original, so it too grows without allocating.
    ContestMap(const ContestMap& other);
    ContestMap& operator=(const ContestMap& other);
    ContestMap(ContestMap&&) noexcept = default;
    ContestMap& operator=(ContestMap&&) noexcept = default;
    ~ContestMap() = default;

    // The score of `key`, inserting it with 0.0 where absent (as std::map's operator[] does).
    // Allocates only when the map grows past its capacity.
    float& operator[](int key);

    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    std::size_t capacity() const { return keys_.capacity(); }
    // Removes every entry; keeps the capacity.
    void clear()
    {
        keys_.clear();
        scores_.clear();
    }
    // 1 when `key` is present, else 0; never inserts.
    std::size_t count(int key) const;
    // The score of a present key; an absent key reads a quiet NaN and is not inserted.
    const float& at(int key) const;

    // The keys in ascending order, and their scores at the same places.
    std::span<const int> keys() const { return keys_; }
    std::span<float> scores() { return scores_; }
    std::span<const float> scores() const { return scores_; }

    iterator begin() { return {keys_.data(), scores_.data()}; }
    iterator end() { return {keys_.data() + keys_.size(), scores_.data() + scores_.size()}; }
    const_iterator begin() const { return {keys_.data(), scores_.data()}; }
    const_iterator end() const
    {
        return {keys_.data() + keys_.size(), scores_.data() + scores_.size()};
    }

    // Same keys and scores equal as floats (so NaN never equals and -0 equals 0, as with std::map).
    friend bool operator==(const ContestMap& a, const ContestMap& b)
    {
        return a.keys_ == b.keys_ && a.scores_ == b.scores_;
    }

  private:
    std::size_t place(int key) const
    {
        return static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) -
                                        keys_.begin());
    }

    std::vector<int> keys_;     ///< tempo keys, strictly ascending
    std::vector<float> scores_; ///< score of keys_[i] at i
};

// --- Inline implementations ---

inline ContestMap::ContestMap(std::size_t reserved)
{
    keys_.reserve(reserved);
    scores_.reserve(reserved);
}

inline ContestMap::ContestMap(const ContestMap& other)
{
    keys_.reserve(other.keys_.capacity());
    scores_.reserve(other.scores_.capacity());
    keys_ = other.keys_;
    scores_ = other.scores_;
}

inline ContestMap& ContestMap::operator=(const ContestMap& other)
{
    if (this != &other) {
        keys_.reserve(other.keys_.capacity());
        scores_.reserve(other.scores_.capacity());
        keys_ = other.keys_;
        scores_ = other.scores_;
    }
    return *this;
}

inline float& ContestMap::operator[](int key)
{
    // Keys mostly arrive at the top of the map or are already in it.
    if (keys_.empty() || keys_.back() < key) {
        keys_.push_back(key);
        scores_.push_back(0.0f);
        return scores_.back();
    }
    const std::size_t at_index = place(key);
    if (keys_[at_index] != key) {
        const auto offset = static_cast<std::ptrdiff_t>(at_index);
        keys_.insert(keys_.begin() + offset, key);
        scores_.insert(scores_.begin() + offset, 0.0f);
    }
    return scores_[at_index];
}

inline std::size_t ContestMap::count(int key) const
{
    const std::size_t at_index = place(key);
    return at_index < keys_.size() && keys_[at_index] == key ? 1u : 0u;
}

inline const float& ContestMap::at(int key) const
{
    static constexpr float absent = std::numeric_limits<float>::quiet_NaN();
    const std::size_t at_index = place(key);
    return at_index < keys_.size() && keys_[at_index] == key ? scores_[at_index] : absent;
}

} // namespace metrivox
