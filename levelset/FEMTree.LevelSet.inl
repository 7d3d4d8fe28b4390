// The extraction driver; included by FEMTree.LevelSet.h.

namespace Velmora
{
template <bool HasData, typename Real, typename Data>
template <unsigned int WeightDegree, unsigned int DataSig, unsigned int... FEMSigs>
typename _LevelSetExtractor<HasData, Real, 3, Data>::Stats _LevelSetExtractor<HasData, Real, 3, Data>::Extract(
    ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<WeightDegree>, ParameterPack::Pack<DataSig>, const Tree &tree,
    int maxKeyDepth, const DensityEstimator *density, const DataField *data,
    const DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> &coefficients, Real isoValue, VertexStream &vertexStream,
    PolygonStream &polygonStream, const Data &zeroData, bool nonLinearFit, bool outputGradients, bool forceManifold,
    bool polygonMesh)
{
    static_assert(sizeof...(FEMSigs) == 3, "one FEM signature per axis");
    static_assert(WeightDegree == 2, "the density estimator's weights are of degree 2");
    static_assert(DataSig == 0, "the data field is piecewise constant");
    using Signatures = ParameterPack::Pack<FEMSigs...>;
    using Evaluator = FEMTreeEvaluation::_Evaluator<Signatures, 1>;

    const int D = tree.maxDepth;
    if (maxKeyDepth < D) VELMORA_THROW("Max key depth has to be at least tree depth: ", D, " <= ", maxKeyDepth);
    const KeyGenerator keyGenerator(maxKeyDepth);

    const int begin[3] = {0, 0, 0}, end[3] = {1, 1, 1};
    // A tree without children reports -1; the walks never go below the unit cube's cell.
    const int fullDepth = std::max(0, tree.getFullDepth(Signatures(), 0, begin, end));
    const int maxDepth = D;
    const unsigned int sliceStart = 0, sliceEnd = 1u << D;

    _BadRootCount.exchange(0);
    Stats stats;

    tree._setFEMValidityFlags(Signatures());
    for (unsigned int signature : Signatures::Values)
        if (FEMSignatureDegree(signature) == 0 && (nonLinearFit || outputGradients))
            VELMORA_THROW("Constant B-Splines do not support gradient estimation");

    // The corner passes read one coefficient per node of depths 0 .. D.
    const size_t needed = static_cast<size_t>(tree._sNodesEnd(D));
    if (coefficients.size() < needed) VELMORA_THROW("Too few coefficients: ", coefficients.size(), " < ", needed);

    std::unique_ptr<DataPointEvaluator> dataEvaluator;
    if constexpr (HasData)
        if (data) dataEvaluator.reset(new DataPointEvaluator(D));

    // Per node of depths 0 .. D - 1: its coefficient plus the prolongation of every coarser depth, so that the
    // corners of a depth need only their own depth's coefficients and the coarse values of the depth above.
    const DenseNodeData<Real, Signatures> coarseCoefficients =
        FEMTreeEvaluation::coarseCoefficients(tree, coefficients);

    // One evaluator serves every depth: its tables cover depths 0 .. D and never change after set.
    Evaluator evaluator;
    evaluator.set(D);
    std::vector<SlabValues> slabValues(static_cast<size_t>(D) + 1);

    FEMTreeLevelSet::_Extraction<_LevelSetExtractor, Real, Data, Signatures> extraction{
        tree,        maxDepth,     fullDepth,           sliceStart,
        sliceEnd,    keyGenerator, coefficients.data(), coarseCoefficients.data(),
        evaluator,   slabValues,   dataEvaluator.get(), density,
        data,        isoValue,     vertexStream,        polygonStream,
        zeroData,    nonLinearFit, outputGradients,     forceManifold,
        polygonMesh, stats};
    extraction.run();

    dataEvaluator.reset();
    if (const unsigned long long badRoots = _BadRootCount.load()) VELMORA_WARN("bad average roots: ", badRoots);
    return stats;
}
} // namespace Velmora
