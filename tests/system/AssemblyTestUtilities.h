// Fixtures of the assembly tests (interpolation infos, constraints, system matrices): the program's info types,
// sample records, randomly refined trees, and exact 1-D integrals cached by their arguments.
#pragma once

#include "SystemTestUtilities.h"
#include "system/PointInterpolationInfo.h"

#include <random>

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

// Refines the subtree of `node` down to local depth `maxDepth`: completely above local depth `fullDepth`, below it
// each node with probability `probability`.
void RefineRandomly(Tree &tree, Node &node, int maxDepth, int fullDepth, double probability, std::mt19937 &rng);

// Gives every node of the subtree that has children GhostChildrenFlag, as finalization leaves a ghost subtree.
void GhostSubtree(Node &node);

// Bit-for-bit equal records.
bool SameRecord(const Sample &a, const Sample &b);
} // namespace AssemblyTest
} // namespace Velmora
