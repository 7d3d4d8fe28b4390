// The density estimator: how densely the samples cover each region of the tree, as one float per node at every
// depth from the space root down to the kernel depth. Each node whose subtree holds samples splats their total
// weight, at their weighted mean position, with quadratic B-spline weights into the 3x3x3 nodes around it at
// its own depth; values of different depths never mix. The normal-field splat and the iso-vertex density read
// it through FEMTree::_sampleDepthAndWeight to choose a depth and a weight per sample or vertex.
#pragma once

namespace Velmora
{
template <unsigned int Dim, class Real>
template <unsigned int DensityDegree>
struct FEMTree<Dim, Real>::DensityEstimator
    : public SparseNodeData<Real, ParameterPack::Uniform<FEMDegreeAndBType(DensityDegree, BOUNDARY_FREE), Dim>>
{
    static_assert(DensityDegree == 2, "The density is splatted with quadratic B-splines");

    // The density a node should reach: the samples-per-node setting.
    Real samplesPerNode;
    // Deepest depth, counted from the space root, that carries density values.
    int kernelDepth;
    // 3 - coDimension is the exponent of the node width in the area weight; always 1.
    int coDimension;

    DensityEstimator(int kernelDepth, Real samplesPerNode, int coDimension = 1)
        : samplesPerNode(samplesPerNode), kernelDepth(kernelDepth), coDimension(coDimension)
    {
    }
};
} // namespace Velmora

#include "tree/DensityEstimator.inl"
