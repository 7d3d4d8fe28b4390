/*
 * Pins down how DirectSum records are built, laid out in memory, computed with and copied. The
 * records mix fixed-size points, plain floats, nested sums and points whose dimension is chosen at
 * run time. The last kind owns an array, so the tests also check that copies are independent and
 * that such records survive being moved about in a vector.
 */
#include "core/Geometry.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace Velmora
{
namespace
{
using P3 = Point<float, 3>;
using PD = Point<float>;
} // namespace

TEST(DirectSum, DefaultRecordIsZeroWithAnEmptyRuntimePoint)
{
    const DirectSum<float, P3, float, PD> record;
    EXPECT_EQ(record.get<0>(), P3());
    EXPECT_EQ(record.get<1>(), 0.f);
    EXPECT_EQ(record.get<2>().dim(), 0u);
    EXPECT_EQ(record.get<2>().data(), nullptr);
    EXPECT_EQ((DirectSum<float, P3, float, PD>::Size), 3u);
}

TEST(DirectSum, StoresComponentsInTemplateOrder)
{
    using Record = DirectSum<float, P3, P3, float, P3>;
    // Ten floats of 4 bytes with no padding. The offsets follow from the sizes before them: 12 for
    // one point, 24 for two, and 28 after the single float.
    EXPECT_EQ(sizeof(Record), 40u);
    EXPECT_EQ(Record::ComponentOffset<0>(), 0u);
    EXPECT_EQ(Record::ComponentOffset<1>(), 12u);
    EXPECT_EQ(Record::ComponentOffset<2>(), 24u);
    EXPECT_EQ(Record::ComponentOffset<3>(), 28u);
    const Record r(P3(1, 2, 3), P3(4, 5, 6), 7.f, P3(8, 9, 10));
    const float *floats = reinterpret_cast<const float *>(&r);
    for (int i = 0; i < 10; i++) EXPECT_EQ(floats[i], float(i + 1));

    using Nested = DirectSum<float, P3, DirectSum<float, P3, PD>>;
    // The argument of PD(2) is a dimension, not a value, which is why dim() is 2 below.
    Nested n(P3(1, 0, 0), DirectSum<float, P3, PD>(P3(0, 1, 0), PD(2)));
    EXPECT_EQ(n.get<1>().get<0>(), P3(0, 1, 0));
    EXPECT_EQ(n.get<1>().get<1>().dim(), 2u);
}

TEST(DirectSum, AddsAndScalesComponentByComponent)
{
    using Record = DirectSum<float, P3, DirectSum<float, PD>>;
    PD values(2);
    values[0] = 1, values[1] = 2;
    const Record a(P3(1, 2, 3), DirectSum<float, PD>(values));
    Record sum; // empty extra values: the first addition gives them their dimension
    sum += a;
    sum += a * 2.f;
    EXPECT_EQ(sum.get<0>(), P3(3, 6, 9));
    // The second extra value is 2 from the first addition plus 2 * 2 from the second, giving 6.
    EXPECT_EQ(sum.get<1>().get<0>()[1], 6.f);
    const Record mean = sum / 3.f;
    EXPECT_EQ(mean.get<0>(), P3(1, 2, 3));
    EXPECT_EQ(mean.get<1>().get<0>()[0], 1.f);
    const Record difference = sum - a;
    EXPECT_EQ(difference.get<0>(), P3(2, 4, 6));
    EXPECT_EQ((0.5f * difference).get<0>(), P3(1, 2, 3));

    // Copies own their arrays.
    Record copy(a);
    copy.get<1>().get<0>()[0] = 99;
    EXPECT_EQ(a.get<1>().get<0>()[0], 1.f);

    // Records without extra data do nothing for that part.
    DirectSum<float, P3, DirectSum<float>> plain(P3(1, 1, 1), DirectSum<float>());
    // Both operands are the same object, so this also covers adding a record to itself.
    plain += plain;
    EXPECT_EQ(plain.get<0>(), P3(2, 2, 2));
    DirectSum<float, P3, EmptyVectorType<float>> withEmpty;
    withEmpty = withEmpty * 3.f + withEmpty;
    EXPECT_EQ(withEmpty.get<0>(), P3());
}

TEST(DirectSum, RecordsWithRuntimePointsLiveInContainers)
{
    // Under the sanitizer build this checks that copies and destruction of owning records do not leak.
    std::vector<DirectSum<float, P3, PD>> records;
    for (unsigned int i = 0; i < 100; i++) records.emplace_back(P3(float(i), 0, 0), PD(3));
    std::vector<DirectSum<float, P3, PD>> copies = records;
    // Erasing the front shifts the other 99 records down by assignment, so the record made with i
    // = 1 ends up first.
    copies.erase(copies.begin());
    EXPECT_EQ(copies.size(), 99u);
    EXPECT_EQ(copies[0].get<0>(), P3(1, 0, 0));
    EXPECT_EQ(copies[0].get<1>().dim(), 3u);
}
} // namespace Velmora
