// Bodies of the interpolated (normal) and extrapolated (extra-data) fields (FEMTree.h).
#include "core/parallel/CountScatter.h"
#include "core/parallel/FixedPieces.h"
#include "tree/Atomic.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Velmora
{
// --- Interpolated data field ---

template <unsigned int Dim, class Real>
template <typename Data, unsigned int... DataSigs>
SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> FEMTree<Dim, Real>::setInterpolatedDataField(
    Point<Real, Dim> defaultValue, ParameterPack::Pack<DataSigs...>,
    const std::vector<NodeAndPointSample<Dim, Real>> &samples, const std::vector<Data> &sampleData,
    const DensityEstimator<2> *density, int minSplatDepth, int maxSplatDepth, Real depthCutOff,
    ProjectiveData<Point<Real, 2>, Real> &depthWeightStats,
    typename FEMTreeInternal::NonDeduced<std::function<bool(Data, Point<Real, Dim> &, Real &)>>::type normalAndBiasOf)
{
    static_assert(sizeof...(DataSigs) == Dim, "One FEM signature per axis");
    if (!density) VELMORA_THROW("Missing density estimator");
    if (minSplatDepth < 0 || maxSplatDepth < minSplatDepth || maxSplatDepth > MaxBSplineDepth)
        VELMORA_THROW("Bad splat depths: 0 <= ", minSplatDepth, " <= ", maxSplatDepth, " <= ", MaxBSplineDepth);
    if (sampleData.size() < samples.size())
        VELMORA_THROW("Fewer sample data than samples: ", sampleData.size(), " < ", samples.size());

    _LocalTreeScope scope(*this);
    const unsigned int threads = _passThreadCount();
    // The density look-ups reach the kernel depth, the splats the maximum splat depth.
    std::vector<DensityKey> keys(threads);
    for (DensityKey &key : keys) key.set(std::max(maxSplatDepth, density->kernelDepth));
    SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> field;
    depthWeightStats = ProjectiveData<Point<Real, 2>, Real>();

    // The splats are found, and their nodes and entries created, in the order of the samples' nodes, where
    // samples of nearby cells follow one another and the keys keep most of their paths from one sample to the
    // next. They are then added by slabs of their depth, each slab's in sample order, and the sums taken by fixed
    // pieces (below): the field and the statistics are the same whatever the threads.
    const size_t n = samples.size();
    std::vector<KeyedIndex> order = OrderByNode(samples);
    std::vector<_Splat> splats(n);
    // The entries are created without a count shared by the threads, and numbered once all are known.
    _Provisional<DataSigs...> entries;
    field._beginProvisional(entries, threads);
    ThreadPool::ParallelFor(
        0, n,
        [&](unsigned int thread, size_t k)
        {
            const size_t i = order[k].index;
            _Splat &splat = splats[i];
            const ProjectiveData<Point<Real, Dim>, Real> &sample = samples[i].sample;
            const Real w = sample.weight;
            if (!(w > 0)) return;
            const Point<Real, Dim> position = sample.data / w;
            if (!_InUnitCube(position))
            {
                splat.state = _Splat::OutOfBounds;
                return;
            }
            Point<Real, Dim> vector;
            Real bias = 0;
            if (!normalAndBiasOf(sampleData[i] / w, vector, bias)) return;
            vector *= w;
            splat.state = _Splat::Measured;
            splat.depthAndWeight =
                _splatSampleByDensity(defaultValue, _nodeAllocator(thread), *density, depthCutOff, position, vector,
                                      field, keys[thread], keys[thread], minSplatDepth, maxSplatDepth, bias, thread,
                                      entries, splat);
        },
        threads, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, ThreadPool::CurrentChunkSize);
    std::vector<KeyedIndex>().swap(order);
    field._numberProvisional(entries, defaultValue);

    // The splats are added by slabs of two z-slices of their depth, even slabs first, then odd ones, each slab's
    // splats on one thread in sample order: a 3 x 3 x 3 splat reaches one slice either side, so no two slabs that
    // run at once meet in an entry, and every entry receives its terms in an order fixed by the samples: from at
    // most two slabs, the even one first, each slab's in sample order.
    {
        // Slab s of depth d is piece first[d] + s; every depth holds an even number of pieces, so that a piece's
        // parity is its slab's.
        std::vector<size_t> first(static_cast<size_t>(maxSplatDepth) + 2, 0);
        for (int d = 0; d <= maxSplatDepth; d++)
            first[static_cast<size_t>(d) + 1] = first[static_cast<size_t>(d)] + 2 * ((size_t(1) << d) / 4 + 1);
        const auto pieceOf = [&](const _Splat &splat)
        {
            int d, off[Dim];
            _localDepthAndOffset(splat.node, d, off);
            return first[static_cast<size_t>(d)] + static_cast<size_t>(std::max(off[Dim - 1], 0)) / 2;
        };
        CountScatter plan(n, first.back(), 1024);
        plan.count(
            [&](size_t begin, size_t end, size_t *counts)
            {
                for (size_t i = begin; i < end; i++)
                    if (splats[i].state == _Splat::Splatted) counts[pieceOf(splats[i])]++;
            });
        std::vector<size_t> starts(first.back() + 1, 0);
        for (size_t p = 0; p <= first.back(); p++) starts[p] = plan.start(p);
        std::vector<size_t> gathered(plan.total());
        plan.scatter(
            [&](size_t begin, size_t end, size_t *at)
            {
                for (size_t i = begin; i < end; i++)
                    if (splats[i].state == _Splat::Splatted) gathered[at[pieceOf(splats[i])]++] = i;
            });
        FixedPieces::Alternating(starts,
                                 [&](unsigned int, size_t begin, size_t end)
                                 {
                                     for (size_t j = begin; j < end; j++)
                                     {
                                         const size_t i = gathered[j];
                                         _addSplat(splats[i], samples[i].sample.data / samples[i].sample.weight,
                                                   entries, field);
                                     }
                                 });
    }

    // The statistics by fixed pieces of samples, added in piece order: (depth, area, weight) sums.
    Point<Real, 3> sums;
    FixedPieces::Sum(size_t(0), n, sums, Point<Real, 3>(),
                     [&](size_t begin, size_t end, Point<Real, 3> &partial)
                     {
                         for (size_t i = begin; i < end; i++)
                         {
                             const _Splat &splat = splats[i];
                             if (splat.state == _Splat::Skipped) continue;
                             if (splat.state == _Splat::OutOfBounds)
                             {
                                 VELMORA_WARN("Point sample is out of bounds");
                                 continue;
                             }
                             const Real w = samples[i].sample.weight;
                             partial[2] += w;
                             partial[0] += w * splat.depthAndWeight[0];
                             partial[1] += w * splat.depthAndWeight[1];
                         }
                     });
    depthWeightStats.data[0] = sums[0];
    depthWeightStats.data[1] = sums[1];
    depthWeightStats.weight = sums[2];
    return field;
}

template <unsigned int Dim, class Real>
template <typename Data, unsigned int... DataSigs>
SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> FEMTree<Dim, Real>::setInterpolatedDataField(
    Point<Real, Dim> defaultValue, ParameterPack::Pack<DataSigs...> signature,
    const std::vector<NodeAndPointSample<Dim, Real>> &samples, const std::vector<Data> &sampleData,
    const DensityEstimator<2> *density, int minSplatDepth, int maxSplatDepth, Real depthCutOff,
    ProjectiveData<Point<Real, 2>, Real> &depthWeightStats,
    typename FEMTreeInternal::NonDeduced<std::function<bool(Data, Point<Real, Dim> &)>>::type normalOf,
    typename FEMTreeInternal::NonDeduced<std::function<Real(Data)>>::type depthBiasOf)
{
    std::function<bool(Data, Point<Real, Dim> &, Real &)> normalAndBiasOf =
        [&](Data data, Point<Real, Dim> &vector, Real &bias)
    {
        if (!normalOf(data, vector)) return false;
        bias = depthBiasOf(std::move(data));
        return true;
    };
    return setInterpolatedDataField(defaultValue, signature, samples, sampleData, density, minSplatDepth, maxSplatDepth,
                                    depthCutOff, depthWeightStats, normalAndBiasOf);
}

namespace FEMTreeInternal
{
// The child of a cell (centre `center`, width `width`) that holds `position`, a coordinate on a centre plane
// going to the lower child; moves the centre and the width to that child.
template <unsigned int Dim, typename Real>
unsigned int StepToChild(const Point<Real, Dim> &position, Point<Real, Dim> &center, Real &width)
{
    unsigned int child = 0;
    for (unsigned int a = 0; a < Dim; a++)
        if (position[a] > center[a]) child |= 1u << a;
    width *= Real(0.5);
    for (unsigned int a = 0; a < Dim; a++) center[a] += ((child >> a) & 1) ? width * Real(0.5) : -width * Real(0.5);
    return child;
}
} // namespace FEMTreeInternal

template <unsigned int Dim, class Real>
template <unsigned int... DataSigs>
Point<Real, 2> FEMTree<Dim, Real>::_splatSampleByDensity(
    const Point<Real, Dim> &defaultValue, NodeAllocator *nodeAllocator, const DensityEstimator<2> &density,
    Real depthCutOff, const Point<Real, Dim> &position, const Point<Real, Dim> &vector,
    SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> &field, DensityKey &densityKey,
    DensityKey &splatKey, int minSplatDepth, int maxSplatDepth, Real bias, unsigned int thread,
    _Provisional<DataSigs...> &entries, _Splat &splat)
{
    // Down to the kernel depth, as far as the (non-ghost) tree reaches.
    FEMTreeNode *node = spaceRoot;
    Point<Real, Dim> center;
    for (unsigned int a = 0; a < Dim; a++) center[a] = Real(0.5);
    Real width = Real(1);
    while (_localDepth(node) < density.kernelDepth)
    {
        FEMTreeNode *children = node->loadChildren();
        if (!children || node->nodeData.getGhostFlag()) break;
        node = children + FEMTreeInternal::StepToChild(position, center, width);
    }

    const Point<Real, 2> depthAndWeight = _sampleDepthAndWeight(density, node, position, densityKey);
    const Real depth = depthAndWeight[0] + bias;
    // A NaN depth (no density around the sample) is treated as below the cut-off, so it never reaches the
    // integer depth below.
    if (std::isnan(depth) || depthCutOff > depth) return Point<Real, 2>(Real(-1), Real(0));

    Real clamped = depth;
    if (clamped < Real(minSplatDepth)) clamped = Real(minSplatDepth);
    if (clamped > Real(maxSplatDepth)) clamped = Real(maxSplatDepth);
    int splatDepth = static_cast<int>(std::ceil(clamped));
    if (splatDepth <= minSplatDepth)
        splatDepth = minSplatDepth;
    else if (splatDepth > maxSplatDepth)
        splatDepth = maxSplatDepth;

    while (_localDepth(node) > splatDepth) node = node->parent();
    while (_localDepth(node) < splatDepth)
    {
        FEMTreeNode *children = node->loadChildren();
        if (!children)
        {
            node->_initChildren_s(nodeAllocator, nodeInitializer);
            children = node->loadChildren();
        }
        node = children + FEMTreeInternal::StepToChild(position, center, width);
    }

    // The weighted vector times the area weight, over the cell volume of the splat depth.
    const Real volume = static_cast<Real>(std::pow(std::ldexp(1.0, -splatDepth), static_cast<int>(Dim)));
    Point<Real, Dim> scaled;
    for (unsigned int a = 0; a < Dim; a++) scaled[a] = (depthAndWeight[1] * vector[a]) / volume;
    _splatAtNode(defaultValue, nodeAllocator, node, position, scaled, field, splatKey, thread, entries, splat);
    return Point<Real, 2>(depth, depthAndWeight[1]);
}

template <unsigned int Dim, class Real>
template <unsigned int... DataSigs>
void FEMTree<Dim, Real>::_splatAtNode(const Point<Real, Dim> &defaultValue, NodeAllocator *nodeAllocator,
                                      FEMTreeNode *node, const Point<Real, Dim> &position,
                                      const Point<Real, Dim> &vector,
                                      SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> &field,
                                      DensityKey &key, unsigned int thread, _Provisional<DataSigs...> &entries,
                                      _Splat &splat)
{
    const typename DensityKey::NeighborType &window = key.createNeighbors(node, nodeAllocator, nodeInitializer);
    splat.node = node;
    splat.vector = vector;
    for (size_t e = 0; e < DensityKey::NeighborType::Size; e++)
    {
        FEMTreeNode *neighbor = window.data[e];
        splat.entries[e] = IsActiveNode(neighbor) ? field._insertProvisional(neighbor, thread, entries) : -1;
    }
    splat.state = _Splat::Splatted;
}

template <unsigned int Dim, class Real>
template <unsigned int... DataSigs>
void FEMTree<Dim, Real>::_addSplat(const _Splat &splat, const Point<Real, Dim> &position,
                                   const _Provisional<DataSigs...> &entries,
                                   SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> &field) const
{
    int d, off[Dim];
    _localDepthAndOffset(splat.node, d, off);
    const Real width = static_cast<Real>(std::ldexp(1.0, -d));
    Point<Real, Dim> corner;
    for (unsigned int a = 0; a < Dim; a++) corner[a] = static_cast<Real>(off[a]) * width;
    double weights[Dim][3];
    _quadraticWeights(position, corner, width, weights);
    for (size_t e = 0; e < DensityKey::NeighborType::Size; e++)
    {
        if (splat.entries[e] < 0) continue;
        size_t digits[Dim];
        size_t rest = e;
        for (unsigned int a = Dim; a-- > 0; rest /= 3) digits[a] = rest % 3;
        double product = weights[0][digits[0]];
        for (unsigned int a = 1; a < Dim; a++) product *= weights[a][digits[a]];
        field.data(entries.position(splat.entries[e])) += splat.vector * static_cast<Real>(product);
    }
}

// --- Extrapolated data field ---

template <unsigned int Dim, class Real>
template <typename Data, typename SampleFunctor, typename SampleDataFunctor, unsigned int... DataSigs>
void FEMTree<Dim, Real>::updateExtrapolatedDataField(
    Data defaultValue, SparseNodeData<ProjectiveData<Data, Real>, ParameterPack::Pack<DataSigs...>> &dataField,
    size_t sampleCount, SampleFunctor sampleOf, SampleDataFunctor dataOf)
{
    const ProjectiveData<Data, Real> entryDefault(defaultValue, Real(0));
    // Pieces: the subtrees of the nodes of local depth PieceDepth, piece p holding the node whose offsets'
    // bits, interleaved, make p; one more piece holds the records of shallower nodes. A piece's records add
    // into the entries of its subtree on one thread, in record order, and sum their data; the entries above
    // then receive the pieces' sums, scaled, in piece order, and the records of shallower nodes after them in
    // record order. Scaling by a power of 4 is exact, so every entry holds the terms it would by record, added
    // in an order fixed by the records whatever the threads.
    constexpr int PieceDepth = 4;
    constexpr size_t Pieces = size_t(1) << (Dim * PieceDepth), Shallow = Pieces;
    constexpr size_t Outside = ~size_t(0);
    std::vector<size_t> pieceOf(sampleCount);
    ThreadPool::ParallelFor(0, sampleCount,
                            [&](unsigned int, size_t i)
                            {
                                const NodeAndPointSample<Dim, Real> &sample = sampleOf(i);
                                const Real w = sample.sample.weight;
                                const Point<Real, Dim> position = w != 0 ? sample.sample.data / w : sample.sample.data;
                                size_t &piece = pieceOf[i];
                                piece = Outside;
                                if (!_InUnitCube(position))
                                {
                                    VELMORA_WARN("Point is out of bounds");
                                    return;
                                }
                                int d, off[Dim];
                                if (sample.node) _localDepthAndOffset(sample.node, d, off);
                                if (!sample.node || d < 0) return;
                                if (d < PieceDepth)
                                {
                                    piece = Shallow;
                                    return;
                                }
                                piece = 0;
                                for (int bit = PieceDepth - 1; bit >= 0; bit--)
                                    for (unsigned int a = 0; a < Dim; a++)
                                        piece = (piece << 1) | static_cast<size_t>((off[a] >> (d - PieceDepth + bit)) & 1);
                            });
    CountScatter plan(sampleCount, Pieces + 1, 1024);
    plan.count(
        [&](size_t first, size_t last, size_t *counts)
        {
            for (size_t i = first; i < last; i++)
                if (pieceOf[i] != Outside) counts[pieceOf[i]]++;
        });
    std::vector<size_t> starts(Pieces + 2, 0);
    for (size_t p = 0; p <= Pieces; p++) starts[p + 1] = starts[p] + plan.total(p);
    std::vector<size_t> gathered(plan.total());
    plan.scatter(
        [&](size_t first, size_t last, size_t *at)
        {
            for (size_t i = first; i < last; i++)
                if (pieceOf[i] != Outside) gathered[at[pieceOf[i]]++] = i;
        });
    std::vector<size_t>().swap(pieceOf);

    const auto valueOf = [&](size_t i) { return ProjectiveData<Data, Real>(dataOf(i), sampleOf(i).sample.weight); };
    std::vector<ProjectiveData<Data, Real>> sums(Pieces, entryDefault);
    std::vector<const FEMTreeNode *> tops(Pieces, nullptr);
    FixedPieces::For(Pieces,
                     [&](unsigned int, size_t p)
                     {
                         for (size_t j = starts[p]; j < starts[p + 1]; j++)
                         {
                             const size_t i = gathered[j];
                             const ProjectiveData<Data, Real> value = valueOf(i);
                             tops[p] = _splatDataToAncestors(entryDefault, sampleOf(i).node, value, dataField,
                                                             PieceDepth);
                             Atomic<ProjectiveData<Data, Real>>::Add(sums[p], value);
                         }
                     });
    for (size_t p = 0; p < Pieces; p++)
        if (tops[p]) _splatDataToAncestors(entryDefault, tops[p]->parent(), sums[p], dataField, 0);
    for (size_t j = starts[Shallow]; j < starts[Shallow + 1]; j++)
        _splatDataToAncestors(entryDefault, sampleOf(gathered[j]).node, valueOf(gathered[j]), dataField, 0);
}

template <unsigned int Dim, class Real>
template <typename Data, unsigned int... DataSigs>
const typename FEMTree<Dim, Real>::FEMTreeNode *FEMTree<Dim, Real>::_splatDataToAncestors(
    const ProjectiveData<Data, Real> &entryDefault, const FEMTreeNode *node, const ProjectiveData<Data, Real> &value,
    SparseNodeData<ProjectiveData<Data, Real>, ParameterPack::Pack<DataSigs...>> &dataField, int topDepth) const
{
    const FEMTreeNode *top = nullptr;
    for (; node && _localDepth(node) >= topDepth; node = node->parent())
    {
        top = node;
        if (!IsActiveNode(node)) continue;
        const double scale = std::ldexp(1.0, _localDepth(node));
        const Real factor = static_cast<Real>(scale * scale);
        // The atomic form for its order of checks (the weight first, then data of a size that must match); no
        // other thread adds into the entry meanwhile.
        Atomic<ProjectiveData<Data, Real>>::Add(dataField._insert(node, entryDefault), value * factor);
    }
    return top;
}

// --- The closed set of normal-field instances ---

#define VELMORA_INTERPOLATED_DATA_FIELD(PREFIX, SIG, DATA)                                                             \
    PREFIX template SparseNodeData<Point<float, 3>, ParameterPack::Pack<SIG, SIG, SIG>>                                \
    FEMTree<3, float>::setInterpolatedDataField<DATA, SIG, SIG, SIG>(                                                  \
        Point<float, 3>, ParameterPack::Pack<SIG, SIG, SIG>, const std::vector<NodeAndPointSample<3, float>> &,        \
        const std::vector<DATA> &, const DensityEstimator<2> *, int, int, float,                                       \
        ProjectiveData<Point<float, 2>, float> &, std::function<bool(DATA, Point<float, 3> &, float &)>);

namespace FEMTreeInternal
{
// The sample-data records of the three per-point data kinds.
using PlainSampleData = NodeSampleData<3, float>;
using ValuesSampleData = NodeSampleData<3, float, Point<float>>;
using ColorSampleData = NodeSampleData<3, float, Point<float, 3>>;
} // namespace FEMTreeInternal

// The normal-field signatures 6, 7 and 8, each for the three data kinds, are instantiated in DataFields.Sig*.cpp.
#define VELMORA_INTERPOLATED_DATA_FIELDS(PREFIX, SIG)                                                                  \
    VELMORA_INTERPOLATED_DATA_FIELD(PREFIX, SIG, FEMTreeInternal::PlainSampleData)                                     \
    VELMORA_INTERPOLATED_DATA_FIELD(PREFIX, SIG, FEMTreeInternal::ValuesSampleData)                                    \
    VELMORA_INTERPOLATED_DATA_FIELD(PREFIX, SIG, FEMTreeInternal::ColorSampleData)

VELMORA_INTERPOLATED_DATA_FIELDS(extern, 6)
VELMORA_INTERPOLATED_DATA_FIELDS(extern, 7)
VELMORA_INTERPOLATED_DATA_FIELDS(extern, 8)
} // namespace Velmora
