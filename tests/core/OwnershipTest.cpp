/*
 * Checks how memory is released and in which order a window is walked. A counter of live objects
 * shows when the pointer helpers and the allocator construct and destroy elements. The window
 * tests run nested loops over flat arrays with two callables, one told the depth and index of each
 * step, the other handed the element, and compare what these receive with the storage order.
 */
#include "core/Allocator.h"
#include "core/MyMiscellany.h"
#include "core/Window.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Velmora
{
namespace
{
// Counts live objects so that tests see what was destroyed.
struct Tracked
{
    // Shared state: a test that reads it sets it to 0 first, so counts don't carry over.
    static int live;
    Tracked() { live++; }
    ~Tracked() { live--; }
};
int Tracked::live = 0;
} // namespace

TEST(DeletePointer, FreesOnceAndClearsThePointer)
{
    Tracked::live = 0;
    Tracked *p = new Tracked;
    DeletePointer(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Tracked::live, 0);
    DeletePointer(p); // a second release is harmless
    EXPECT_EQ(p, nullptr);

    Tracked *array = new Tracked[8];
    EXPECT_EQ(Tracked::live, 8);
    DeletePointerArray(array);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(Tracked::live, 0);
    DeletePointerArray(array);
}

TEST(Allocator, HandsOutRunsFromBlocksAndResetFreesThemAll)
{
    Tracked::live = 0;
    Allocator<Tracked> allocator;
    allocator.set(16);
    Tracked *a = allocator.newElements(8);
    // 8 + 8 fills the block of 16 exactly, so both runs lie side by side in it.
    Tracked *b = allocator.newElements(8);
    EXPECT_EQ(b, a + 8);
    Tracked *c = allocator.newElements(8); // does not fit: a new block
    EXPECT_EQ(allocator.blocks.size(), 2u);
    EXPECT_EQ(c, allocator.blocks[1]);
    // Blocks are constructed whole: 2 * 16 = 32 objects live, though only 24 were handed out.
    EXPECT_EQ(Tracked::live, 32);
    // A run has to be contiguous, so one longer than a block is refused.
    EXPECT_THROW(allocator.newElements(17), Exception);

    // The block size goes back to 0 as well, so set() has to come before the next newElements().
    allocator.reset();
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_TRUE(allocator.blocks.empty());
    EXPECT_EQ(allocator.blockSize, 0u);
    EXPECT_EQ(allocator.currentBlock, 0u);
    EXPECT_EQ(allocator.remaining, 0u);

    // Set up again, it starts with a new first block.
    allocator.set(4);
    EXPECT_EQ(allocator.newElements(4), allocator.blocks[0]);
    EXPECT_EQ(Tracked::live, 4);
}

TEST(WindowLoop, VisitsElementsInStorageOrderWithStateUpdatesBeforeEachLevel)
{
    std::vector<std::string> calls;
    int window[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    Window::_Loop<2, 2, 2>::Run([&](int d, int i) { calls.push_back("u" + std::to_string(d) + std::to_string(i)); },
                                [&](int &element) { calls.push_back("e" + std::to_string(element)); }, window);
    // Depth 0 varies slowest. Element 5 follows u01, u10 and u21: 1 * 4 + 0 * 2 + 1 = 5.
    const std::vector<std::string> expected = {
        "u00", "u10", "u20", "e0", "u21", "e1", "u11", "u20", "e2", "u21", "e3",
        "u01", "u10", "u20", "e4", "u21", "e5", "u11", "u20", "e6", "u21", "e7",
    };
    EXPECT_EQ(calls, expected);
}

TEST(WindowLoop, ElementIndexMatchesTheAxisIndicesForWiderWindows)
{
    int state[3] = {};
    int mismatches = 0, visits = 0;
    std::vector<int> window(3 * 4 * 5);
    for (size_t i = 0; i < window.size(); i++) window[i] = static_cast<int>(i);
    Window::_Loop<3, 4, 5>::Run([&](int d, int i) { state[d] = i; },
                                [&](int &e)
                                {
                                    visits++;
                                    // Row-major index: the last visit has state 2, 3, 4, and (2 *
                                    // 4 + 3) * 5 + 4 = 59.
                                    if (e != (state[0] * 4 + state[1]) * 5 + state[2]) mismatches++;
                                },
                                window);
    EXPECT_EQ(visits, 60);
    EXPECT_EQ(mismatches, 0);
}

TEST(WindowLoop, EmptyCallableRaisesTheStandardError)
{
    int window[8] = {};
    std::function<void(int, int)> noUpdate;
    // Wrapped in a lambda because the commas in the template arguments would split the macro's
    // arguments.
    auto run = [&]()
    {
        Window::_Loop<2, 2, 2>::Run(
            noUpdate, [](int &) {}, window);
    };
    EXPECT_THROW(run(), std::bad_function_call);
}
} // namespace Velmora
