/*
 * Builds small random octrees, samples and values for the solver tests, together with a slow dense
 * model of the system to compare against. MakeTree refines, inserts the samples and fills in
 * neighbours before it sorts the nodes. The interpolation info and the dense model index by that
 * sorted order, so they need a finished tree. The dense model expresses tree functions in the
 * functions of the finest depth T, applies the operator there and gathers the result back.
 */
#include "SolverTestTrees.h"

#include <algorithm>
#include <functional>

namespace Velmora
{
namespace SolverTest
{
namespace
{
// Walks from the root to the node of local depth d at local offsets o, creating the missing levels when
// `create` is set; null when a level is missing and `create` is not set.
Node *Descend(Tree &tree, int d, const int o[3], bool create)
{
    // Local offset 0 lies at the middle of the root cube, so half the global width is added to
    // each offset. With a depthOffset of 2, local depth 1 gives g = 3, and offset 0 becomes global
    // cell 4 of 8. A cell outside the root cube gives null even when `create` is set.
    const int g = d + tree.depthOffset;
    int global[3];
    for (int a = 0; a < 3; a++)
    {
        global[a] = o[a] + (g > 0 ? (1 << (g - 1)) : 0);
        if (global[a] < 0 || global[a] >= (1 << g)) return nullptr;
    }
    Node *node = &tree.root;
    for (int l = 0; l < g; l++)
    {
        if (!node->children)
        {
            if (!create) return nullptr;
            node->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
        }
        unsigned int c = 0;
        // The bits of the global cell, highest first, choose the half on each axis, and axis a
        // supplies bit a of the child index. For g = 3 and cell (4, 5, 6) the path is child 7,
        // then 4, then 2.
        for (int a = 0; a < 3; a++) c |= static_cast<unsigned int>((global[a] >> (g - l - 1)) & 1) << a;
        node = node->children + c;
    }
    return node;
}

// Accepts the cells of the unit cube and one ring around them: at depth 2 the offsets -1 to 4. The
// depth must not be negative, because of the shift.
bool InShell(int d, const int o[3])
{
    for (int a = 0; a < 3; a++)
        if (o[a] < -1 || o[a] > (1 << d)) return false;
    return true;
}
} // namespace

std::unique_ptr<Tree> MakeTree(int maxDepth, int baseDepth, double probability, unsigned int seed,
                               const std::vector<PointSample> &samples)
{
    std::unique_ptr<Tree> tree(new Tree());
    // The unit cube at local depth 0 is global cell 2 of 4 on each axis, reached through child 7
    // and then child 0. The last child therefore needs children of its own before the offset of 2
    // holds. The root's children must already exist here.
    Node &last = tree->root.children[Node::ChildCount - 1];
    last._initChildren(tree->_nodeAllocator(0), tree->nodeInitializer);
    tree->depthOffset = 2;
    tree->_init();

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::function<void(Node &)> refine = [&](Node &node)
    {
        int d, o[3];
        tree->_localDepthAndOffset(&node, d, o);
        if (d >= maxDepth) return;
        // Negative depths lie above the unit cube and have no shell to test; they fall below the
        // base depth and are split without condition.
        if (d >= 0 && !InShell(d, o)) return;
        bool split = d < baseDepth;
        if (!split && d >= 0)
        {
            // From the base depth on, only cells of the unit cube are split by chance, and only
            // they draw a number. Draws lie in [0, 1), so probability 1 splits each of them and 0
            // none.
            bool inside = true;
            for (int a = 0; a < 3; a++) inside = inside && o[a] >= 0 && o[a] < (1 << d);
            split = inside && uniform(rng) < probability;
        }
        if (split && !node.children) node._initChildren(tree->_nodeAllocator(0), tree->nodeInitializer);
        if (node.children)
            for (unsigned int c = 0; c < Node::ChildCount; c++) refine(node.children[c]);
    };
    refine(tree->root);
    for (const PointSample &s : samples)
    {
        int cell[3];
        // Truncation finds the cell holding the sample: 0.3 at depth 4 gives 4.8, hence cell 4.
        // This path is created whatever the random refinement decided.
        for (int a = 0; a < 3; a++) cell[a] = static_cast<int>(static_cast<double>(s.position[a]) * (1 << maxDepth));
        Descend(*tree, maxDepth, cell, true);
    }

    // Close the neighbourhoods of the parents, finest depth first.
    for (int d = maxDepth; d > baseDepth; d--)
    {
        // Nodes are collected first because Descend changes the tree. It adds nodes no deeper than
        // the parents' depth d - 1, so this list stays complete, and the next pass takes care of
        // the parents of the added nodes. Going from coarse to fine would leave those without
        // neighbours.
        std::vector<Node *> nodes;
        tree->root.processNodes(
            [&](Node *n)
            {
                if (tree->_localDepth(n) == d) nodes.push_back(n);
            });
        for (Node *n : nodes)
        {
            int pd, po[3];
            tree->_localDepthAndOffset(n->parent(), pd, po);
            for (int x = -2; x <= 2; x++)
                for (int y = -2; y <= 2; y++)
                    for (int z = -2; z <= 2; z++)
                    {
                        const int q[3] = {po[0] + x, po[1] + y, po[2] + z};
                        if (InShell(pd, q)) Descend(*tree, pd, q, true);
                    }
        }
    }

    std::vector<int> map;
    tree->sortedNodes.set(tree->root, map);
    // The root counts depth from itself, so the offset is taken off. The result can be less than
    // the depth asked for when neither chance nor a sample led that far.
    tree->maxDepth = tree->root.maxDepth() - tree->depthOffset;
    tree->baseDepth = baseDepth;
    tree->_setSpaceValidityFlags();
    return tree;
}

const Node *FindNode(const Tree &tree, int d, int x, int y, int z)
{
    const int o[3] = {x, y, z};
    // With `create` false the walk adds no node, so the tree stays unchanged despite the cast.
    return Descend(const_cast<Tree &>(tree), d, o, false);
}

std::vector<PointSample> RandomSamples(size_t count, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> position(0.f, 1.f), weight(0.5f, 1.5f);
    std::vector<PointSample> samples(count);
    for (PointSample &s : samples)
    {
        s.position = Point<float, 3>(position(rng), position(rng), position(rng));
        s.weight = weight(rng);
    }
    return samples;
}

std::vector<float> RandomValues(size_t count, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> uniform(-1.f, 1.f);
    std::vector<float> values(count);
    for (float &v : values) v = uniform(rng);
    return values;
}

// --- Interpolation info ---

TestInterpolationInfo::TestInterpolationInfo(const Tree &tree, const std::vector<PointSample> &samples,
                                             float systemWeight, bool fixesConstant)
    : _systemWeight(systemWeight), _fixesConstant(fixesConstant)
{
    const size_t count = static_cast<size_t>(tree.sortedNodes.size());
    // Each node gets a half-open range into one shared record list, in sorted order. Both ends are
    // written for skipped nodes too, which leaves their ranges empty.
    _ranges.assign(count, {0, 0});
    for (size_t i = 0; i < count; i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        _ranges[i].first = _records.size();
        if (IsActiveNode(node) && (node->nodeData.flags & FEMTreeNodeData::InSpaceFlag))
        {
            int d, o[3];
            tree._localDepthAndOffset(node, d, o);
            for (const PointSample &s : samples)
            {
                bool inside = true;
                for (int a = 0; a < 3; a++)
                {
                    // The position in units of cells at depth d: 0.3 at depth 2 gives 1.2, inside
                    // cell 1. The half-open test puts a sample on a face into one cell per depth.
                    // The same sample is recorded again at other depths whose nodes contain it.
                    const double c = static_cast<double>(s.position[a]) * (1 << d);
                    inside = inside && c >= o[a] && c < o[a] + 1;
                }
                if (inside)
                {
                    Sample record;
                    record.position = s.position;
                    record.weight = s.weight;
                    _records.push_back(record);
                }
            }
        }
        _ranges[i].second = _records.size();
    }
}

void TestInterpolationInfo::sampleRange(const Node *node, size_t &begin, size_t &end) const
{
    // A null node, a negative index or one past the table leaves this empty range.
    begin = end = 0;
    if (!node || node->nodeData.nodeIndex < 0 || static_cast<size_t>(node->nodeData.nodeIndex) >= _ranges.size())
        return;
    begin = _ranges[static_cast<size_t>(node->nodeData.nodeIndex)].first;
    end = _ranges[static_cast<size_t>(node->nodeData.nodeIndex)].second;
}

// --- Dense model ---

template <unsigned int K> int DenseModel<K>::_coarseBegin(int) const { return FEMSignature<K>::OffsetBegin(0); }
// The number of functions along one axis at depth d. _coarseBegin uses the first offset of depth 0
// for every depth while apply() subtracts that of depth d, so the two agree only if the first
// offset does not change with depth.
template <unsigned int K> int DenseModel<K>::_coarseWidth(int d) const
{
    return FEMSignature<K>::OffsetEnd(d) - FEMSignature<K>::OffsetBegin(d);
}

template <unsigned int K>
DenseModel<K>::DenseModel(const Tree &tree, const std::vector<double> &orderWeights, int minDepth,
                          const std::vector<PointSample> &samples, float systemWeight)
    : _tree(tree), _T(tree.maxDepth)
{
    constexpr int degree = static_cast<int>(FEMSignature<K>::Degree);
    // Which functions are valid depends on the signature K, so the flags are set for K before the
    // loop below reads them. This changes flags on the tree that is passed in.
    tree._setFEMValidityFlags(Pack<K, K, K>());
    const size_t count = static_cast<size_t>(tree.sortedNodes.size());
    _inModel.assign(count, false);
    _nodes.resize(count);
    for (size_t i = 0; i < count; i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        int d, o[3];
        tree._localDepthAndOffset(node, d, o);
        _nodes[i] = {d, o[0], o[1], o[2]};
        _inModel[i] = d >= minDepth && IsActiveNode(node) && (node->nodeData.flags & FEMTreeNodeData::FemValidFlag) &&
                      !(node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag);
    }

    _fineBegin = FEMSignature<K>::OffsetBegin(_T);
    _fineWidth = _coarseWidth(_T);
    // U[d] = up-sampling from depth d to depth T, chained from the one-depth weights.
    _up.resize(static_cast<size_t>(_T) + 1);
    const size_t nT = static_cast<size_t>(_fineWidth);
    // Each table is row-major, with a row per fine function and a column per function of depth d.
    // Depth T starts as the identity, and each coarser table is the next finer one times the
    // one-depth weights, so the loop must run downwards.
    _up[_T].assign(nT * nT, 0.);
    for (size_t f = 0; f < nT; f++) _up[_T][f * nT + f] = 1.;
    typename BSplineEvaluationData<K>::UpSampleEvaluator evaluator;
    for (int d = _T - 1; d >= 0; d--)
    {
        evaluator.set(d);
        const size_t nd = static_cast<size_t>(_coarseWidth(d)), nd1 = static_cast<size_t>(_coarseWidth(d + 1));
        _up[d].assign(nT * nd, 0.);
        for (size_t f = 0; f < nT; f++)
            for (size_t p = 0; p < nd; p++)
            {
                double sum = 0;
                for (size_t c = 0; c < nd1; c++)
                    sum += _up[d + 1][f * nd1 + c] * evaluator.value(static_cast<int>(p) + _coarseBegin(d),
                                                                     static_cast<int>(c) + _coarseBegin(d + 1));
                _up[d][f * nd + p] = sum;
            }
    }

    // The fine operator: the integrals, and the screening term kept per sample as the fine functions' values.
    FEMIntegrator::System<Pack<K, K, K>, Pack<1, 1, 1>> system({orderWeights[0], orderWeights[1]});
    system.depth = _T;
    system.init();
    _fine.resize(nT * nT * nT);
    for (int x = 0; x < _fineWidth; x++)
        for (int y = 0; y < _fineWidth; y++)
            for (int z = 0; z < _fineWidth; z++)
            {
                const int a[3] = {x + _fineBegin, y + _fineBegin, z + _fineBegin};
                std::vector<std::pair<size_t, double>> &row = _fine[_fineIndex(a[0], a[1], a[2])];
                // A B-spline of this degree spans degree + 1 cells, so functions more than
                // `degree` apart do not overlap and their integral is zero. That leaves at most 27
                // entries per row for degree 1 and 125 for degree 2.
                for (int dx = -degree; dx <= degree; dx++)
                    for (int dy = -degree; dy <= degree; dy++)
                        for (int dz = -degree; dz <= degree; dz++)
                        {
                            const int b[3] = {a[0] + dx, a[1] + dy, a[2] + dz};
                            bool valid = true;
                            for (int k = 0; k < 3; k++)
                                valid = valid && b[k] >= _fineBegin && b[k] < _fineBegin + _fineWidth;
                            if (valid) row.push_back({_fineIndex(b[0], b[1], b[2]), system.sameDepthIntegral(a, b)});
                        }
            }
    FEMIntegrator::PointEvaluator<Pack<K, K, K>, Pack<0, 0, 0>> pointEvaluator(_T);
    FEMIntegrator::PointEvaluatorState<Pack<K, K, K>, Pack<0, 0, 0>> state;
    // The functions that reach into a cell: for cell 5 these are 5 and 6 at degree 1, and 4, 5 and
    // 6 at degree 2.
    constexpr int start = degree == 2 ? -1 : 0, width = degree + 1;
    const unsigned int orders[3] = {0, 0, 0};
    for (const PointSample &s : samples)
    {
        int cell[3];
        // A position of exactly 1 would fall in cell 2^T, one past the end, and is moved to the
        // last cell.
        for (int a = 0; a < 3; a++)
            cell[a] = std::min(static_cast<int>(static_cast<double>(s.position[a]) * (1 << _T)), (1 << _T) - 1);
        pointEvaluator.setEvaluationState(Point<double, 3>(s.position), _T, cell, state);
        ScreeningSample screening;
        screening.weight = static_cast<double>(s.weight) * static_cast<double>(systemWeight);
        for (int x = 0; x < width; x++)
            for (int y = 0; y < width; y++)
                for (int z = 0; z < width; z++)
                {
                    const int f[3] = {cell[0] + start + x, cell[1] + start + y, cell[2] + start + z};
                    bool valid = true;
                    for (int k = 0; k < 3; k++) valid = valid && f[k] >= _fineBegin && f[k] < _fineBegin + _fineWidth;
                    if (valid) screening.values.push_back({_fineIndex(f[0], f[1], f[2]), state.value(f, orders)});
                }
        _screening.push_back(screening);
    }
}

template <unsigned int K> std::vector<double> DenseModel<K>::apply(const std::vector<double> &x) const
{
    const size_t nT = static_cast<size_t>(_fineWidth);
    std::vector<double> g(nT * nT * nT, 0.), h(nT * nT * nT, 0.);
    // The non-zero weights of a coarse function along one axis.
    auto column = [&](int d, int o)
    {
        std::vector<std::pair<size_t, double>> c;
        const size_t nd = static_cast<size_t>(_coarseWidth(d));
        // Offsets may start at a value other than 0, so the first one is subtracted to get the
        // column. Dropping zero weights keeps the triple loops short: at depth T a column has a
        // single entry.
        const size_t p = static_cast<size_t>(o - FEMSignature<K>::OffsetBegin(d));
        for (size_t f = 0; f < nT; f++)
            if (_up[d][f * nd + p] != 0) c.push_back({f, _up[d][f * nd + p]});
        return c;
    };
    // Spreads each coefficient over the fine functions by the product of its three axis weights,
    // so g describes the whole function at depth T. The vector must not be longer than the sorted
    // node list.
    for (size_t i = 0; i < x.size(); i++)
    {
        if (!_inModel[i] || x[i] == 0) continue;
        const auto cx = column(_nodes[i][0], _nodes[i][1]), cy = column(_nodes[i][0], _nodes[i][2]),
                   cz = column(_nodes[i][0], _nodes[i][3]);
        for (const auto &a : cx)
            for (const auto &b : cy)
                for (const auto &c : cz)
                    g[(a.first * nT + b.first) * nT + c.first] += x[i] * a.second * b.second * c.second;
    }
    for (size_t f = 0; f < h.size(); f++)
        for (const auto &e : _fine[f]) h[f] += e.second * g[e.first];
    for (const ScreeningSample &sample : _screening)
    {
        // The value of the function at the sample, which is then spread back with the same
        // weights. This applies the matrix w v v^T without storing it.
        double value = 0;
        for (const auto &v : sample.values) value += v.second * g[v.first];
        for (const auto &v : sample.values) h[v.first] += sample.weight * value * v.second;
    }
    // Gathers with the same columns that spread the coefficients, which is the transpose of the
    // first step. Nodes outside the model keep 0.
    std::vector<double> y(x.size(), 0.);
    for (size_t i = 0; i < x.size(); i++)
    {
        if (!_inModel[i]) continue;
        const auto cx = column(_nodes[i][0], _nodes[i][1]), cy = column(_nodes[i][0], _nodes[i][2]),
                   cz = column(_nodes[i][0], _nodes[i][3]);
        double sum = 0;
        for (const auto &a : cx)
            for (const auto &b : cy)
                for (const auto &c : cz)
                    sum += h[(a.first * nT + b.first) * nT + c.first] * a.second * b.second * c.second;
        y[i] = sum;
    }
    return y;
}

// The quadratic form x^T A x, so doubling x multiplies it by 4. Entries outside the model add
// nothing, since apply() ignores them and returns 0 there.
template <unsigned int K> double DenseModel<K>::energy(const std::vector<double> &x) const
{
    const std::vector<double> y = apply(x);
    double e = 0;
    for (size_t i = 0; i < x.size(); i++) e += x[i] * y[i];
    return e;
}

// The member definitions are in this source file, so other test files can link only the signatures
// instantiated here; a new one needs its own line.
template class DenseModel<3>;
template class DenseModel<4>;
template class DenseModel<5>;
template class DenseModel<6>;
template class DenseModel<7>;
template class DenseModel<8>;
} // namespace SolverTest
} // namespace Velmora
