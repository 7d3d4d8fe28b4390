/*
 * Grows the test trees and computes the slow reference values that evaluators are compared with.
 * MakeTree refines a random tree, adds nodes until it is graded, turns some subtrees into ghosts
 * and numbers the nodes last. DirectValue then walks the sorted nodes and sums coefficient times
 * B-spline, taking each one-dimensional factor from the cache in AxisValue. Local offsets count
 * from the unit cube's corner and global ones from the root's corner, and the helpers at the top
 * convert between them. The shared trees and the cached values live until the program ends.
 */
#include "EvaluationTestUtilities.h"
#include "tests/support/TreeBuilders.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

namespace Velmora
{
namespace EvaluationTest
{
namespace
{
// Local depth d is global depth d + 2, so this must agree with the offset MakeTree sets on the
// tree. At local depth 0 the root's grid has 4 cells per axis and the unit cube is cell 2; at
// depth 1 local offset 0 becomes 4 of 8.
constexpr int DepthOffset = 2;

// Global offset of a local offset at local depth d.
int GlobalOffset(int d, int local) { return local + (1 << (d + DepthOffset - 1)); }

// At depth 2 this accepts -1 to 4: the four cells of the cube and one on either side.
bool InShell(int d, int local) { return local >= -1 && local <= (1 << d); }

// The node of global depth g and global offsets, created (with its ancestors' children) when missing. Returns
// whether a node was created.
bool Ensure(Tree &tree, int g, const int offset[3])
{
    // The walk down from the root needs offsets in [0, 2^g), because only their lowest g bits are
    // read.
    Node *node = &tree.root;
    bool created = false;
    for (int level = 1; level <= g; level++)
    {
        if (!node->children)
        {
            // Children are made as a whole block of eight, so asking for one node also creates its
            // seven siblings. These need grading themselves, which is why MakeTree repeats its
            // passes.
            node->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
            created = true;
        }
        unsigned int child = 0;
        // The highest bit chooses the first child. At g = 3 the offset 5, binary 101, takes the
        // upper, lower and then upper half along its axis.
        for (int a = 0; a < 3; a++) child |= static_cast<unsigned int>((offset[a] >> (g - level)) & 1) << a;
        node = node->children + child;
    }
    return created;
}

// Calls f(global depth, global offsets) for every node that grading requires around the active node `node`.
template <typename F> bool ForEachRequired(const Tree &tree, const Node *node, F &&f)
{
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    // Depth 0 and the levels above it have no requirements, nor do nodes outside the shell.
    // Returning true means that nothing stopped the walk; false comes only from f.
    if (d < 1) return true;
    for (int a = 0; a < 3; a++)
        if (!InShell(d, off[a])) return true;
    // The shift by 2 keeps the division away from negative numbers: -1 gives 1 / 2 - 1 = -1, where
    // plain -1 / 2 would truncate to 0. Offset 3 gives 5 / 2 - 1 = 1.
    int parent[3];
    for (int a = 0; a < 3; a++) parent[a] = (off[a] + 2) / 2 - 1; // floor(off / 2) for off >= -1
    for (int x = -2; x <= 2; x++)
        for (int y = -2; y <= 2; y++)
            for (int z = -2; z <= 2; z++)
            {
                const int q[3] = {parent[0] + x, parent[1] + y, parent[2] + z};
                bool inside = true;
                // Cells beyond the shell are not required. Around parent 0 at depth 0 the five
                // positions per axis shrink to -1, 0 and 1.
                for (int a = 0; a < 3; a++) inside = inside && InShell(d - 1, q[a]);
                if (!inside) continue;
                const int global[3] = {GlobalOffset(d - 1, q[0]), GlobalOffset(d - 1, q[1]), GlobalOffset(d - 1, q[2])};
                if (!f(d - 1 + DepthOffset, global)) return false;
            }
    return true;
}

std::vector<const Node *> ActiveNodes(const Tree &tree)
{
    // Collecting the pointers first lets MakeTree add nodes while it goes through the list; the
    // new nodes are seen on the next pass.
    std::vector<const Node *> nodes;
    tree.root.processNodes(
        [&](const Node *node)
        {
            if (IsActiveNode(node)) nodes.push_back(node);
        });
    return nodes;
}

// The node of global depth g and offsets, null when missing.
const Node *FindGlobal(const Tree &tree, int g, const int offset[3])
{
    // The same descent as in Ensure, but a missing level ends it. Ghost nodes are found too, so
    // callers that need an active node must check for that.
    const Node *node = &tree.root;
    for (int level = 1; level <= g; level++)
    {
        if (!node->children) return nullptr;
        unsigned int child = 0;
        for (int a = 0; a < 3; a++) child |= static_cast<unsigned int>((offset[a] >> (g - level)) & 1) << a;
        node = node->children + child;
    }
    return node;
}

bool IsGraded(const Tree &tree)
{
    for (const Node *node : ActiveNodes(tree))
        if (!ForEachRequired(tree, node,
                             [&](int g, const int offset[3])
                             {
                                 const Node *n = FindGlobal(tree, g, offset);
                                 return n && IsActiveNode(n);
                             }))
            return false;
    return true;
}

} // namespace

std::unique_ptr<Tree> MakeTree(const TreeShape &shape)
{
    auto tree = std::make_unique<Tree>();
    TestSupport::SetDepthOffsetTwo(*tree);
    // One generator drives both the refinement and the later shuffle, so the order of these steps
    // is part of what a seed produces.
    std::mt19937 rng(shape.seed);
    TestSupport::RefineShell(*tree, tree->root, shape.maxDepth, shape.fullDepth, shape.probability, rng);

    // Grade: create every required node until nothing changes.
    for (bool changed = true; changed;)
    {
        // This ends because a node of depth d only asks for nodes of depth d - 1, so grading never
        // deepens the tree.
        changed = false;
        for (const Node *node : ActiveNodes(*tree))
            ForEachRequired(*tree, node,
                            [&](int g, const int offset[3])
                            {
                                if (Ensure(*tree, g, offset)) changed = true;
                                return true;
                            });
    }

    // Ghost subtrees where the tree stays graded.
    std::vector<Node *> candidates;
    tree->root.processNodes(
        [&](Node *node)
        {
            // A candidate needs children, since a leaf has no subtree to turn into ghosts.
            if (tree->_localDepth(node) == shape.ghostDepth && node->children) candidates.push_back(node);
        });
    std::shuffle(candidates.begin(), candidates.end(), rng);
    for (int t = 0; t < shape.ghostTries && t < static_cast<int>(candidates.size()); t++)
    {
        // The flags are set on trial, the whole tree is checked and the flags are taken back if a
        // required node became inactive. A rejected candidate still uses up one of the tries.
        TestSupport::SetGhostFlags(*candidates[t], true);
        if (!IsGraded(*tree)) TestSupport::SetGhostFlags(*candidates[t], false);
    }

    // Numbering comes after the ghosts are settled, and the walk below then overwrites the index
    // of inactive nodes with -1. The maximum depth counts active nodes only, so levels that hold
    // nothing but ghosts do not raise it.
    std::vector<int> map;
    tree->sortedNodes.set(tree->root, map);
    int maxDepth = 0;
    tree->root.processNodes(
        [&](Node *node)
        {
            if (!IsActiveNode(node))
                node->nodeData.nodeIndex = -1;
            else
                maxDepth = std::max(maxDepth, tree->_localDepth(node));
        });
    tree->maxDepth = maxDepth;
    return tree;
}

const std::vector<TreeShape> &Shapes()
{
    // The second shape is complete to depth 1, refines with probability 0.3 down to depth 5 and
    // tries up to 8 ghost subtrees at depth 4.
    static const std::vector<TreeShape> shapes = {
        {"complete", 3, 3, 0., 0, 0, 1},
        {"adaptive", 5, 1, 0.3, 4, 8, 7},
    };
    return shapes;
}

Tree &SharedTree(size_t shape)
{
    // Tests receive a mutable reference to the same tree, so a change made by one remains visible
    // to the next. The index follows Shapes() and is not checked.
    static std::vector<std::unique_ptr<Tree>> trees = []
    {
        std::vector<std::unique_ptr<Tree>> list;
        for (const TreeShape &s : Shapes()) list.push_back(MakeTree(s));
        return list;
    }();
    return *trees[shape];
}

const Node *FindLocal(const Tree &tree, int depth, int x, int y, int z)
{
    const int local[3] = {x, y, z};
    int global[3];
    for (int a = 0; a < 3; a++)
    {
        global[a] = GlobalOffset(depth, local[a]);
        // Without this test the descent would drop the high bits and return a wrong node: at depth
        // 0 local offset 2 becomes global 4, whose two lowest bits are those of offset 0.
        if (global[a] < 0 || global[a] >= (1 << (depth + DepthOffset))) return nullptr;
    }
    return FindGlobal(tree, depth + DepthOffset, global);
}

std::vector<const Node *> ActiveLeaves(const Tree &tree)
{
    std::vector<const Node *> leaves;
    for (int i = 0; i < tree.sortedNodes.size(); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        // A node with children still counts as a leaf when its own ghost flag is set, because its
        // children are then not active.
        if (node->children && !node->nodeData.getGhostFlag()) continue;
        if (tree._isValidSpaceNode(node)) leaves.push_back(node);
    }
    return leaves;
}

namespace
{
template <unsigned int K> double UncachedAxisValue(int depth, int offset, double x, int derivative)
{
    using Data = BSplineEvaluationData<K>;
    // Values and degree-2 slopes are continuous, so they are taken at x itself. A degree-1 slope
    // jumps at the grid points and needs the averaging below.
    if (derivative == 0 || FEMSignature<K>::Degree == 2)
        return Data::splineValue(static_cast<unsigned int>(depth), offset, x, derivative);
    // Far below every cell width, so that only the B-spline's own kinks count.
    const double h = 1. / (1 << 16);
    // At depth 2 the slopes of a degree-1 B-spline are +4 and -4: at its peak the mean is 0, at
    // its left end (0 + 4) / 2 = 2. Between grid points both samples agree.
    return 0.5 * (Data::splineValue(static_cast<unsigned int>(depth), offset, x - h, 1) +
                  Data::splineValue(static_cast<unsigned int>(depth), offset, x + h, 1));
}

struct AxisKey
{
    int depth, offset, derivative;
    double x;
    // Positions are compared exactly, so a value is reused only for the very same coordinate.
    bool operator==(const AxisKey &k) const
    {
        return depth == k.depth && offset == k.offset && derivative == k.derivative && x == k.x;
    }
};
struct AxisKeyHash
{
    size_t operator()(const AxisKey &k) const
    {
        // Adding 1000 keeps the small negative offsets of the shell positive before the shift.
        // Collisions cost time only, since equality decides the match.
        return std::hash<double>()(k.x) ^ (static_cast<size_t>(k.depth) << 40) ^
               (static_cast<size_t>(k.offset + 1000) << 8) ^ static_cast<size_t>(k.derivative);
    }
};
} // namespace

// The values repeat at the grid points and corners the tests visit: they are remembered (tests call this from one
// thread).
template <unsigned int K> double AxisValue(int depth, int offset, double x, int derivative)
{
    // Each K has its own cache, which is why the signature is not part of the key.
    static std::unordered_map<AxisKey, double, AxisKeyHash> cache;
    const AxisKey key{depth, offset, derivative, x};
    const auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    const double value = UncachedAxisValue<K>(depth, offset, x, derivative);
    cache.emplace(key, value);
    return value;
}

template <unsigned int K>
Reference DirectValue(const Tree &tree, const float *coefficients, const double p[3], bool withGradient)
{
    constexpr int Degree = FEMSignature<K>::Degree;
    Reference reference;
    for (int i = 0; i < tree.sortedNodes.size(); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        if (!tree._isValidFEMNode(Pack<K, K, K>(), node)) continue;
        int d, off[3];
        tree._localDepthAndOffset(node, d, off);
        const double res = 1 << d;
        // The support runs from one cell below the offset to Degree cells above it: for degree 2,
        // depth 3 and offset 3 it is [2/8, 5/8]. The bounds are inclusive because a degree-1 slope
        // averaged at the end of the support is not zero.
        bool supported = true;
        for (int a = 0; a < 3; a++)
            if (p[a] < (off[a] - 1) / res || p[a] > (off[a] + Degree) / res) supported = false;
        if (!supported) continue;
        double v[3], g[3];
        for (int a = 0; a < 3; a++)
        {
            v[a] = AxisValue<K>(d, off[a], p[a], 0);
            g[a] = withGradient ? AxisValue<K>(d, off[a], p[a], 1) : 0.;
        }
        const double c = coefficients[i];
        const double value = v[0] * v[1] * v[2];
        reference.value += c * value;
        // The scale does not cancel as the value does: terms 5 and -5 give value 0 but scale 10,
        // so a tolerance still reflects the rounding of the terms.
        reference.valueScale += std::fabs(c * value);
        if (withGradient)
        {
            const double terms[3] = {g[0] * v[1] * v[2], v[0] * g[1] * v[2], v[0] * v[1] * g[2]};
            for (int a = 0; a < 3; a++)
            {
                reference.gradient[a] += c * terms[a];
                reference.gradientScale += std::fabs(c * terms[a]);
            }
        }
    }
    return reference;
}

// The templates are defined here and not in the header, so a signature used by a test needs its
// instantiation in this list to link.
#define EVALUATION_TEST_REFERENCE(K)                                                                                   \
    template double AxisValue<K>(int, int, double, int);                                                               \
    template Reference DirectValue<K>(const Tree &, const float *, const double[3], bool);
EVALUATION_TEST_REFERENCE(3)
EVALUATION_TEST_REFERENCE(4)
EVALUATION_TEST_REFERENCE(5)
EVALUATION_TEST_REFERENCE(6)
EVALUATION_TEST_REFERENCE(7)
EVALUATION_TEST_REFERENCE(8)
} // namespace EvaluationTest
} // namespace Velmora
