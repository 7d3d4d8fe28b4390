// Entry-by-entry comparison of two sparse matrices.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace Velmora
{
namespace TestSupport
{
// Fails unless both matrices have the same rows, each with the same entries in the same order: equal columns and
// values equal to the bit.
template <typename Matrix> void ExpectSameEntries(const Matrix &actual, const Matrix &expected)
{
    ASSERT_EQ(actual.rows(), expected.rows());
    for (size_t r = 0; r < expected.rows(); r++)
    {
        ASSERT_EQ(actual.rowSize(r), expected.rowSize(r)) << "row " << r;
        for (size_t k = 0; k < expected.rowSize(r); k++)
        {
            const auto &a = actual.begin(r)[k], &e = expected.begin(r)[k];
            EXPECT_EQ(a.column, e.column) << "row " << r << " entry " << k;
            EXPECT_EQ(std::memcmp(&a.value, &e.value, sizeof(e.value)), 0)
                << "row " << r << " entry " << k << ": " << a.value << " != " << e.value;
        }
    }
}
} // namespace TestSupport
} // namespace Velmora
