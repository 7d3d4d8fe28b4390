/*
 * Checks sparse matrix storage and arithmetic: sizing and refusing rows, products with vectors and
 * matrices, transposition, reciprocal diagonals and Gauss-Seidel sweeps. Small matrices are
 * compared with results worked out by hand, random ones with a dense calculation, the bounded kind
 * or a single-threaded run. Rows travel as lists of entries: Fill writes them into a matrix,
 * RowsOf reads them back in stored order, and AsMap drops the order where it does not matter.
 * Refusals are compared by their message text through MessageOf. Tests of threaded work set up a
 * PoolSettings object first and do the work while it is in scope.
 */
#include "core/MemoryUsage.h"
#include "core/ThreadPool.h"
#include "solver/SparseMatrix.h"

#include "tests/support/PoolSettings.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using TestSupport::ThreadedConfigs;
using Matrix = SparseMatrix<float, int, 0>;
using Entry = MatrixEntry<float, int>;

// The last line of an exception report: its message.
template <class F> std::string MessageOf(F &&f)
{
    // The callable runs here, inside ThrownReport. An empty report means it threw nothing.
    const std::string report = TestSupport::ThrownReport(f);
    // The placeholder equals none of the expected messages, so a call that fails to throw shows up
    // as a readable mismatch.
    return report.empty() ? "(no exception)" : TestSupport::MessageLine(report);
}

// Writes rows given as lists of (column, value) into any kind of matrix.
template <class M> void Fill(M &m, const std::vector<std::vector<Entry>> &rows)
{
    // The rows must exist first, because setRowSize refuses a row at or beyond the row count.
    m.resize(rows.size());
    for (size_t r = 0; r < rows.size(); r++)
    {
        // The size has to be set before the copy: in the unbounded kind a row has no storage until
        // it is given a size.
        m.setRowSize(r, rows[r].size());
        std::copy(rows[r].begin(), rows[r].end(), m[r]);
    }
}

// Copies the entries in stored order, repeats included. The copy does not depend on the matrix
// afterwards, so it may be taken from a temporary such as a transpose result.
template <class M> std::vector<std::vector<Entry>> RowsOf(const M &m)
{
    std::vector<std::vector<Entry>> rows(m.rows());
    for (size_t r = 0; r < m.rows(); r++) rows[r].assign(m.begin(r), m.end(r));
    return rows;
}

// A row as a column -> value map, for comparisons that ignore entry order.
std::map<int, float> AsMap(const std::vector<Entry> &row)
{
    std::map<int, float> m;
    // Repeated columns add up, and a column whose values cancel stays in the map with value 0, so
    // it still differs from a column that is absent.
    for (const Entry &e : row) m[e.column] += e.value;
    return m;
}

// Produces rows of 0 to maxRowSize entries, both ends included. Columns are drawn independently,
// so a row may be empty, unsorted or hold the same column twice, and its users must sum repeats
// rather than overwrite them.
std::vector<std::vector<Entry>> RandomRows(std::mt19937 &rng, size_t rows, int columns, size_t maxRowSize)
{
    std::uniform_int_distribution<size_t> size(0, maxRowSize);
    std::uniform_int_distribution<int> column(0, columns - 1);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    std::vector<std::vector<Entry>> result(rows);
    for (auto &row : result)
    {
        row.resize(size(rng));
        // Braced initialization evaluates from left to right, so the column is drawn before the
        // value and a given seed keeps the same draw order.
        for (Entry &e : row) e = Entry{column(rng), value(rng)};
    }
    return result;
}

// Holds no state. It lets the typed tests run once for the unbounded kind (0) and once for each of
// the bounds 27 and 125, so their rows must fit in 27 entries.
template <class M> class SparseMatrixKinds : public ::testing::Test
{
};
using Kinds =
    ::testing::Types<SparseMatrix<float, int, 0>, SparseMatrix<float, int, 27>, SparseMatrix<float, int, 125>>;
TYPED_TEST_SUITE(SparseMatrixKinds, Kinds);
} // namespace

