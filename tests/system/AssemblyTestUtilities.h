// Fixtures of the assembly tests (interpolation infos, constraints, system matrices): the program's info types,
// sample records, finalized-shaped trees with samples and both infos, and exact 1-D integrals.
#pragma once

#include "SystemTestUtilities.h"
#include "system/PointInterpolationInfo.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Velmora
{
namespace AssemblyTest
{
using SystemTest::Node;
using SystemTest::Tree;
using CDual = Reconstructor::Poisson::ConstraintDual<3, float>;
using SDual = Reconstructor::Poisson::SystemDual<3, float>;
using Info = Tree::InterpolationInfo<float, 0>;
using ExactInfo = FEMTreeSystem::ExactInfo<3, float, CDual, SDual>;
using ApproximateInfo = FEMTreeSystem::ApproximateInfo<3, float, CDual, SDual>;
using Sample = DualPointInfo<3, float, float, 0>;

// A sample record of weight w at position p (data w p).
NodeAndPointSample<3, float> MakeSample(const Node *node, const Point<float, 3> &p, float w);

// Bit-for-bit equal records.
bool SameRecord(const Sample &a, const Sample &b);

// --- Trees shaped as after finalization ---

constexpr int AssemblyTreeDepth = 4;

// A tree with depth offset 2 over the unit cube and the shell of one cell around it, sorted, with InSpaceFlag set,
// and random samples with both infos built on the sorted indices: complete to local depth 4; adaptive with ghost
// subtrees; and the adaptive one with DirichletSupportFlag on about one active node in eight.
struct AssemblyTree
{
    std::string name;
    std::unique_ptr<Tree> tree;
    std::unique_ptr<SystemTest::NodeMap> nodes;
    std::vector<NodeAndPointSample<3, float>> samples;
    std::unique_ptr<ExactInfo> exact;
    std::unique_ptr<ApproximateInfo> approximate;
};
std::vector<AssemblyTree> &AssemblyTrees();

// The constraint and system duals of the fixtures' infos.
extern const CDual FixtureConstraintDual;
extern const SDual FixtureSystemDual;

// The node of a tree at a local depth and local offsets; null when absent.
const Node *FindLocal(const AssemblyTree &t, int localDepth, const int localOffset[3]);

// The exact 1-D integral of derivative D1 of (depth1, off1) times derivative D2 of (depth2, off2); 0 for an offset
// that is not valid at its depth. Cached by the arguments; single-threaded.
template <unsigned int S1, unsigned int D1, unsigned int S2, unsigned int D2>
double Integral(int depth1, int off1, int depth2, int off2);

// |a - b| within rel * scale + abs.
inline bool Close(double a, double b, double scale, double rel = 2e-5, double abs = 1e-9)
{
    return std::abs(a - b) <= rel * scale + abs;
}
} // namespace AssemblyTest
} // namespace Velmora

#include "AssemblyTestUtilities.inl"
