/*
 * Checks a conjugate gradient solver for sparse symmetric systems, the operator it applies and two
 * small rules that steer it, on systems built in memory. Matrices are filled row by row, either by
 * hand or from a grid Laplacian, wrapped in a functor and handed to the solver with a right-hand
 * side and a start vector that is overwritten with the result. Results are then compared with
 * exact values, a dense Cholesky solve, a run on one thread, or a residual recomputed by applying
 * the operator once more. Random inputs come from fixed seeds, so each run sees the same numbers.
 */
#include "solver/ConjugateGradient.h"

#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using TestSupport::ThreadedConfigs;
using Matrix = SparseMatrix<float, int, 0>;
using Functor = SPDFunctor<float, const MatrixEntry<float, int> *>;

float Product(float a, float b) { return a * b; }

// The matrix must already have been resized to hold this row, and the row gets its size before its
// entries are written, since the assignments go into that storage. Entries keep the order given;
// nothing here sorts them by column.
void SetRow(Matrix &m, size_t row, const std::vector<MatrixEntry<float, int>> &entries)
{
    m.setRowSize(row, entries.size());
    for (size_t k = 0; k < entries.size(); k++) m[row][k] = entries[k];
}

// The 7-point Laplacian of an n x n x n grid plus `shift` on the diagonal; with shift 0 and Neumann
// ends it is singular with the constants as its null space.
Matrix GridLaplacian(int n, float shift)
{
    Matrix m;
    m.resize(size_t(n) * n * n);
    // x runs fastest, then y, then z: for n = 3 the point (1, 2, 0) gets (0 * 3 + 2) * 3 + 1 = 7.
    auto index = [n](int x, int y, int z) { return (z * n + y) * n + x; };
    for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
            {
                std::vector<MatrixEntry<float, int>> row;
                float diagonal = shift;
                const int neighbours[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
                for (const auto &o : neighbours)
                {
                    const int a = x + o[0], b = y + o[1], c = z + o[2];
                    // A neighbour outside the grid adds neither an entry nor its 1 to the
                    // diagonal, which is what makes the ends Neumann. The row sum is therefore
                    // `shift` at each point: a corner has three entries of -1 and a diagonal of 3
                    // + shift, an inner point six and 6 + shift.
                    if (a < 0 || b < 0 || c < 0 || a >= n || b >= n || c >= n) continue;
                    row.push_back({index(a, b, c), -1.f});
                    diagonal += 1.f;
                }
                // The diagonal is complete only after the neighbour loop, so its entry goes in
                // last and the columns of a row are not in ascending order.
                row.push_back({index(x, y, z), diagonal});
                SetRow(m, size_t(index(x, y, z)), row);
            }
    return m;
}

// Applies the operator afresh instead of relying on a figure from the solver. If M was built with
// the mean term, that term is part of the residual too. The sum is kept in double so that
// thousands of small float terms are not lost.
double ResidualNorm2(const Functor &M, const std::vector<float> &b, const std::vector<float> &x)
{
    std::vector<float> Mx(b.size());
    M(x.data(), Mx.data());
    double sum = 0;
    for (size_t i = 0; i < b.size(); i++) sum += double(b[i] - Mx[i]) * double(b[i] - Mx[i]);
    return sum;
}

double Norm2(const std::vector<float> &v)
{
    double sum = 0;
    for (float f : v) sum += double(f) * f;
    return sum;
}
} // namespace

TEST(SolveCG, OneRowSystemIsSolvedInOneIteration)
{
    Matrix m;
    m.resize(1);
    SetRow(m, 0, {{0, 2.f}});
    const std::vector<float> b = {4.f};
    std::vector<float> x = {0.f};
    // With one unknown the first step is exact: the residual is 4, the step length 16 / (4 * 2 *
    // 4) = 0.5, and x becomes 0 + 0.5 * 4 = 2. These values are exact in float, hence the
    // comparison without a tolerance.
    EXPECT_EQ(SolveCG(Functor(m, false), 1, b.data(), 10, x.data(), 1e-6, Product), 1u);
    EXPECT_EQ(x[0], 2.f);
}

