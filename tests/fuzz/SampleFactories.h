// The sample factories of the program's three data kinds, as the reconstruction driver builds them.
#pragma once

#include "core/Exceptions.h"
#include "io/VertexFactory.h"

#include <string>
#include <vector>

namespace VelmoraFuzz
{
using namespace Velmora::VertexFactory;
using Position = PositionFactory<float, 3>;
using Normal = NormalFactory<float, 3>;
using PlainFactory = Factory<float, Position, Normal>;
using ColourFactory = Factory<float, Position, Factory<float, Normal, RGBColorFactory<float>>>;
using ExtraFactory = Factory<float, Position, Factory<float, Normal, DynamicFactory<float>>>;

inline PlainFactory Plain() { return PlainFactory(Position(DiskType::Float, true), Normal(DiskType::Float, true)); }

inline ColourFactory Coloured()
{
    return ColourFactory(Position(DiskType::Float, true),
                         Factory<float, Normal, RGBColorFactory<float>>(
                             Normal(DiskType::Float, true), RGBColorFactory<float>(DiskType::UChar, false)));
}

inline ExtraFactory Extra(const DynamicFactory<float> &values)
{
    return ExtraFactory(Position(DiskType::Float, true),
                        Factory<float, Normal, DynamicFactory<float>>(Normal(DiskType::Float, true), values));
}

// Reads a stream to its end twice (the second time after reset) and checks that both passes agree: the same
// number of records, and the same error when the input is malformed.
template <typename Stream, typename F> void ReadTwice(Stream &stream, const F &factory)
{
    auto pass = [&](size_t &count)
    {
        typename F::VertexType record = factory();
        try
        {
            while (stream.read(record)) count++;
        }
        catch (const Velmora::Exception &e)
        {
            return std::string(e.what());
        }
        return std::string();
    };
    size_t first = 0, second = 0;
    const std::string firstError = pass(first);
    stream.reset();
    const std::string secondError = pass(second);
    if (first != second || firstError != secondError) __builtin_trap();
}

// One input read through a sample stream of the plain and of the colour kind, as the program reads text and
// binary sample files.
template <template <typename> class Stream> void ReadPlainAndColour(const std::string &path)
{
    Stream<PlainFactory> plain(path.c_str(), Plain());
    ReadTwice(plain, Plain());
    Stream<ColourFactory> colour(path.c_str(), Coloured());
    ReadTwice(colour, Coloured());
}
} // namespace VelmoraFuzz