TYPED_TEST(SparseMatrixKinds, RowOutOfBoundsIsRefusedAndLeavesTheMatrixAlone)
{
    TypeParam m;
    Fill(m, {{{0, 1.f}}, {}, {{1, 2.f}, {2, 3.f}}});
    EXPECT_EQ(MessageOf([&] { m.setRowSize(3, 1); }), "Row is out of bounds: 0 <= 3 < 3");
    // A size of 200 also breaks both bounds, yet the row message is expected: the row is tested
    // before the size. The row is 2^40, so the message must not cut it to 32 bits.
    EXPECT_EQ(MessageOf([&] { m.setRowSize(size_t(1) << 40, 200); }), "Row is out of bounds: 0 <= 1099511627776 < 3");
    EXPECT_EQ(m.rows(), 3u);
    EXPECT_EQ(m.rowSize(2), 2u);
    EXPECT_EQ(m.begin(2)[1].value, 3.f);
}

TYPED_TEST(SparseMatrixKinds, EmptyMatrixOperationsDoNothing)
{
    TypeParam m;
    EXPECT_EQ(m.rows(), 0u);
    // With no rows there is nothing to read or write, so null vectors are acceptable here.
    m.multiply(nullptr, nullptr, 0);
    m.setDiagonalR(nullptr);
    // Two empty blocks and, below, no blocks at all are separate cases: the first still walks the
    // block list.
    m.gsIteration({{}, {}}, nullptr, nullptr, nullptr, true);
    m.gsIteration({}, nullptr, nullptr, nullptr, false);
}

TYPED_TEST(SparseMatrixKinds, MultiplyOverwritesOrAccumulates)
{
    TypeParam m;
    // With in = (1, 2, 3), row 0 gives 2*1 + 1*3 = 5, the empty row gives 0, and row 2 adds its
    // repeated column: -1*2 + 4*2 = 6.
    Fill(m, {{{0, 2.f}, {2, 1.f}}, {}, {{1, -1.f}, {1, 4.f}}});
    const std::vector<float> in = {1.f, 2.f, 3.f};
    std::vector<float> out = {10.f, 10.f, 10.f};
    // A last argument of 0 discards the old output, so the tens vanish even in the empty row. With
    // 1 the product is added to the output, which doubles the result.
    m.multiply(in.data(), out.data(), 0);
    EXPECT_EQ(out, (std::vector<float>{5.f, 0.f, 6.f}));
    m.multiply(in.data(), out.data(), 1);
    EXPECT_EQ(out, (std::vector<float>{10.f, 0.f, 12.f}));
}

TYPED_TEST(SparseMatrixKinds, DiagonalReciprocalSumsRepeatsAndGuardsZero)
{
    TypeParam m;
    // Row 0: two diagonal entries; row 1: diagonal cancels; row 2: no diagonal; row 3: empty; row 4: 0.5.
    Fill(m, {{{0, 1.f}, {1, 3.f}, {0, 3.f}}, {{1, 2.f}, {1, -2.f}}, {{0, 1.f}}, {}, {{4, 0.5f}}});
    // Starting from -1 exposes an element that is left unwritten, since rows without a usable
    // diagonal must be written as 0. Row 0 sums to 1 + 3 = 4 and gives 0.25.
    std::vector<float> R(5, -1.f);
    m.setDiagonalR(R.data());
    EXPECT_EQ(R, (std::vector<float>{0.25f, 0.f, 0.f, 0.f, 2.f}));

    // A variable whose reciprocal diagonal is 0 is never changed by a sweep.
    const std::vector<float> b = {1.f, 5.f, 7.f, 9.f, 3.f};
    std::vector<float> x = {0.f, 0.5f, 0.25f, 0.75f, 0.f};
    // All rows share one block although row 0 reads x[1]. The result does not depend on their
    // order, because x[1] has reciprocal 0 and keeps its value.
    m.gsIteration({{0, 1, 2, 3, 4}}, R.data(), b.data(), x.data(), true);
    EXPECT_EQ(x[1], 0.5f);
    EXPECT_EQ(x[2], 0.25f);
    EXPECT_EQ(x[3], 0.75f);
    // Only the off-diagonal entry is subtracted, and both diagonal entries are left out: 0.25 * (1
    // - 3 * 0.5) = -0.125.
    EXPECT_FLOAT_EQ(x[0], 0.25f * (1.f - 3.f * 0.5f));
    EXPECT_FLOAT_EQ(x[4], 6.f);
}