TEST(SolveCG, ReturnsAtOnceWithoutTouchingX)
{
    // Exact start, an iteration limit of 0, a zero operator and an empty system all leave x alone.
    Matrix laplacian = GridLaplacian(3, 1.f);
    const size_t n = laplacian.rows();
    std::vector<float> x(n), b(n);
    for (size_t i = 0; i < n; i++) x[i] = float(i % 5) - 2.f;
    // The values of x are integers from -2 to 2 and the matrix entries are small integers, so b is
    // exact in float and x leaves a residual of exactly zero, not merely a small one.
    Functor(laplacian, false)(x.data(), b.data());
    {
        std::vector<float> y = x;
        EXPECT_EQ(SolveCG(Functor(laplacian, false), n, b.data(), 100, y.data(), 1e-3, Product), 0u);
        EXPECT_EQ(y, x);
    }
    {
        std::vector<float> y(n, 0.f);
        // Here zero is not the solution, as b is nonzero, so only the limit can stop the solver.
        EXPECT_EQ(SolveCG(Functor(laplacian, false), n, b.data(), 0, y.data(), 1e-3, Product), 0u);
        EXPECT_EQ(y, std::vector<float>(n, 0.f));
    }
    {
        // Rows that are resized but never filled have no entries, so the operator maps any
        // direction to zero. The curvature a step would divide by is then zero, and the solver has
        // to stop before taking that step.
        Matrix zero;
        zero.resize(n);
        std::vector<float> y(n, 0.f);
        EXPECT_EQ(SolveCG(Functor(zero, false), n, b.data(), 100, y.data(), 1e-3, Product), 0u);
        EXPECT_EQ(y, std::vector<float>(n, 0.f));
    }
    Matrix empty;
    EXPECT_EQ(SolveCG(Functor(empty, false), 0, b.data(), 10, x.data(), 1e-3, Product), 0u);
}

TEST(SolveCG, SmallSystemsMatchADirectSolve)
{
    // Random SPD matrices A = G G^T + I solved by CG and by Cholesky in double precision.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> value(-1., 1.);
    for (size_t n : {size_t(2), size_t(7), size_t(30)})
    {
        std::vector<double> G(n * n), A(n * n, 0.), rhs(n);
        for (double &g : G) g = value(rng);
        for (size_t i = 0; i < n; i++)
            for (size_t j = 0; j < n; j++)
            {
                // Dividing by n keeps the G part of each entry within [-1, 1], so the diagonal
                // lies between 1 and 2 for any n. The added identity keeps the eigenvalues at 1 or
                // above, which gives the Cholesky factorization positive pivots and the float
                // solve a well-conditioned matrix.
                for (size_t k = 0; k < n; k++) A[i * n + j] += G[i * n + k] * G[j * n + k] / double(n);
                if (i == j) A[i * n + j] += 1.;
            }
        for (double &r : rhs) r = value(rng);
        Matrix m;
        m.resize(n);
        for (size_t i = 0; i < n; i++)
        {
            std::vector<MatrixEntry<float, int>> row;
            for (size_t j = 0; j < n; j++) row.push_back({int(j), float(A[i * n + j])});
            SetRow(m, i, row);
        }

        // Cholesky A = L L^T, then two triangular solves.
        std::vector<double> L(n * n, 0.), direct(rhs);
        // Goes column by column: column j uses only columns already finished, and its diagonal
        // must be set before the entries below it are divided by it.
        for (size_t j = 0; j < n; j++)
        {
            double d = A[j * n + j];
            for (size_t k = 0; k < j; k++) d -= L[j * n + k] * L[j * n + k];
            L[j * n + j] = std::sqrt(d);
            for (size_t i = j + 1; i < n; i++)
            {
                double s = A[i * n + j];
                for (size_t k = 0; k < j; k++) s -= L[i * n + k] * L[j * n + k];
                L[i * n + j] = s / L[j * n + j];
            }
        }
        // Forward substitution with L, in place: `direct` starts as the right-hand side, and the
        // entries before i already hold solved values when row i reads them.
        for (size_t i = 0; i < n; i++)
        {
            for (size_t k = 0; k < i; k++) direct[i] -= L[i * n + k] * direct[k];
            direct[i] /= L[i * n + i];
        }
        // Back substitution with L^T, read as L[k * n + i]. Testing before decrementing lets the
        // unsigned index run from n - 1 down to 0 without wrapping.
        for (size_t i = n; i-- > 0;)
        {
            for (size_t k = i + 1; k < n; k++) direct[i] -= L[k * n + i] * direct[k];
            direct[i] /= L[i * n + i];
        }

        std::vector<float> b(n), x(n, 0.f);
        for (size_t i = 0; i < n; i++) b[i] = float(rhs[i]);
        // In exact arithmetic n iterations are enough; the limit of 10 * n leaves room for float
        // rounding.
        SolveCG(Functor(m, false), n, b.data(), 10 * n, x.data(), 1e-6, Product);
        for (size_t i = 0; i < n; i++) EXPECT_NEAR(x[i], direct[i], 1e-4) << n << " " << i;
    }
}

