#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace Velmora
{
namespace AssemblyTest
{
template <unsigned int S1, unsigned int D1, unsigned int S2, unsigned int D2>
double Integral(int depth1, int off1, int depth2, int off2)
{
    static std::unordered_map<uint64_t, double> cache;
    if (!FEMSignature<S1>::IsValidOffset(depth1, off1) || !FEMSignature<S2>::IsValidOffset(depth2, off2)) return 0;
    const uint64_t key = (uint64_t(depth1) << 48) | (uint64_t(uint16_t(off1)) << 32) | (uint64_t(depth2) << 16) |
                         uint64_t(uint16_t(off2));
    const auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    const double value = BSplineProductIntegral::integrate<S1, D1, S2, D2>(depth1, off1, depth2, off2);
    cache.emplace(key, value);
    return value;
}
} // namespace AssemblyTest
} // namespace Velmora