TEST(ReciprocalDiagonal, IsZeroForZeroAndRoundsTheDoubleQuotient)
{
    EXPECT_EQ(ReciprocalDiagonal(0.f), 0.f);
    EXPECT_EQ(ReciprocalDiagonal(-0.f), 0.f);
    EXPECT_EQ(ReciprocalDiagonal(4.f), 0.25f);
    // The quotient is formed in double and rounded to float once at the end.
    EXPECT_EQ(ReciprocalDiagonal(3.f), static_cast<float>(1. / 3.));
    EXPECT_EQ(ReciprocalDiagonal(-8.f), -0.125f);
}

TYPED_TEST(SparseMatrixKinds, GaussSeidelSweepsFollowTheBlockOrderAndConverge)
{
    // 3x3 symmetric diagonally dominant system with exact solution (1, 2, 3).
    TypeParam m;
    // The right-hand side follows from (1, 2, 3): 4 + 2 = 6, 1 + 8 + 3 = 12 and 2 + 12 = 14.
    Fill(m, {{{0, 4.f}, {1, 1.f}}, {{0, 1.f}, {1, 4.f}, {2, 1.f}}, {{1, 1.f}, {2, 4.f}}});
    const std::vector<float> b = {6.f, 12.f, 14.f};
    std::vector<float> R(3);
    m.setDiagonalR(R.data());

    // One forward sweep, one row per block: the classic sequential update.
    std::vector<float> x(3, 0.f);
    // A later block must see the values written by the earlier ones: x0 = 1.5, then x1 = (12 -
    // 1.5) / 4 = 2.625, then x2 = (14 - 2.625) / 4 = 2.84375. Entries not yet visited still count
    // as 0.
    m.gsIteration({{0}, {1}, {2}}, R.data(), b.data(), x.data(), true);
    const float x0 = 6.f / 4.f, x1 = (12.f - x0) / 4.f, x2 = (14.f - x1) / 4.f;
    EXPECT_FLOAT_EQ(x[0], x0);
    EXPECT_FLOAT_EQ(x[1], x1);
    EXPECT_FLOAT_EQ(x[2], x2);

    // Backward visits the last block first.
    std::vector<float> y(3, 0.f);
    // The same system from the other end gives y2 = 3.5, y1 = 2.125 and y0 = 0.96875, so a sweep
    // that ignored the direction flag would fail here.
    m.gsIteration({{0}, {1}, {2}}, R.data(), b.data(), y.data(), false);
    const float y2 = 14.f / 4.f, y1 = (12.f - y2) / 4.f, y0 = (6.f - y1) / 4.f;
    EXPECT_FLOAT_EQ(y[0], y0);
    EXPECT_FLOAT_EQ(y[1], y1);
    EXPECT_FLOAT_EQ(y[2], y2);

    // Rows 0 and 2 do not couple, so they may share a block.
    for (int i = 0; i < 30; i++) m.gsIteration({{0, 2}, {1}}, R.data(), b.data(), x.data(), i % 2 == 0);
    // The sweeps continued from the x of the forward sweep and alternated direction. Strict
    // diagonal dominance makes Gauss-Seidel converge, so the result is compared with the exact
    // solution within a tolerance.
    EXPECT_NEAR(x[0], 1.f, 1e-5);
    EXPECT_NEAR(x[1], 2.f, 1e-5);
    EXPECT_NEAR(x[2], 3.f, 1e-5);
}