TEST(SolveCG, LargeSystemConvergesToTheSerialBitsOnAnyThreads)
{
    // 24^3 = 13824 unknowns (several pieces of an inner product), random right-hand side and start; more than 50
    // iterations, so the periodic true-residual replacement takes part.
    const Matrix m = GridLaplacian(24, 0.002f);
    const size_t n = m.rows();
    std::mt19937 rng(5);
    std::vector<float> b(n), start(n);
    for (float &v : b) v = std::uniform_real_distribution<float>(-1.f, 1.f)(rng);
    for (float &v : start) v = std::uniform_real_distribution<float>(-1.f, 1.f)(rng);
    const double eps = 1e-3;
    const Functor M(m, false);
    const double initial = ResidualNorm2(M, b, start);

    // Resets x to the same start on each call, so that runs differ only in the thread pool
    // settings. The assignment also sizes the empty vectors passed in.
    auto solve = [&](std::vector<float> &x)
    {
        x = start;
        return SolveCG(M, n, b.data(), 1000, x.data(), eps, Product);
    };
    std::vector<float> serial;
    size_t serialIterations;
    {
        PoolSettings pool(1, ThreadPool::NONE);
        serialIterations = solve(serial);
    }
    EXPECT_GT(serialIterations, 50u);
    EXPECT_LT(serialIterations, 1000u);
    // The recurrence residual tracks the true one, so the true residual meets the target too (with a
    // margin for the float recurrence).
    EXPECT_LE(ResidualNorm2(M, b, serial), 4 * eps * eps * initial);

    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config);
        std::vector<float> threaded;
        EXPECT_EQ(solve(threaded), serialIterations) << config.threads << " threads";
        // Equality to the last bit needs inner products whose rounding does not depend on the
        // number of threads; a sum combined in order of completion would fail here.
        EXPECT_EQ(threaded, serial) << config.threads << " threads";
    }
}

TEST(SolveCG, StopsAtTheIterationLimitAndWarmStartsFromX)
{
    const Matrix m = GridLaplacian(8, 0.01f);
    const size_t n = m.rows();
    std::mt19937 rng(13);
    std::vector<float> b(n), x(n, 0.f), y(n, 0.f);
    for (float &v : b) v = std::uniform_real_distribution<float>(-1.f, 1.f)(rng);
    const Functor M(m, false);
    EXPECT_EQ(SolveCG(M, n, b.data(), 7, x.data(), 1e-6, Product), 7u);
    const double after7 = ResidualNorm2(M, b, x);
    // y is still all zero, the start of the first solve, so this compares against the residual
    // before any iteration.
    EXPECT_LT(after7, ResidualNorm2(M, b, y));
    // Continuing from x goes on reducing the residual.
    SolveCG(M, n, b.data(), 7, x.data(), 1e-6, Product);
    EXPECT_LT(ResidualNorm2(M, b, x), after7);
}

