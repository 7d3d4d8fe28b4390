// Test streams of oriented samples and of iso-surface vertices over vectors, counting which read or write form
// was called and with which thread number.
#pragma once

#include "core/DataStream.h"
#include "core/Point.h"

#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

namespace Velmora
{
namespace ReconstructorTest
{
using P = Point<float, 3>;

template <typename... AuxData> struct VectorSampleStream : public InputDataStream<P, P, AuxData...>
{
    std::vector<std::tuple<P, P, AuxData...>> samples;
    size_t cursor = 0;
    size_t plainReads = 0, threadReads = 0, resets = 0;
    unsigned int lastThread = static_cast<unsigned int>(-1);

    void reset() override
    {
        cursor = 0;
        resets++;
    }
    bool read(unsigned int thread, P &position, P &normal, AuxData &...data) override
    {
        threadReads++;
        lastThread = thread;
        return _next(position, normal, data...);
    }
    bool read(P &position, P &normal, AuxData &...data) override
    {
        plainReads++;
        return _next(position, normal, data...);
    }

  private:
    bool _next(P &position, P &normal, AuxData &...data)
    {
        if (cursor >= samples.size()) return false;
        std::tie(position, normal, data...) = samples[cursor++];
        return true;
    }
};

template <typename... AuxData> struct VectorVertexStream : public OutputDataStream<P, P, float, AuxData...>
{
    std::vector<std::tuple<P, P, float, AuxData...>> vertices;
    size_t plainWrites = 0, threadWrites = 0;
    unsigned int lastThread = static_cast<unsigned int>(-1);

    size_t size() const override { return vertices.size(); }
    size_t write(unsigned int thread, const P &position, const P &gradient, const float &density,
                 const AuxData &...data) override
    {
        threadWrites++;
        lastThread = thread;
        return _append(position, gradient, density, data...);
    }
    size_t write(const P &position, const P &gradient, const float &density, const AuxData &...data) override
    {
        plainWrites++;
        return _append(position, gradient, density, data...);
    }

  private:
    size_t _append(const P &position, const P &gradient, const float &density, const AuxData &...data)
    {
        vertices.emplace_back(position, gradient, density, data...);
        // Indices that differ from the positions, so that a forwarded index can be told from a made-up one.
        return 100 + vertices.size() - 1;
    }
};
} // namespace ReconstructorTest
} // namespace Velmora