TEST(SparseMatrix, BoundedRowsAcceptTheMaximumAndRefuseOneMore)
{
    SparseMatrix<float, int, 27> m27;
    m27.resize(2);
    m27.setRowSize(1, 27);
    EXPECT_EQ(m27.rowSize(1), 27u);
    EXPECT_EQ(m27.end(1) - m27.begin(1), 27);
    EXPECT_EQ(MessageOf([&] { m27.setRowSize(0, 28); }), "Row size larger than max row size: 28 < 27");
    // The refused call must leave the row as it was, still empty.
    EXPECT_EQ(m27.rowSize(0), 0u);
    // The row test comes first.
    EXPECT_EQ(MessageOf([&] { m27.setRowSize(2, 28); }), "Row is out of bounds: 0 <= 2 < 2");

    SparseMatrix<float, int, 125> m125;
    m125.resize(1);
    m125.setRowSize(0, 125);
    EXPECT_EQ(MessageOf([&] { m125.setRowSize(0, 126); }), "Row size larger than max row size: 126 < 125");
    EXPECT_EQ(m125.rowSize(0), 125u);
}

TEST(SparseMatrix, BoundedResizeReusesTheLargestBlock)
{
    SparseMatrix<float, int, 27> m;
    m.resize(100);
    for (size_t r = 0; r < 100; r++) m.setRowSize(r, 3);
    // The address of row 0 stands for the storage block, so comparing it later shows whether the
    // block was replaced.
    const Entry *block = m.begin(0);
    m.resize(10);
    EXPECT_EQ(m.rows(), 10u);
    // Growing back to 50 still fits the block made for 100 rows, even though only 10 were in use
    // in between.
    m.resize(50);
    EXPECT_EQ(m.begin(0), block);
    EXPECT_EQ(m.rows(), 50u);
    // These rows held 3 entries before the shrink. Reusing the block must not bring their old
    // sizes back.
    for (size_t r = 0; r < 50; r++) EXPECT_EQ(m.rowSize(r), 0u);
    // One row more than the block was made for, so nothing is asked of the address here, only that
    // the rows are there and the new one is empty.
    m.resize(101);
    EXPECT_EQ(m.rows(), 101u);
    EXPECT_EQ(m.rowSize(100), 0u);
}

// The blocks of a relaxation reuse one matrix for slices of very different sizes: the rows a resize gives up must
// not stay resident beside the next, larger matrices.
TEST(SparseMatrix, BoundedResizeKeepsOnlyTheRowsInUseResident)
{
    SparseMatrix<float, int, 27> m;
    constexpr size_t Rows = 300000; // about 62 MB of entries
    m.resize(Rows);
    for (size_t r = 0; r < Rows; r++)
    {
        m.setRowSize(r, 27);
        // Writing the entries makes the pages resident. Memory that is merely allocated may not
        // count, and the drop measured below would then prove nothing.
        for (size_t e = 0; e < 27; e++) m[r][e] = {static_cast<int>(e), 1.f};
    }
    const Entry *block = m.begin(0);
    const size_t before = MemoryUsage::CurrentResidentBytes();
    m.resize(1000);
    // Resident memory must fall by at least 40 MiB. A thousand rows of 27 eight-byte entries need
    // only about 0.2 MB, so the margin leaves room for unrelated changes in the process.
    EXPECT_LE(MemoryUsage::CurrentResidentBytes() + (40u << 20), before);
    m.resize(Rows);
    // The block keeps its address although its memory was given back, so growing again needs no
    // new block.
    EXPECT_EQ(m.begin(0), block);
    for (size_t r = 0; r < Rows; r += 997) EXPECT_EQ(m.rowSize(r), 0u);
    // The last row lies at the far end of the block, in the part that was given up, and must be
    // writable again. Its product with a vector of ones is 2 + 4 = 6.
    m.setRowSize(Rows - 1, 2);
    m[Rows - 1][0] = {3, 2.f};
    m[Rows - 1][1] = {static_cast<int>(Rows - 1), 4.f};
    std::vector<float> x(Rows, 1.f), y(Rows, 0.f);
    m.multiply(x.data(), y.data());
    EXPECT_EQ(y[Rows - 1], 6.f);
    EXPECT_EQ(y[0], 0.f);
}