TEST(SPDFunctor, AddsTheMeanOfTheInputWhenAsked)
{
    Matrix m;
    m.resize(3);
    SetRow(m, 0, {{0, 1.f}, {1, -1.f}});
    SetRow(m, 1, {{0, -1.f}, {1, 2.f}, {2, -1.f}});
    SetRow(m, 2, {{1, -1.f}, {2, 1.f}});
    const std::vector<float> in = {1.f, 2.f, 6.f};
    std::vector<float> out(3);
    Functor(m, false)(in.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{-1.f, -3.f, 4.f}));
    // The mean of the input is (1 + 2 + 6) / 3 = 3, and it is added to each row of the plain
    // product: -1, -3, 4 become 2, 0, 7.
    Functor(m, true)(in.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{2.f, 0.f, 7.f}));
}

TEST(SPDFunctor, MeanTermMakesASingularNeumannSystemSolvable)
{
    // The pure-Neumann Laplacian fixes x only up to a constant; with the mean term and a mean-free
    // right-hand side CG converges to the solution of mean 0.
    const Matrix m = GridLaplacian(6, 0.f);
    const size_t n = m.rows();
    std::mt19937 rng(9);
    std::vector<float> b(n);
    double mean = 0;
    for (float &v : b) mean += v = std::uniform_real_distribution<float>(-1.f, 1.f)(rng);
    mean /= double(n);
    // The columns of the Laplacian sum to zero, so summing the rows of the system with the mean
    // term gives sum(x) = sum(b). A mean-free b thus forces a mean-free x, the mean term vanishes
    // at the solution, and x also solves the plain system.
    for (float &v : b) v -= float(mean);
    std::vector<float> x(n, 0.f);
    const Functor M(m, true);
    SolveCG(M, n, b.data(), 2000, x.data(), 1e-5, Product);
    double xMean = 0;
    for (float v : x) xMean += v;
    EXPECT_NEAR(xMean / double(n), 0., 1e-4);
    // Without the mean the same x solves the plain system.
    EXPECT_LE(ResidualNorm2(Functor(m, false), b, x), 1e-6 * Norm2(b));
}

TEST(SPDFunctor, MeanTermLeavesRowsWithoutEntriesOut)
{
    // Row 1 stands for a node outside the system: it neither enters the mean nor receives it.
    Matrix m;
    m.resize(3);
    SetRow(m, 0, {{0, 1.f}, {2, -1.f}});
    SetRow(m, 2, {{0, -1.f}, {2, 1.f}});
    const std::vector<float> in = {1.f, 30.f, 5.f};
    std::vector<float> out(3, 9.f);
    // Only rows 0 and 2 count, so the mean is (1 + 5) / 2 = 3 and the results are 1 - 5 + 3 = -1
    // and -1 + 5 + 3 = 7. Were the 30 included, the mean would be 12. The output starts at 9 to
    // show that the empty row is written with 0, not skipped.
    Functor(m, true)(in.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{-1.f, 0.f, 7.f}));

    // A singular Neumann system padded with empty rows is solved as if the padding were absent, whatever the
    // mean of the right-hand side.
    const Matrix grid = GridLaplacian(4, 0.f);
    Matrix padded;
    padded.resize(2 * grid.rows());
    for (size_t r = 0; r < grid.rows(); r++)
    {
        std::vector<MatrixEntry<float, int>> row(grid.begin(r), grid.end(r));
        // Unknown r of the grid moves to 2 * r, so column indices are doubled along with the row
        // index, and the odd rows stay empty.
        for (auto &e : row) e.column *= 2;
        SetRow(padded, 2 * r, row);
    }
    std::mt19937 rng(5);
    std::vector<float> b(padded.rows(), 0.f), x(padded.rows(), 0.f), xg(grid.rows(), 0.f), bg(grid.rows());
    for (size_t r = 0; r < grid.rows(); r++) bg[r] = b[2 * r] = std::uniform_real_distribution<float>(0.f, 1.f)(rng);
    SolveCG(Functor(padded, true), padded.rows(), b.data(), 500, x.data(), 1e-6, Product);
    SolveCG(Functor(grid, true), grid.rows(), bg.data(), 500, xg.data(), 1e-6, Product);
    for (size_t r = 0; r < grid.rows(); r++)
    {
        EXPECT_NEAR(x[2 * r], xg[r], 1e-4) << r;
        // Exactly zero: b and the start are zero at odd positions, and the operator yields zero
        // there, so no update can reach them.
        EXPECT_EQ(x[2 * r + 1], 0.f);
    }
    EXPECT_LE(ResidualNorm2(Functor(padded, true), b, x),
              1e-8 * ResidualNorm2(Functor(padded, true), b, std::vector<float>(b.size(), 0.f)));
}

