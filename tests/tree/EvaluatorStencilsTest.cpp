/*
 * Checks that a new stencil record holds the expected number of windows and entries with every
 * double zero, and that a construction that throws half-way destroys the entries already built.
 * The window walker feeds the counting check, which compares what it visits with the record's
 * compile-time constants. The failure test swaps in an entry type whose static counters are shared
 * by all its instances, so they have to be reset before each attempt.
 */
#include "core/Geometry.h"
#include "tree/EvaluatorStencils.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>

namespace Velmora
{
namespace
{
// Reads every entry of a record as doubles, window by window in creation order.
template <typename Stencils, typename Visit> void ForEachWindow(const Stencils &s, Visit &&visit)
{
    // The order matches the order of creation, with the narrow windows before the wide ones.
    constexpr unsigned int C = Stencils::ChildCount;
    for (unsigned int c = 0; c < C; c++) visit(s.cornerStencils[c]);
    for (unsigned int c = 0; c < C; c++)
        for (unsigned int k = 0; k < C; k++) visit(s.childCornerStencils[c][k]);
    // The wide members are named only in this discarded-when-false branch, so a record type
    // without them still compiles.
    if constexpr (Stencils::HasWideWindows)
    {
        for (unsigned int c = 0; c < C; c++) visit(s.wideCornerStencils[c]);
        for (unsigned int c = 0; c < C; c++)
            for (unsigned int k = 0; k < C; k++) visit(s.wideChildCornerStencils[c][k]);
    }
}

template <unsigned int Degree, typename Entry>
void CheckNewRecord(size_t windows, size_t entries, size_t doublesPerEntry)
{
    using Stencils = DepthStencils<3, Degree, Entry>;
    EXPECT_EQ(Stencils::WindowCount, windows);
    EXPECT_EQ(Stencils::EntryCount, entries);
    EXPECT_EQ(sizeof(Entry), doublesPerEntry * sizeof(double));
    auto stencils = std::make_unique<Stencils>();
    size_t windowCount = 0, entryCount = 0;
    ForEachWindow(*stencils,
                  [&](const auto &window)
                  {
                      windowCount++;
                      using Window = std::decay_t<decltype(window)>;
                      // An ASSERT leaves only this lambda, so the walk goes on to the next window;
                      // the entries skipped here then make the final entry count fail too.
                      ASSERT_NE(window.values, nullptr);
                      for (size_t i = 0; i < Window::Size; i++, entryCount++)
                      {
                          // Reading an entry as consecutive doubles relies on the size check
                          // above: a four-component point must be exactly four doubles, without
                          // padding.
                          const double *values = reinterpret_cast<const double *>(&window.values[i]);
                          for (size_t k = 0; k < doublesPerEntry; k++) ASSERT_EQ(values[k], 0.0);
                      }
                  });
    EXPECT_EQ(windowCount, windows);
    EXPECT_EQ(entryCount, entries);
}

// An entry whose construction fails after a set number of entries, counting live entries.
struct FailingEntry
{
    static int constructions, live, failAt;
    double value = 0;
    FailingEntry()
    {
        // With failAt = 7, seven entries are completed and the eighth throws. The live count rises
        // only after this line, because no destructor runs for an object whose constructor threw.
        if (constructions++ == failAt) throw std::bad_alloc();
        live++;
    }
    ~FailingEntry() { live--; }
};
int FailingEntry::constructions = 0, FailingEntry::live = 0, FailingEntry::failAt = -1;
} // namespace

TEST(DepthStencils, NewRecordsAreZeroWithTheirWindowSizes)
{
    // Degree 1: 8 + 64 narrow windows of 8 entries and as many wide ones of 64; degree 2: the narrow ones only, of
    // 27 entries.
    CheckNewRecord<1, double>(144, 5184, 1);
    CheckNewRecord<2, double>(72, 1944, 1);
    CheckNewRecord<1, Point<double, 4>>(144, 5184, 4);
    CheckNewRecord<2, Point<double, 4>>(72, 1944, 4);
    EXPECT_EQ((DepthStencils<3, 1, double>::NarrowWindow::Size), 8u);
    EXPECT_EQ((DepthStencils<3, 1, double>::WideWindow::Size), 64u);
    EXPECT_EQ((DepthStencils<3, 2, double>::NarrowWindow::Size), 27u);
    EXPECT_FALSE((DepthStencils<3, 2, double>::HasWideWindows));
}

// Running out of memory part-way releases every window created so far (the sanitizer build checks the leaks).
TEST(DepthStencils, FailedCreationReleasesWhatWasCreated)
{
    // The failures hit the first entry, the last entry of the first window, the fourth entry of
    // the tenth window (72 + 3), the first entry of the last wide window and the very last entry.
    for (int failAt : {0, 7, 8 * 9 + 3, 5184 - 64, 5183})
    {
        FailingEntry::constructions = 0;
        FailingEntry::live = 0;
        FailingEntry::failAt = failAt;
        EXPECT_THROW((std::make_unique<DepthStencils<3, 1, FailingEntry>>()), std::bad_alloc);
        EXPECT_EQ(FailingEntry::live, 0);
    }
    // The construction count never equals -1 when it starts from zero, so this record is built
    // completely.
    FailingEntry::failAt = -1;
    FailingEntry::constructions = 0;
    {
        auto record = std::make_unique<DepthStencils<3, 1, FailingEntry>>();
        EXPECT_EQ(FailingEntry::live, 5184);
    }
    EXPECT_EQ(FailingEntry::live, 0);
}
} // namespace Velmora