// Packed rows are reserved group by group from several threads, in whatever order the threads come: the rows read
// back, the products and the sweeps must be those of the same rows in the bounded kind.
TEST(SparseMatrix, PackedRowsFromManyThreadsReadBackAsWritten)
{
    std::mt19937 rng(7);
    // Groups of one row give the most reservations. With 64 rows the last group is short: 1000
    // rows make 16 groups, the last holding 40.
    for (size_t groupRows : {size_t(1), size_t(5), size_t(64)})
    {
        const std::vector<std::vector<Entry>> rows = RandomRows(rng, 1000, 1000, 27);
        SparseMatrix<float, int, 27> bounded;
        Fill(bounded, rows);
        for (const PoolConfig &config : ThreadedConfigs)
        {
            PoolSettings pool(config);
            PackedSparseMatrix<float, int, 27> packed;
            // The larger size comes first, so the rows are filled after a shrink instead of in a
            // freshly sized matrix.
            packed.resize(rows.size() + 10);
            packed.resize(rows.size());
            const size_t groups = (rows.size() + groupRows - 1) / groupRows;
            ThreadPool::ParallelFor(0, groups,
                                    [&](unsigned int, size_t g)
                                    {
                                        const size_t first = g * groupRows,
                                                     last = std::min(first + groupRows, rows.size());
                                        size_t count = 0;
                                        for (size_t r = first; r < last; r++) count += rows[r].size();
                                        // One reservation covers the whole group, so its rows lie
                                        // back to back, while the place of the group in the
                                        // storage depends on which thread asks first. Counting
                                        // beforehand is needed because the room is handed out in
                                        // one piece.
                                        Entry *room = packed.reserve(count);
                                        for (size_t r = first; r < last; r++)
                                        {
                                            std::copy(rows[r].begin(), rows[r].end(), room);
                                            // Rows are attached by index, and each index belongs
                                            // to exactly one group, so no two threads set the same
                                            // row.
                                            packed.setRow(r, room, rows[r].size());
                                            room += rows[r].size();
                                        }
                                    });
            ASSERT_EQ(RowsOf(packed).size(), rows.size());
            for (size_t r = 0; r < rows.size(); r++)
            {
                ASSERT_EQ(packed.rowSize(r), rows[r].size()) << r;
                for (size_t e = 0; e < rows[r].size(); e++)
                {
                    EXPECT_EQ(packed.begin(r)[e].column, rows[r][e].column);
                    EXPECT_EQ(packed.begin(r)[e].value, rows[r][e].value);
                }
            }
            EXPECT_EQ(packed.entries(), bounded.entries());
            std::vector<float> x(1000), a(1000), b(1000);
            for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(i % 7) - 3.f;
            packed.multiply(x.data(), a.data());
            bounded.multiply(x.data(), b.data());
            // Exact equality is justified because both kinds hold the entries of a row in the same
            // order and so round the same way.
            EXPECT_EQ(a, b);
        }
    }
}

