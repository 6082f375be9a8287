// SPDX-License-Identifier: MIT
// Rows: what every table of test rows shares, said once. A table's fixture is RowTable<Row> under
// the suite's name (`using AnalyzeClicks = RowTable<ClickRow>;`) instead of an empty class per
// table, and a row prints in gtest's messages and listings by one PrintTo for every plain row:
// its fields that print, in the order declared, joined by ", " (text as it is, a list of texts
// joined by spaces). Rows in an unnamed namespace see it with `using ::PrintTo;` there.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

template <class Row> using RowTable = ::testing::TestWithParam<Row>;

namespace rows_detail {

// Converts to any field's type; only ever named in unevaluated braces.
struct AnyField
{
    template <class T> operator T() const;
};

template <class Row, std::size_t... I> constexpr bool bracesWith(std::index_sequence<I...>)
{
    return requires
    {
        Row{(void(I), AnyField{})...};
    };
}

// The fields of an aggregate row: the most initialisers its braces take (up to eight).
template <class Row, std::size_t N = 8> constexpr std::size_t fieldCount()
{
    if constexpr (N == 0) {
        return 0;
    } else if constexpr (bracesWith<Row>(std::make_index_sequence<N>{})) {
        return N;
    } else {
        return fieldCount<Row, N - 1>();
    }
}

template <class Field> void put(std::ostream& os, const Field& field, bool& first)
{
    constexpr bool text = std::is_convertible_v<const Field&, std::string>;
    constexpr bool texts = std::is_same_v<Field, std::vector<std::string>>;
    // No other pointers: a function would print as "1".
    constexpr bool prints = !std::is_pointer_v<Field> && requires
    {
        os << field;
    };
    if constexpr (text || texts || prints) {
        os << (first ? "" : ", ");
        first = false;
        if constexpr (texts) {
            for (std::size_t i = 0; i < field.size(); ++i) {
                os << (i == 0 ? "" : " ") << field[i];
            }
        } else if constexpr (text) {
            os << std::string(field);
        } else {
            os << field;
        }
    }
}

template <class Row> void putFields(const Row& row, std::ostream& os)
{
    bool first = true;
    constexpr std::size_t n = fieldCount<Row>();
    if constexpr (n == 1) {
        const auto& [a] = row;
        put(os, a, first);
    } else if constexpr (n == 2) {
        const auto& [a, b] = row;
        (put(os, a, first), put(os, b, first));
    } else if constexpr (n == 3) {
        const auto& [a, b, c] = row;
        (put(os, a, first), put(os, b, first), put(os, c, first));
    } else if constexpr (n == 4) {
        const auto& [a, b, c, d] = row;
        (put(os, a, first), put(os, b, first), put(os, c, first), put(os, d, first));
    } else if constexpr (n == 5) {
        const auto& [a, b, c, d, e] = row;
        (put(os, a, first), put(os, b, first), put(os, c, first), put(os, d, first),
         put(os, e, first));
    } else if constexpr (n == 6) {
        const auto& [a, b, c, d, e, f] = row;
        (put(os, a, first), put(os, b, first), put(os, c, first), put(os, d, first),
         put(os, e, first), put(os, f, first));
    } else if constexpr (n == 7) {
        const auto& [a, b, c, d, e, f, g] = row;
        (put(os, a, first), put(os, b, first), put(os, c, first), put(os, d, first),
         put(os, e, first), put(os, f, first), put(os, g, first));
    } else {
        const auto& [a, b, c, d, e, f, g, h] = row;
        (put(os, a, first), put(os, b, first), put(os, c, first), put(os, d, first),
         put(os, e, first), put(os, f, first), put(os, g, first), put(os, h, first));
    }
}

template <class Row>
concept PlainRow = std::is_class_v<Row> && std::is_aggregate_v<Row> &&(fieldCount<Row>() > 0) &&
                   !requires(std::ostream & os, const Row& row)
{
    os << row;
};

} // namespace rows_detail

// Found by gtest through the row's namespace (the global one, or by a using-declaration).
template <rows_detail::PlainRow Row> void PrintTo(const Row& row, std::ostream* os)
{
    rows_detail::putFields(row, *os);
}
