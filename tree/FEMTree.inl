// Bodies of the FEM tree (FEMTree.h).
#include <algorithm>
#include <cassert>
#include <climits>
#include <mutex>
#include <type_traits>

namespace Velmora
{
namespace FEMTreeInternal
{
// A scalar integral as a double, whether the integrator returns a double or a one-component point.
inline double ScalarValue(double value) { return value; }
template <typename Value> double ScalarValue(const Value &value) { return static_cast<double>(value[0]); }

} // namespace FEMTreeInternal

// --- Construction and destruction ---

template <unsigned int Dim, class Real>
FEMTree<Dim, Real>::FEMTree()
    : nodeCounter(0), nodeInitializer(*this), spaceRoot(nullptr), maxDepth(0), depthOffset(1), baseDepth(0)
{
    for (unsigned int a = 0; a < Dim; a++) femSignatureCache[a] = dataSignatureCache[a] = -1;
    try
    {
        allocators.resize(ThreadPool::ThreadCount, nullptr);
        for (NodeAllocator *&nodeAllocator : allocators)
        {
            nodeAllocator = new NodeAllocator();
            // Frees any blocks, then blocks of AllocatorBlockSize child blocks, the first allocated on the first
            // request.
            nodeAllocator->set(AllocatorBlockSize);
        }
        nodeCounter.exchange(0);
        root.nodeData.nodeIndex = nodeCounter.fetch_add(1);
        root._initChildren(_nodeAllocator(0), nodeInitializer);
        _init();
    }
    catch (...)
    {
        root.cleanChildren(allocators.empty());
        for (NodeAllocator *nodeAllocator : allocators) delete nodeAllocator;
        allocators.clear();
        throw;
    }
}

template <unsigned int Dim, class Real> FEMTree<Dim, Real>::~FEMTree()
{
    // With allocators, the blocks go with them below: a walk that detached every block first would only write
    // into memory about to be freed (over 14 million nodes for a large tree).
    if (allocators.empty())
        root.cleanChildren(true);
    else
        root.children = nullptr;
    for (NodeAllocator *&nodeAllocator : allocators)
    {
        if (!nodeAllocator) continue;
        nodeAllocator->reset();
        delete nodeAllocator;
        nodeAllocator = nullptr;
    }
    sortedNodes.clear();
    root.children = nullptr;
    allocators.clear();
}

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::_init()
{
    root.depth = 0;
    for (unsigned int a = 0; a < Dim; a++) root.offset[a] = 0;
    if (root.children)
        for (unsigned int i = 0; i < FEMTreeNode::ChildCount; i++)
        {
            int off[Dim];
            for (unsigned int a = 0; a < Dim; a++) off[a] = static_cast<int>((i >> a) & 1);
            TreeTraversal::SetDepthAndOffset(root.children + i, 1, off);
        }
    FEMTreeNode *node = &root;
    for (int i = 0; i < depthOffset; i++)
    {
        if (!node->children) VELMORA_THROW("Expected child node: ", i, " / ", depthOffset);
        node = node->children + (i == 0 ? FEMTreeNode::ChildCount - 1 : 0);
    }
    spaceRoot = node;
}

// --- Local-tree scope ---

template <unsigned int Dim, class Real>
FEMTree<Dim, Real>::_LocalTreeScope::_LocalTreeScope(FEMTree &tree) : _tree(tree), _depthOffset(tree.depthOffset)
{
    tree.spaceRoot->depthAndOffset(_depth, _offset);
    _renumber = !TreeTraversal::IsOrigin<Dim>(_depth, _offset);
    const int zero[Dim] = {};
    if (_renumber) TreeTraversal::SetDepthAndOffset(tree.spaceRoot, 0, zero);
    tree.depthOffset = 0;
}

template <unsigned int Dim, class Real> FEMTree<Dim, Real>::_LocalTreeScope::~_LocalTreeScope()
{
    _tree.depthOffset = _depthOffset;
    if (_renumber) TreeTraversal::SetDepthAndOffset(_tree.spaceRoot, _depth, _offset);
}

// --- Local depth and offset ---

template <unsigned int Dim, class Real>
void FEMTree<Dim, Real>::_localDepthAndOffset(const FEMTreeNode *node, int &d, int off[Dim]) const
{
    const int globalDepth = static_cast<int>(node->depth);
    d = globalDepth - depthOffset;
    if (d < 0)
        for (unsigned int a = 0; a < Dim; a++) off[a] = -1;
    else if (depthOffset > 0)
    {
        const int inset = 1 << (globalDepth - 1);
        for (unsigned int a = 0; a < Dim; a++) off[a] = static_cast<int>(node->offset[a]) - inset;
    }
    else
        for (unsigned int a = 0; a < Dim; a++) off[a] = static_cast<int>(node->offset[a]);
}

template <unsigned int Dim, class Real>
void FEMTree<Dim, Real>::_localDepthAndOffset(const FEMTreeNode *node, unsigned int &d, int off[Dim]) const
{
    int localDepth;
    _localDepthAndOffset(node, localDepth, off);
    d = static_cast<unsigned int>(localDepth);
}

// --- Sorted-node ranges ---

template <unsigned int Dim, class Real> int FEMTree<Dim, Real>::_sNodesBegin(int d, int s) const
{
    const int D = d + depthOffset;
    if (D < 0 || D >= sortedNodes.levels) VELMORA_THROW("bad depth: 0 <= ", D, " < ", sortedNodes.levels);
    const int res = 1 << D;
    const int shift = depthOffset > 0 && D > 0 ? res >> 1 : 0;
    return sortedNodes.sliceStart[D][std::clamp(s + shift, 0, res)];
}

template <unsigned int Dim, class Real> int FEMTree<Dim, Real>::_sNodesEnd(int d, int s) const
{
    const int D = d + depthOffset;
    if (D < 0 || D >= sortedNodes.levels) VELMORA_THROW("bad depth: 0 <= ", D, " < ", sortedNodes.levels);
    const int res = 1 << D;
    const int shift = depthOffset > 0 && D > 0 ? res >> 1 : 0;
    return sortedNodes.sliceStart[D][std::clamp(s + shift + 1, 0, res)];
}

template <unsigned int Dim, class Real>
std::vector<size_t> FEMTree<Dim, Real>::_sliceSlabs(int d, int shift, int radius) const
{
    const int D = d + depthOffset;
    if (D < 0 || D >= sortedNodes.levels) VELMORA_THROW("bad depth: 0 <= ", D, " < ", sortedNodes.levels);
    const size_t res = size_t(1) << D;
    // Global slices: a node's slice at depth d - shift is its own slice shifted down by `shift` bits.
    const size_t thickness = _sliceSlabThickness(shift, radius);
    std::vector<size_t> starts;
    starts.reserve(res / thickness + 2);
    for (size_t z = 0; z < res; z += thickness) starts.push_back(static_cast<size_t>(sortedNodes.sliceStart[D][z]));
    starts.push_back(static_cast<size_t>(sortedNodes.sliceStart[D][res]));
    return starts;
}

// --- Validity ---

template <unsigned int Dim, class Real>
template <unsigned int... FEMSigs>
bool FEMTree<Dim, Real>::_isValidFEMNode(ParameterPack::Pack<FEMSigs...>, const FEMTreeNode *node) const
{
    static_assert(sizeof...(FEMSigs) == Dim, "One FEM signature per axis");
    if (!IsActiveNode(node)) return false;
    int d, off[Dim];
    _localDepthAndOffset(node, d, off);
    if (d < 0) return false;
    unsigned int a = 0;
    bool valid = true;
    ((valid = valid && FEMSignature<FEMSigs>::IsValidOffset(d, off[a++])), ...);
    return valid;
}

template <unsigned int Dim, class Real> bool FEMTree<Dim, Real>::_isValidSpaceNode(const FEMTreeNode *node) const
{
    if (!node) return false;
    int d, off[Dim];
    _localDepthAndOffset(node, d, off);
    if (d < 0) return false;
    const int res = 1 << d;
    for (unsigned int a = 0; a < Dim; a++)
        if (off[a] < 0 || off[a] >= res) return false;
    return true;
}

namespace FEMTreeInternal
{
// Compares the cache with the signature and records it, under the caller's mutex; true when it changed.
template <unsigned int Dim, unsigned int... FEMSigs> bool UpdateSignatureCache(std::mutex &mutex, int cache[Dim])
{
    const int signature[] = {int(FEMSigs)...};
    std::lock_guard<std::mutex> lock(mutex);
    bool same = true;
    for (unsigned int a = 0; a < Dim; a++)
        if (cache[a] != signature[a]) same = false;
    if (same) return false;
    for (unsigned int a = 0; a < Dim; a++) cache[a] = signature[a];
    return true;
}
} // namespace FEMTreeInternal

template <unsigned int Dim, class Real>
template <unsigned int... FEMSigs>
void FEMTree<Dim, Real>::_setFEMValidityFlags(ParameterPack::Pack<FEMSigs...> signature) const
{
    static std::mutex mutex;
    if (!FEMTreeInternal::UpdateSignatureCache<Dim, FEMSigs...>(mutex, femSignatureCache)) return;
    _setValidityFlag(FEMTreeNodeData::FemValidFlag,
                     [&](const FEMTreeNode *node) { return _isValidFEMNode(signature, node); });
}

template <unsigned int Dim, class Real>
template <unsigned int... FEMSigs>
void FEMTree<Dim, Real>::_setDataFEMValidityFlags(ParameterPack::Pack<FEMSigs...> signature) const
{
    static std::mutex mutex;
    if (!FEMTreeInternal::UpdateSignatureCache<Dim, FEMSigs...>(mutex, dataSignatureCache)) return;
    _setValidityFlag(FEMTreeNodeData::DataFemValidFlag,
                     [&](const FEMTreeNode *node) { return _isValidFEMNode(signature, node); });
}

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::_setSpaceValidityFlags() const
{
    _setValidityFlag(FEMTreeNodeData::InSpaceFlag, [&](const FEMTreeNode *node) { return _isValidSpaceNode(node); });
}

template <unsigned int Dim, class Real>
template <typename Valid>
void FEMTree<Dim, Real>::_setValidityFlag(unsigned char flag, const Valid &valid) const
{
    // Each sorted position holds its own node, so the threads write distinct flag bytes.
    ThreadPool::ParallelFor(0, static_cast<size_t>(sortedNodes.size()),
                            [&](unsigned int, size_t i)
                            {
                                FEMTreeNode *node = sortedNodes.treeNodes[i];
                                if (!node) return;
                                node->nodeData.flags &= static_cast<unsigned char>(~flag);
                                if (valid(node)) node->nodeData.flags |= flag;
                            });
}

// --- Point location ---

template <unsigned int Dim, class Real> bool FEMTree<Dim, Real>::_InUnitCube(const Point<Real, Dim> &p)
{
    for (unsigned int a = 0; a < Dim; a++)
        if (!(p[a] >= 0 && p[a] <= 1)) return false;
    return true;
}

template <unsigned int Dim, class Real>
const typename FEMTree<Dim, Real>::FEMTreeNode *FEMTree<Dim, Real>::leaf(const Point<Real, Dim> &p) const
{
    if (!_InUnitCube(p)) return nullptr;
    const FEMTreeNode *node = spaceRoot;
    Real center[Dim];
    for (unsigned int a = 0; a < Dim; a++) center[a] = Real(0.5);
    Real width = Real(1);
    while (node->children)
    {
        unsigned int child = 0;
        for (unsigned int a = 0; a < Dim; a++)
            if (p[a] > center[a]) child |= 1u << a;
        node = node->children + child;
        width /= 2;
        for (unsigned int a = 0; a < Dim; a++) center[a] += ((child >> a) & 1) ? width / 2 : -width / 2;
    }
    return node;
}

template <unsigned int Dim, class Real>
typename FEMTree<Dim, Real>::FEMTreeNode *FEMTree<Dim, Real>::leaf(const Point<Real, Dim> &p)
{
    return const_cast<FEMTreeNode *>(static_cast<const FEMTree &>(*this).leaf(p));
}

// --- Node counts ---

template <unsigned int Dim, class Real> size_t FEMTree<Dim, Real>::allNodes() const
{
    return TreeTraversal::CountNodes(&root, [](const FEMTreeNode *) { return true; });
}

template <unsigned int Dim, class Real> size_t FEMTree<Dim, Real>::activeNodes() const
{
    return TreeTraversal::CountNodes(&root, [](const FEMTreeNode *node) { return IsActiveNode(node); });
}

template <unsigned int Dim, class Real> size_t FEMTree<Dim, Real>::ghostNodes() const
{
    return TreeTraversal::CountNodes(&root, [](const FEMTreeNode *node) { return !IsActiveNode(node); });
}

template <unsigned int Dim, class Real> size_t FEMTree<Dim, Real>::dirichletSupportedNodes() const
{
    return TreeTraversal::CountNodes(&root, [](const FEMTreeNode *node)
                                     { return (node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag) != 0; });
}

// --- Full depth ---

template <unsigned int Dim, class Real>
template <unsigned int... FEMSigs>
int FEMTree<Dim, Real>::getFullDepth(ParameterPack::Pack<FEMSigs...>, int depth, const int begin[Dim],
                                     const int end[Dim]) const
{
    static_assert(sizeof...(FEMSigs) == Dim, "One FEM signature per axis");
    constexpr unsigned int Degree = FEMSignatureDegree(ParameterPack::Pack<FEMSigs...>::Values[0]);
    static_assert(Degree == 1 || Degree == 2, "The full depth is defined for degrees 1 and 2");
    assert(depth >= 0 && depth <= MaxBSplineDepth);
    const long long res = 1LL << depth;
    for (unsigned int a = 0; a < Dim; a++)
    {
        if (end[a] < begin[a]) VELMORA_THROW("Bad bounds [", a, "]: ", begin[a], " <= ", end[a]);
        if (begin[a] < 0) VELMORA_THROW("Start bound cannot be negative [", a, "]: 0 <= ", begin[a]);
        if (end[a] > res) VELMORA_THROW("End bound cannot exceed resolution [", a, "]: ", end[a], " <=", res);
    }
    // Work at the finer of the given resolution and the one just below the deepest nodes.
    const int D = std::max(depth, maxDepth + 1);
    long long lower[Dim], upper[Dim];
    for (unsigned int a = 0; a < Dim; a++)
    {
        const long long scale = depth < maxDepth + 1 ? 1LL << (maxDepth + 1 - depth) : 1;
        lower[a] = begin[a] * scale;
        upper[a] = end[a] * scale;
    }
    if (!root.children) return -1;

    // A leaf limits the depth when one of its would-be children has a support that meets the box.
    auto leafDepth = [&](const FEMTreeNode *node)
    {
        int l, off[Dim];
        _localDepthAndOffset(node, l, off);
        if (D < l + 1 || l + 1 < 0) return INT_MAX;
        const long long scale = 1LL << (D - l - 1);
        for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
        {
            bool overlaps = true;
            for (unsigned int a = 0; a < Dim && overlaps; a++)
            {
                const long long child = 2LL * off[a] + ((c >> a) & 1);
                const long long supportBegin = (child - 1) * scale;
                const long long supportEnd = (child + (Degree == 1 ? 1 : 2)) * scale;
                overlaps = supportBegin < upper[a] && lower[a] < supportEnd;
            }
            if (overlaps) return l;
        }
        return INT_MAX;
    };
    // A leaf limits the depth to its own local depth, so a subtree whose root is no shallower than the smallest
    // limit found so far cannot lower it and is skipped: the walk visits the coarse levels only.
    int depthLimit = INT_MAX;
    auto fullDepth = [&](const FEMTreeNode *node, auto &self) -> void
    {
        if (!node->children)
        {
            depthLimit = std::min(depthLimit, leafDepth(node));
            return;
        }
        for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
        {
            const FEMTreeNode *child = node->children + c;
            if (static_cast<int>(child->depth) - depthOffset >= depthLimit) continue;
            self(child, self);
        }
    };
    fullDepth(&root, fullDepth);
    return depthLimit;
}

// --- Support weights ---

template <unsigned int Dim, class Real>
template <unsigned int... FEMSigs, typename Integrator, typename Weights>
void FEMTree<Dim, Real>::_supportWeight(ParameterPack::Pack<FEMSigs...>, SupportKey &key, int d, const double *stencil,
                                        const Integrator &integrator, size_t i, Weights &weights) const
{
    static_assert(sizeof...(FEMSigs) == Dim, "One FEM signature per axis");
    constexpr unsigned int Degree = FEMSignatureDegree(ParameterPack::Pack<FEMSigs...>::Values[0]);
    static_assert(Degree == 1 || Degree == 2, "Support weights are defined for degrees 1 and 2");
    // The support cells: o - 1 and o per axis (degree 1), o - 1, o and o + 1 (degree 2).
    constexpr unsigned int Width = Degree + 1;
    using CellWindow = StaticWindow<FEMTreeNode *, ParameterPack::Uniform<Width, Dim>>;

    const FEMTreeNode *node = sortedNodes.treeNodes[i];
    if (!IsActiveNode(node) || !(node->nodeData.flags & FEMTreeNodeData::FemValidFlag)) return;
    int localDepth, off[Dim];
    _localDepthAndOffset(node, localDepth, off);

    CellWindow cells;
    key.getNeighbors(node, cells);

    const int res = 1 << d;
    bool interior = true;
    for (unsigned int a = 0; a < Dim; a++)
        if (off[a] < 1 || off[a] > (Degree == 1 ? res - 1 : res - 2)) interior = false;

    double total = 0, inside = 0;
    for (size_t e = 0; e < CellWindow::Size; e++)
    {
        double t;
        if (interior)
            t = stencil[e];
        else
        {
            int cellOff[Dim];
            size_t rest = e;
            for (unsigned int a = Dim; a-- > 0;)
            {
                cellOff[a] = off[a] - 1 + static_cast<int>(rest % Width);
                rest /= Width;
            }
            t = FEMTreeInternal::ScalarValue(integrator.sameDepthIntegral(off, cellOff));
        }
        total += t;
        if (_isValidSpaceNode(cells.data[e])) inside += t;
    }
    weights[i] = static_cast<float>(inside / total);
}

// --- Output ---

template <unsigned int Dim, class Real>
void FEMTree<Dim, Real>::_WriteBytes(BinaryStream &stream, const void *data, size_t size)
{
    stream.byteCount += size;
    if (!stream.write(data, size)) VELMORA_THROW("Failed to write tree: ", size, " bytes");
}

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::WriteParameter(BinaryStream &stream)
{
    int realType;
    if (std::is_same<Real, float>::value)
        realType = 0;
    else if (std::is_same<Real, double>::value)
        realType = 1;
    else
        VELMORA_THROW("Unrecognized real type");
    _WriteBytes(stream, &realType, sizeof(realType));
}

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::write(BinaryStream &stream) const
{
    const int header[] = {nodeCounter.load(), maxDepth, depthOffset, baseDepth};
    for (const int value : header) _WriteBytes(stream, &value, sizeof(value));
    root.write(stream, false);
    const int levels = sortedNodes.levels;
    _WriteBytes(stream, &levels, sizeof(levels));
    for (int d = 0; d < levels; d++)
        _WriteBytes(stream, sortedNodes.sliceStart[d], sizeof(int) * (((size_t)1 << d) + 1));
}
} // namespace Velmora