TEST(SparseMatrix, PackedRowsRefuseWhatTheStorageCannotHold)
{
    PackedSparseMatrix<float, int, 27> m;
    m.resize(2);
    // Two rows of at most 27 entries give storage for 54. Taking 30 leaves 24, which the refusals
    // below rely on.
    Entry *room = m.reserve(30);
    m.setRow(0, room, 27);
    m.setRow(1, room + 27, 3);
    EXPECT_EQ(MessageOf([&] { m.setRow(2, room, 1); }), "Row is out of bounds: 0 <= 2 < 2");
    EXPECT_EQ(MessageOf([&] { m.setRow(0, room, 28); }), "Row size larger than max row size: 28 < 27");
    // Entries 50 to 54 would end one past the 54 available, although a size of 5 is allowed for a
    // row.
    EXPECT_EQ(MessageOf([&] { m.setRow(1, room + 50, 5); }), "Row entries outside the matrix storage: row 1");
    EXPECT_EQ(m.rowSize(0), 27u);
    EXPECT_EQ(m.rowSize(1), 3u);
    // Only 24 entries are left, so 25 is the smallest request that must be refused.
    EXPECT_EQ(MessageOf([&] { m.reserve(25); }), "Reserved entries exceed the matrix storage: 30 + 25 > 54");
    // A resize empties the storage: the whole room is there again, and every row is empty.
    m.resize(2);
    EXPECT_EQ(m.rowSize(0), 0u);
    EXPECT_EQ(m.begin(1), m.end(1));
    // Getting the whole storage at the same address shows that the resize reset the reservations
    // without moving the block.
    EXPECT_EQ(m.reserve(54), room);
}

TEST(SparseMatrix, UnboundedRowOfSizeZeroIsAnEmptyNullRow)
{
    Matrix m;
    m.resize(2);
    EXPECT_EQ(m.begin(0), nullptr);
    m.setRowSize(0, 3);
    ASSERT_NE(m[0], nullptr);
    // A newly sized row reads as column 0 and value 0 until it is written.
    for (const Entry *e = m.begin(0); e != m.end(0); ++e)
    {
        EXPECT_EQ(e->column, 0);
        EXPECT_EQ(e->value, 0.f);
    }
    m.setRowSize(0, 0);
    EXPECT_EQ(m.begin(0), nullptr);
    EXPECT_EQ(m.begin(0), m.end(0));
    EXPECT_EQ(m.rowSize(0), 0u);
    std::vector<float> out = {5.f, 5.f};
    // The temporary input vector lives until the end of the full expression, so its pointer stays
    // valid during the call. Without a last argument the output is overwritten, so null rows turn
    // the fives into zeros.
    m.multiply(std::vector<float>{1.f, 1.f}.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{0.f, 0.f}));
    m.resize(0);
    EXPECT_EQ(m.rows(), 0u);
}

TEST(SparseMatrix, MoveAssignmentTakesOverTheStorage)
{
    Matrix a, b;
    Fill(a, {{{0, 1.f}}, {{1, 2.f}}});
    Fill(b, {{{2, 3.f}}, {}, {}});
    // An unchanged row address after the move proves that the storage was handed over and not
    // copied.
    const Entry *row = a.begin(1);
    b = std::move(a);
    EXPECT_EQ(b.rows(), 2u);
    EXPECT_EQ(b.begin(1), row);
    // The source must be an empty matrix afterwards, a stronger promise than the unspecified state
    // many moved-from objects have.
    EXPECT_EQ(a.rows(), 0u);

    SparseMatrix<float, int, 27> c, d;
    Fill(c, {{{0, 1.f}}});
    d = std::move(c);
    EXPECT_EQ(d.rows(), 1u);
    EXPECT_EQ(d.begin(0)->value, 1.f);
    EXPECT_EQ(c.rows(), 0u);
    SparseMatrix<float, int, 27> e(std::move(d));
    EXPECT_EQ(e.rows(), 1u);
    EXPECT_EQ(d.rows(), 0u);
}

