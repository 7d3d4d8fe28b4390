/*
 * Runs the thread-indexed reads and writes of the data stream interfaces over small in-memory
 * streams and checks that they behave like the plain ones. The streams implement only the plain
 * operations and the tests call them through base class references, so a call with a leading
 * thread index goes through the interface and then into the stream's own vectors. Threads are
 * joined before any result is looked at.
 */
#include "core/DataStream.h"
#include "core/Geometry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Velmora
{
namespace
{
using P3 = Point<float, 3>;
using Sample = DirectSum<float, P3, Point<float>>;

// Numbers records consecutively from 0 in the order of writing; its plain write takes no lock of its own,
// so concurrent plain writes would race, and only the interface's lock makes the threaded form safe.
struct VectorOutput : public OutputDataStream<P3, Sample>
{
    using OutputDataStream<P3, Sample>::write;
    std::vector<P3> positions;
    std::vector<Sample> samples;
    // One-shot switch: the write that sees it clears it before throwing, so the write after that
    // succeeds.
    bool failNext = false;

    size_t size() const override { return positions.size(); }
    size_t write(const P3 &p, const Sample &s) override
    {
        // Throwing before either vector grows keeps positions and samples the same length and uses
        // up no index: after a failed first write, the next one still returns 0.
        if (failNext)
        {
            failNext = false;
            throw std::runtime_error("disk full");
        }
        positions.push_back(p);
        samples.push_back(s);
        return positions.size() - 1;
    }
    // Takes the lock only to try it and gives it back at once. The answer means something only
    // while no other thread uses the stream.
    bool lockIsFree()
    {
        if (!_lock.try_lock()) return false;
        _lock.unlock();
        return true;
    }
};

// The cursor is also the index handed out. The end is judged against the current size on every
// read, so points added after a read returned false can still be read.
struct VectorInput : public InputDataStream<size_t, P3>
{
    using InputDataStream<size_t, P3>::read;
    std::vector<P3> points;
    size_t next = 0;

    void reset() override { next = 0; }
    bool read(size_t &index, P3 &p) override
    {
        if (next >= points.size()) return false;
        index = next;
        p = points[next++];
        return true;
    }
    bool lockIsFree()
    {
        if (!_lock.try_lock()) return false;
        _lock.unlock();
        return true;
    }
};
} // namespace

TEST(DataStream, ThreadIndexedWritesNumberEveryRecordOnce)
{
    VectorOutput stream;
    OutputDataStream<P3, Sample> &out = stream;
    const unsigned int writers = 2;
    const size_t perThread = 1000;
    // Sized before the threads start, so the outer vector never reallocates and each thread
    // appends only to its own inner vector.
    std::vector<std::vector<size_t>> indices(writers);
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < writers; t++)
        threads.emplace_back(
            [&, t]()
            {
                Point<float> values(2);
                values[0] = float(t);
                for (size_t i = 0; i < perThread; i++)
                    indices[t].push_back(out.write(t, P3(float(t), float(i), 0), Sample(P3(), values)));
            });
    for (std::thread &thread : threads) thread.join();

    EXPECT_EQ(out.size(), writers * perThread);
    std::vector<int> seen(writers * perThread, 0);
    for (unsigned int t = 0; t < writers; t++)
        for (size_t i = 0; i < perThread; i++)
        {
            const size_t index = indices[t][i];
            // Stops the test before a bad index could reach outside the vectors used below.
            ASSERT_LT(index, seen.size());
            seen[index]++;
            // The index names the record the thread wrote.
            EXPECT_EQ(stream.positions[index], P3(float(t), float(i), 0));
            EXPECT_EQ(stream.samples[index].get<1>()[0], float(t));
        }
    // With 2000 writes for 2000 slots, an index given out twice would show as a 2 here and leave
    // some other slot at 0.
    for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i], 1) << "index " << i;
}

TEST(DataStream, LockIsReleasedWhenThePlainOperationThrows)
{
    VectorOutput stream;
    OutputDataStream<P3, Sample> &out = stream;
    stream.failNext = true;
    EXPECT_THROW(out.write(0u, P3(), Sample()), std::runtime_error);
    EXPECT_TRUE(stream.lockIsFree());
    EXPECT_EQ(out.write(1u, P3(1, 2, 3), Sample()), 0u);
    EXPECT_EQ(out.write(P3(4, 5, 6), Sample()), 1u);
    EXPECT_EQ(out.size(), 2u);
}

TEST(DataStream, ThreadIndexedReadsEndAndRestartLikeThePlainOnes)
{
    VectorInput stream;
    InputDataStream<size_t, P3> &in = stream;
    size_t index;
    P3 p;
    EXPECT_FALSE(in.read(0u, index, p)); // empty: false at once
    EXPECT_TRUE(stream.lockIsFree());

    for (int i = 0; i < 3000; i++) stream.points.push_back(P3(float(i), 0, 0));
    std::vector<std::atomic<int>> reads(stream.points.size());
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < 4; t++)
        threads.emplace_back(
            [&, t]()
            {
                // Each point's x equals its position, so an index paired with another record's
                // point is not counted and leaves a count short of 1.
                size_t i;
                P3 q;
                while (in.read(t, i, q))
                    if (q[0] == float(i)) reads[i]++;
            });
    for (std::thread &thread : threads) thread.join();
    for (size_t i = 0; i < reads.size(); i++) EXPECT_EQ(reads[i].load(), 1) << "record " << i;

    in.reset();
    // A read that returns false leaves index and p untouched, so the value is looked at only after
    // success.
    ASSERT_TRUE(in.read(index, p));
    EXPECT_EQ(index, 0u);
}
} // namespace Velmora
