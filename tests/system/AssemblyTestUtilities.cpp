#include "AssemblyTestUtilities.h"

#include <cstring>

namespace Velmora
{
namespace AssemblyTest
{
NodeAndPointSample<3, float> MakeSample(const Node *node, const Point<float, 3> &p, float w)
{
    NodeAndPointSample<3, float> sample;
    sample.node = const_cast<Node *>(node);
    sample.sample = ProjectiveData<Point<float, 3>, float>(p * w, w);
    return sample;
}

void RefineRandomly(Tree &tree, Node &node, int maxDepth, int fullDepth, double probability, std::mt19937 &rng)
{
    const int d = tree._localDepth(&node);
    if (d >= maxDepth) return;
    std::uniform_real_distribution<double> uniform(0, 1);
    if (!node.children && (d < fullDepth || uniform(rng) < probability))
        node._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    if (node.children)
        for (unsigned int c = 0; c < Node::ChildCount; c++)
            RefineRandomly(tree, node.children[c], maxDepth, fullDepth, probability, rng);
}

void GhostSubtree(Node &node)
{
    node.processNodes(
        [](Node *n)
        {
            if (n->children) n->nodeData.setGhostFlag(true);
        });
}

bool SameRecord(const Sample &a, const Sample &b) { return std::memcmp(&a, &b, sizeof(Sample)) == 0; }
} // namespace AssemblyTest
} // namespace Velmora