TEST(SparseMatrix, TransposeOrdersEntriesBySourceRow)
{
    // 2x3 with an entry in the last column.
    Matrix m;
    // Columns are deliberately out of order in the source. The transpose must still list source
    // row 0 before row 1, so its row 2 reads (0, 1), (1, 4).
    Fill(m, {{{2, 1.f}, {0, 2.f}}, {{1, 3.f}, {2, 4.f}, {0, 5.f}}});
    // This is the highest column plus one, which is also the smallest row count that transpose
    // accepts.
    EXPECT_EQ(m.columnsInUse(), 3u);
    const Matrix t = m.transpose(3);
    const auto rows = RowsOf(t);
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::vector<std::pair<int, float>>> expected = {
        {{0, 2.f}, {1, 5.f}}, {{1, 3.f}}, {{0, 1.f}, {1, 4.f}}};
    for (size_t r = 0; r < 3; r++)
    {
        ASSERT_EQ(rows[r].size(), expected[r].size()) << r;
        for (size_t k = 0; k < rows[r].size(); k++)
        {
            EXPECT_EQ(rows[r][k].column, expected[r][k].first);
            EXPECT_EQ(rows[r][k].value, expected[r][k].second);
        }
    }
    EXPECT_EQ(MessageOf([&] { m.transpose(2); }), "Prescribed output dimension too low: 2 < 3");
    // More rows than columns in use: the extra rows are empty.
    const Matrix wide = m.transpose(5);
    EXPECT_EQ(wide.rows(), 5u);
    EXPECT_EQ(wide.rowSize(4), 0u);

    // A matrix without rows has no columns in use, so even 0 is accepted as the output dimension.
    Matrix empty;
    EXPECT_EQ(empty.transpose(0).rows(), 0u);
    const Matrix k = empty.transpose(4);
    EXPECT_EQ(k.rows(), 4u);
    for (size_t r = 0; r < 4; r++) EXPECT_EQ(k.rowSize(r), 0u);
}

TEST(SparseMatrix, ProductRefusesMismatchedShapesAndKeepsCancelledColumns)
{
    Matrix a, b;
    Fill(a, {{{3, 1.f}}, {{0, 1.f}}});             // 2 x 4
    Fill(b, {{{0, 1.f}}, {{1, 1.f}}, {{4, 1.f}}}); // 3 x 5
    // The width comes from the highest column used: column 3 makes the left side 4 wide, and the
    // right side has only 3 rows, so no row matches that column.
    EXPECT_EQ(MessageOf([&] { a *b; }), "Matrix sizes do not support multiplication 2 x 4 * 3 x 5");

    Matrix l, r;
    Fill(l, {{{0, 1.f}, {1, 1.f}}});
    Fill(r, {{{0, 2.f}, {1, 1.f}}, {{0, -2.f}, {2, 3.f}}});
    // Column 0 gets 1*2 + 1*(-2) = 0 and must remain as a stored entry.
    const Matrix p = l * r;
    ASSERT_EQ(p.rows(), 1u);
    const std::map<int, float> row = AsMap(RowsOf(p)[0]);
    // The map would merge repeated columns, so the stored size is checked as well: 3 entries for 3
    // columns means each appears once.
    EXPECT_EQ(p.rowSize(0), 3u);
    EXPECT_EQ(row, (std::map<int, float>{{0, 0.f}, {1, 1.f}, {2, 3.f}}));
}

TEST(SparseMatrix, ProductAndTransposeMatchDenseArithmetic)
{
    std::mt19937 rng(7);
    Matrix a, b;
    const size_t n = 40, k = 30, m = 25;
    Fill(a, RandomRows(rng, n, int(k), 6));
    Fill(b, RandomRows(rng, k, int(m), 6));
    // Dense row-major copies in double. Entries are added, not assigned, because random rows may
    // repeat a column.
    std::vector<double> A(n * k, 0), B(k * m, 0);
    for (size_t i = 0; i < n; i++)
        for (const Entry *e = a.begin(i); e != a.end(i); ++e) A[i * k + e->column] += e->value;
    for (size_t i = 0; i < k; i++)
        for (const Entry *e = b.begin(i); e != b.end(i); ++e) B[i * m + e->column] += e->value;

    const Matrix p = a * b;
    ASSERT_EQ(p.rows(), n);
    for (size_t i = 0; i < n; i++)
    {
        const std::map<int, float> row = AsMap(RowsOf(p)[i]);
        for (size_t j = 0; j < m; j++)
        {
            double dense = 0;
            for (size_t l = 0; l < k; l++) dense += A[i * k + l] * B[l * m + j];
            auto found = row.find(int(j));
            // A column missing from the product counts as 0. The tolerance covers the float
            // rounding of the sparse product against the double reference.
            EXPECT_NEAR(found == row.end() ? 0. : found->second, dense, 1e-5) << i << " " << j;
        }
    }

    const Matrix t = a.transpose(k);
    for (size_t c = 0; c < k; c++)
    {
        std::vector<double> column(n, 0);
        for (const Entry *e = t.begin(c); e != t.end(c); ++e) column[e->column] += e->value;
        // No tolerance is needed: transposing only moves values, and repeats are summed in double
        // on both sides.
        for (size_t i = 0; i < n; i++) EXPECT_EQ(column[i], A[i * k + c]);
    }
}