TEST(CGAddsMeanTerm, OnlyWhenEveryFunctionTakesPartAndNothingFixesTheConstant)
{
    struct Case
    {
        unsigned int signature;
        int depth;
        size_t rows;
        bool fixesConstant, noZeroOrderTerm, expected;
    };
    // The row count has to equal the cube of the functions per axis, such as 5^3 = 125. The
    // signature 4 case has its full 3^3 = 27 rows at depth 2, so it is turned down for its
    // signature and not for a missing function.
    const Case cases[] = {
        {3, 2, 125, false, true, true},                                 // degree 1 free, 5^3 functions
        {3, 2, 124, false, true, false},                                // one function missing
        {3, 2, 125, true, true, false},                                 // screening samples fix the constant
        {3, 2, 125, false, false, false},                               // zero-order term
        {5, 0, 8, false, true, true},                                   // degree 1 Neumann, 2^3 at depth 0
        {6, 0, 27, false, true, true},                                  // degree 2 free, 3^3 at depth 0
        {6, 1, 64, false, true, true},    {8, 1, 8, false, true, true}, // degree 2 Neumann, 2^3 at depth 1
        {4, 2, 27, false, true, false},                                 // Dirichlet: never
        {7, 1, 8, false, true, false},    {7, 2, 64, false, true, false}, {3, -1, 0, false, true, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CGAddsMeanTerm(c.signature, c.depth, c.rows, c.fixesConstant, c.noZeroOrderTerm), c.expected)
            << c.signature << " " << c.depth << " " << c.rows;
    EXPECT_EQ(FEMFunctionsPerAxis(4, 3), 7u);
    EXPECT_EQ(FEMFunctionsPerAxis(6, 3), 10u);
    EXPECT_EQ(FEMFunctionsPerAxis(2, 3), 0u);
}

// The request is clamped at zero before it meets the row count. Converting -1 to an unsigned type
// first would give a huge number that the cap turns into 100 iterations instead of none.
TEST(CGIterationLimit, NegativeRequestsGiveZeroAndTheRowCountCaps)
{
    EXPECT_EQ(CGIterationLimit(-1, 100), 0u);
    EXPECT_EQ(CGIterationLimit(INT_MIN, 100), 0u);
    EXPECT_EQ(CGIterationLimit(0, 100), 0u);
    EXPECT_EQ(CGIterationLimit(8, 100), 8u);
    EXPECT_EQ(CGIterationLimit(8, 3), 3u);
    EXPECT_EQ(CGIterationLimit(INT_MAX, 0), 0u);
}
} // namespace Velmora
