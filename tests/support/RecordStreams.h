// An output record stream that keeps every record in memory.
#pragma once

#include "core/DataStream.h"

#include <tuple>
#include <vector>

namespace Velmora
{
namespace TestSupport
{
// Keeps every record in memory; the thread-numbered writes of the base lock the stream.
template <typename... Data> struct MemoryStream : public OutputDataStream<Data...>
{
    std::vector<std::tuple<Data...>> records;
    size_t size() const override { return records.size(); }
    size_t write(const Data &...data) override
    {
        records.emplace_back(data...);
        return records.size() - 1;
    }
    using OutputDataStream<Data...>::write;
};
} // namespace TestSupport
} // namespace Velmora