TEST(SparseMatrix, ThreadedOperationsMatchTheSerialRun)
{
    std::mt19937 rng(11);
    const size_t n = 3000;
    Matrix a, b;
    Fill(a, RandomRows(rng, n, int(n), 20));
    Fill(b, RandomRows(rng, n, int(n), 20));
    std::vector<float> in(n), start(n);
    for (float &v : in) v = std::uniform_real_distribution<float>(-1.f, 1.f)(rng);
    for (float &v : start) v = std::uniform_real_distribution<float>(-1.f, 1.f)(rng);

    struct Results
    {
        std::vector<float> product, accumulated, R;
        std::vector<std::vector<Entry>> transpose;
        // Pairs supply the equality and ordering that the comparison and the sortedness check
        // below use, with the column compared first.
        std::vector<std::vector<std::pair<int, float>>> matrixProduct;
        std::vector<float> productTimesVector;
    };
    // Uses whatever pool settings are in force when it is called, so the same work serves as
    // reference and as threaded run.
    auto run = [&]()
    {
        Results r;
        r.product.assign(n, 0.f);
        a.multiply(in.data(), r.product.data(), 0);
        r.accumulated = start;
        a.multiply(in.data(), r.accumulated.data(), 1);
        r.R.assign(n, 0.f);
        a.setDiagonalR(r.R.data());
        r.transpose = RowsOf(a.transpose(n));
        const Matrix ab = a * b;
        for (const auto &row : RowsOf(ab))
        {
            r.matrixProduct.emplace_back();
            for (const Entry &e : row) r.matrixProduct.back().emplace_back(e.column, e.value);
        }
        r.productTimesVector.assign(n, 0.f);
        ab.multiply(in.data(), r.productTimesVector.data(), 0);
        return r;
    };

    // Declared outside the inner scope so that the reference outlives the single-threaded pool
    // settings, which end before the threaded ones begin.
    Results serial;
    {
        PoolSettings pool(1, ThreadPool::NONE);
        serial = run();
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config.threads, config.type, config.schedule, 7);
        const Results threaded = run();
        // Float addition depends on its order, so exact equality demands that the order within a
        // row does not vary with the thread count or schedule.
        EXPECT_EQ(threaded.product, serial.product);
        EXPECT_EQ(threaded.accumulated, serial.accumulated);
        EXPECT_EQ(threaded.R, serial.R);
        ASSERT_EQ(threaded.transpose.size(), serial.transpose.size());
        for (size_t r = 0; r < n; r++)
        {
            ASSERT_EQ(threaded.transpose[r].size(), serial.transpose[r].size());
            for (size_t k = 0; k < serial.transpose[r].size(); k++)
            {
                EXPECT_EQ(threaded.transpose[r][k].column, serial.transpose[r][k].column);
                EXPECT_EQ(threaded.transpose[r][k].value, serial.transpose[r][k].value);
            }
        }
        // Within a product row the additions into one column follow the row order on every thread, and the
        // entries follow by column: the product applied to a vector adds in the same order too.
        EXPECT_EQ(threaded.matrixProduct, serial.matrixProduct);
        EXPECT_EQ(threaded.productTimesVector, serial.productTimesVector);
        for (const auto &row : threaded.matrixProduct)
            EXPECT_TRUE(std::is_sorted(row.begin(), row.end()));
    }
}
} // namespace Velmora
