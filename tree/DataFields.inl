// Bodies of the interpolated (normal) and extrapolated (extra-data) fields (FEMTree.h).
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
    std::vector<Real> weightSums(threads, Real(0)), depthSums(threads, Real(0)), areaSums(threads, Real(0));
    SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> field;
    depthWeightStats = ProjectiveData<Point<Real, 2>, Real>();

    // The splats are found, and their nodes and entries created, in the order of the samples' nodes, where
    // samples of nearby cells follow one another and the keys keep most of their paths from one sample to the
    // next. They are then added, and the sums taken, in sample order. On one thread every entry and every sum
    // thus receives its terms in the order of a pass that splats the samples one by one. On several, an entry
    // receives its terms by atomic additions in the order the threads reach it, and each thread's sums hold the
    // samples the schedule dealt it, added in thread order after the loop: the field and the statistics may then
    // differ in their last bits from run to run, and with the thread count, schedule or chunk size.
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

    ThreadPool::ParallelFor(
        0, n,
        [&](unsigned int thread, size_t i)
        {
            const _Splat &splat = splats[i];
            if (splat.state == _Splat::Skipped) return;
            if (splat.state == _Splat::OutOfBounds)
            {
                VELMORA_WARN("Point sample is out of bounds");
                return;
            }
            const Real w = samples[i].sample.weight;
            weightSums[thread] += w;
            if (splat.state == _Splat::Splatted) _addSplat(splat, samples[i].sample.data / w, entries, field);
            depthSums[thread] += w * splat.depthAndWeight[0];
            areaSums[thread] += w * splat.depthAndWeight[1];
        },
        threads, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, ThreadPool::CurrentChunkSize);

    for (unsigned int t = 0; t < threads; t++)
    {
        depthWeightStats.data[0] += depthSums[t];
        depthWeightStats.data[1] += areaSums[t];
        depthWeightStats.weight += weightSums[t];
    }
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
        Atomic<Point<Real, Dim>>::Add(field.data(entries.position(splat.entries[e])),
                                      splat.vector * static_cast<Real>(product));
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
    ThreadPool::ParallelFor(0, sampleCount,
                            [&](unsigned int, size_t i)
                            {
                                const NodeAndPointSample<Dim, Real> &sample = sampleOf(i);
                                const Real w = sample.sample.weight;
                                const Point<Real, Dim> position = w != 0 ? sample.sample.data / w : sample.sample.data;
                                if (!_InUnitCube(position))
                                {
                                    VELMORA_WARN("Point is out of bounds");
                                    return;
                                }
                                const ProjectiveData<Data, Real> value(dataOf(i), w);
                                _splatDataToAncestors(entryDefault, sample.node, value, dataField);
                            });
}

template <unsigned int Dim, class Real>
template <typename Data, unsigned int... DataSigs>
void FEMTree<Dim, Real>::_splatDataToAncestors(
    const ProjectiveData<Data, Real> &entryDefault, const FEMTreeNode *node, const ProjectiveData<Data, Real> &value,
    SparseNodeData<ProjectiveData<Data, Real>, ParameterPack::Pack<DataSigs...>> &dataField) const
{
    for (; node && _localDepth(node) >= 0; node = node->parent())
    {
        if (!IsActiveNode(node)) continue;
        const double scale = std::ldexp(1.0, _localDepth(node));
        const Real factor = static_cast<Real>(scale * scale);
        Atomic<ProjectiveData<Data, Real>>::Add(dataField._insert(node, entryDefault), value * factor);
    }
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
