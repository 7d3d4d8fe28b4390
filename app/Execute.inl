// Body of the reconstruction driver; included by the files that compile its instances (Execute.Sig<S>.cpp).

#include "app/EnvelopeFile.h"
#include "app/Execute.h"
#include "app/MeshOutput.h"
#include "app/Outputs.h"
#include "app/Platform.h"
#include "app/ProgramEntry.h"
#include "app/TransformFile.h"
#include "app/TreeAndGridFiles.h"
#include "core/Exceptions.h"
#include "core/MemoryUsage.h"
#include "core/Profiler.h"
#include "evaluation/RegularGridEvaluation.h"
#include "io/DataStream.imp.h"
#include "io/SampleStreams.h"
#include "reconstructor/ImplicitExtraction.h"
#include "reconstructor/ModelFrame.h"
#include "reconstructor/PoissonSolver.h"
#include "reconstructor/TransformedStreams.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <strings.h>
#include <type_traits>

namespace Velmora
{
namespace Program
{
namespace _Execute
{
// What a run's data factory makes of the driver's types: the per-sample extra data (none for EmptyFactory), the
// input factory of whole sample records, and the factories handed on to the mesh output. Positions are read in
// double, whatever the file stores, and rounded to float by the stream views.
template <typename AuxFactory> struct DataKind
{
    static constexpr bool HasData = true;
    using Data = typename AuxFactory::VertexType;
    template <typename Signatures> using Implicit = Reconstructor::Implicit<float, 3, Signatures, Data>;
    template <typename Signatures> using Solver = Reconstructor::Poisson::Solver<float, 3, Signatures, Data>;
    using InputFactory =
        VertexFactory::Factory<float, VertexFactory::PositionFactory<double, 3>,
                               VertexFactory::Factory<float, VertexFactory::NormalFactory<float, 3>, AuxFactory>>;
    static InputFactory MakeInputFactory(const AuxFactory &auxFactory)
    {
        using namespace VertexFactory;
        return InputFactory(PositionFactory<double, 3>(DiskType::Float, true),
                            Factory<float, NormalFactory<float, 3>, AuxFactory>(
                                NormalFactory<float, 3>(DiskType::Float, true), auxFactory));
    }
};
template <> struct DataKind<VertexFactory::EmptyFactory<float>>
{
    static constexpr bool HasData = false;
    template <typename Signatures> using Implicit = Reconstructor::Implicit<float, 3, Signatures>;
    template <typename Signatures> using Solver = Reconstructor::Poisson::Solver<float, 3, Signatures>;
    using InputFactory = VertexFactory::Factory<float, VertexFactory::PositionFactory<double, 3>,
                                                VertexFactory::NormalFactory<float, 3>>;
    static InputFactory MakeInputFactory(const VertexFactory::EmptyFactory<float> &)
    {
        using namespace VertexFactory;
        return InputFactory(PositionFactory<double, 3>(DiskType::Float, true),
                            NormalFactory<float, 3>(DiskType::Float, true));
    }
};

// How a view turns a record's double position into the float position that the solve reads: rounded as it
// is, or mapped in double (the user's transform, then the model frame) and rounded once. Normals pass through,
// or through the user's transform's normal matrix in float.
struct SamplePlacement
{
    bool mapped = false;
    XForm<double, 4> toFrame = XForm<double, 4>::Identity();
    bool mapNormals = false;
    XForm<float, 3> normals = XForm<float, 3>::Identity();

    Point<float, 3> position(const Point<double, 3> &p) const
    {
        return mapped ? Point<float, 3>(toFrame * p) : Point<float, 3>(p);
    }
    Point<float, 3> normal(const Point<float, 3> &n) const { return mapNormals ? normals * n : n; }
};

// The view of a stream of whole sample records as the solve reads it: position and normal.
template <typename Record> struct InputOrientedSampleStream : public InputDataStream<Point<float, 3>, Point<float, 3>>
{
    InputOrientedSampleStream(InputDataStream<Record> &stream, const Record &zero, const SamplePlacement &placement)
        : _stream(stream), _record(zero), _placement(placement)
    {
    }
    void reset() override { _stream.reset(); }
    bool read(unsigned int thread, Point<float, 3> &position, Point<float, 3> &normal) override
    {
        if (!_stream.read(thread, _record)) return false;
        _copy(position, normal);
        return true;
    }
    bool read(Point<float, 3> &position, Point<float, 3> &normal) override
    {
        if (!_stream.read(_record)) return false;
        _copy(position, normal);
        return true;
    }

  private:
    InputDataStream<Record> &_stream;
    Record _record;
    const SamplePlacement &_placement;
    void _copy(Point<float, 3> &position, Point<float, 3> &normal) const
    {
        position = _placement.position(_record.template get<0>());
        normal = _placement.normal(_record.template get<1>());
    }
};

// The same with the sample's extra data. One reading thread at a time: the view has one scratch record.
template <typename Record, typename Data>
struct InputOrientedSampleWithDataStream : public InputDataStream<Point<float, 3>, Point<float, 3>, Data>
{
    InputOrientedSampleWithDataStream(InputDataStream<Record> &stream, const Record &zero,
                                      const SamplePlacement &placement)
        : _stream(stream), _record(zero), _placement(placement)
    {
    }
    void reset() override { _stream.reset(); }
    bool read(unsigned int thread, Point<float, 3> &position, Point<float, 3> &normal, Data &data) override
    {
        if (!_stream.read(thread, _record)) return false;
        _copy(position, normal, data);
        return true;
    }
    bool read(Point<float, 3> &position, Point<float, 3> &normal, Data &data) override
    {
        if (!_stream.read(_record)) return false;
        _copy(position, normal, data);
        return true;
    }

  private:
    InputDataStream<Record> &_stream;
    Record _record;
    const SamplePlacement &_placement;
    void _copy(Point<float, 3> &position, Point<float, 3> &normal, Data &data) const
    {
        position = _placement.position(_record.template get<0>());
        normal = _placement.normal(_record.template get<1>().template get<0>());
        data = _record.template get<1>().template get<1>();
    }
};

// How the input file stores positions: as float (binary samples, and binary PLY files whose x, y and z are
// all floats), as double (other binary PLY files), or as text (ASCII PLY files too), which is read in double.
enum class StoredPositions
{
    Float,
    Double,
    Text
};
inline StoredPositions StoredPositionType(const std::string &fileName)
{
    const StoredPositions single = StoredPositions::Float, wide = StoredPositions::Double;
    const std::string extension = GetFileExtension(fileName);
    if (!strcasecmp(extension.c_str(), "bnpts")) return single;
    if (strcasecmp(extension.c_str(), "ply")) return StoredPositions::Text;
    // Every vertex property comes back unmatched from a factory that reads none.
    const VertexFactory::EmptyFactory<float> none;
    bool noFlag = false;
    std::vector<PlyPropertyDesc> properties;
    uint64_t count = 0;
    if (PLY::ReadVertexHeader(fileName, none, &noFlag, properties, count) == 1) return StoredPositions::Text;
    for (const PlyPropertyDesc &property : properties)
        if (property.name == "x" || property.name == "y" || property.name == "z")
            if (property.isList ||
                (property.externalType != PlyTypeCode::Float && property.externalType != PlyTypeCode::Float32))
                return wide;
    return single;
}

// Says whether the positions read resolve the finest cells asked for, judged by the values themselves: the
// float spacing where every coordinate is a float value (whatever the file's type), the double's otherwise,
// or the step of a lattice the values lie on when that is wider (text with few digits).
inline void CheckStoredPrecision(const Reconstructor::PositionBox &stored, const Reconstructor::PositionSpacing &values,
                                 StoredPositions type, double cubeSide, unsigned int depth, double width,
                                 const char *caller)
{
    const bool floatValues = values.floatValues();
    const double typeSpacing = Reconstructor::ValueSpacing(stored.largestCoordinate(), floatValues ? 24 : 53);
    const double step = values.latticeStep(stored);
    const bool fewDigits = step > typeSpacing || (floatValues && type == StoredPositions::Text);
    const char *how = "are stored as double", *remedy = "move the positions nearer the origin";
    if (fewDigits)
        how = "are written with too few digits", remedy = "write the positions with more digits";
    else if (floatValues && type == StoredPositions::Float)
        how = "are stored as float", remedy = "store the positions as double";
    else if (floatValues)
        how = "hold no more than float precision", remedy = "store the positions with more precision than float";
    Reconstructor::CheckPositionPrecision(stored, std::max(typeSpacing, step), how, remedy, cubeSide, depth, width,
                                          caller);
}

// The tree and grid files store their transform in single precision: for samples that the solve took in a
// frame of their own, say how coarsely it places the reconstruction in the model.
inline void WarnOfRoundedFileTransform(const XForm<float, 4> &transform, const char *caller)
{
    double reach = 0;
    bool finite = true;
    for (unsigned int i = 0; i < 16; i++)
    {
        finite = finite && std::isfinite(transform.coords[i]);
        reach = std::max(reach, std::fabs(static_cast<double>(transform.coords[i])));
    }
    if (!finite)
        VELMORA_WARN_FOR(caller, "The tree and grid files store their transform in single precision, which cannot "
                                 "hold this model's size: the stored transform has entries that are not finite");
    else
        VELMORA_WARN_FOR(caller,
                         "The tree and grid files store their transform in single precision: it places the "
                         "reconstruction in the model only to within about ",
                         Reconstructor::ValueSpacing(reach, 24), " (the mesh is written in double)");
}

// The double form of a float transform.
inline XForm<double, 4> Widened(const XForm<float, 4> &m)
{
    XForm<double, 4> w;
    for (unsigned int i = 0; i < 16; i++) w.coords[i] = static_cast<double>(m.coords[i]);
    return w;
}

// The float form of a double transform, rounded once.
inline XForm<float, 4> Rounded(const XForm<double, 4> &m)
{
    XForm<float, 4> r;
    for (unsigned int i = 0; i < 16; i++) r.coords[i] = static_cast<float>(m.coords[i]);
    return r;
}

// The sample stream that the input file's extension names: "bnpts" binary, "ply" PLY, anything else text.
template <typename InputFactory>
std::unique_ptr<InputDataStream<typename InputFactory::VertexType>> OpenSampleStream(const std::string &fileName,
                                                                                     const InputFactory &factory)
{
    const std::string extension = GetFileExtension(fileName);
    if (!strcasecmp(extension.c_str(), "bnpts"))
        return std::make_unique<BinaryInputDataStream<InputFactory>>(fileName.c_str(), factory);
    if (!strcasecmp(extension.c_str(), "ply"))
        return std::make_unique<PLYInputDataStream<InputFactory>>(fileName.c_str(), factory);
    return std::make_unique<ASCIIInputDataStream<InputFactory>>(fileName.c_str(), factory);
}
} // namespace _Execute

template <unsigned int Sig, typename AuxFactory> void Execute(const AuxFactory &auxFactory)
{
    using Kind = _Execute::DataKind<AuxFactory>;
    using InputFactory = typename Kind::InputFactory;
    using Record = typename InputFactory::VertexType;
    using Signatures = ParameterPack::Pack<Sig, Sig, Sig>;
    const ProgramOptions &options = CommandLine;
    // The driver's checks report in its name, also from the lambdas below.
    const char *const self = VELMORA_CALLER;

    if (options.verbose.set) std::cout << BannerText(options) << std::flush;
    Profiler profiler;
    const Reconstructor::Poisson::SolutionParameters<float> params = MakeSolutionParameters(options);
    const Reconstructor::LevelSetExtractionParameters extraction = MakeExtractionParameters(options);
    const double startTime = ProcessClock::Now().wallSeconds;

    // Outputs that cannot be written, or that would destroy a file, are refused before any work.
    CheckOutputs(options, self);
    // So is a folder in which the mesh's buffers cannot be made.
    if (options.out.set && !options.inCore.set) Reconstructor::FileBackedReadWriteStream::FileDescription();
    const std::string meshName = options.out.set ? MeshFileName(options.out.value ? options.out.value : "") : "";

    // --- Input side: samples, transform, envelope ---
    std::unique_ptr<InputFactory> inputFactory(new InputFactory(Kind::MakeInputFactory(auxFactory)));
    XForm<float, 4> xForm = XForm<float, 4>::Identity();
    if (options.xForm.set)
    {
        const std::string xFormName = options.xForm.value ? options.xForm.value : "";
        xForm = ReadXForm(xFormName, self);
        CheckXForm(xForm, xFormName);
    }
    profiler.reset();

    const std::string inputName = options.in.value ? options.in.value : "";
    std::unique_ptr<InputDataStream<Record>> sampleStream = _Execute::OpenSampleStream(inputName, *inputFactory);
    std::unique_ptr<std::vector<Record>> inCoreSamples;
    if (options.inCore.set)
    {
        inCoreSamples.reset(new std::vector<Record>());
        Record record = (*inputFactory)();
        while (sampleStream->read(record)) inCoreSamples->push_back(record);
        sampleStream.reset(new VectorBackedInputDataStream<Record>(*inCoreSamples));
    }

    // --- Where the samples lie ---
    // One pass in double over the positions (after the user's transform) chooses the frame in which the solve
    // gets them; float input whose own precision cannot resolve the depth asked for is reported.
    Reconstructor::Poisson::SolutionParameters<float> solveParams = params;
    const XForm<double, 4> xFormWide = _Execute::Widened(xForm);
    _Execute::SamplePlacement placement;
    Reconstructor::ModelFrame frame;
    // The model length of the unit cube's side, after the user's transform.
    double cubeSide = 1;
    if (params.scale > 0)
    {
        Reconstructor::PositionBox box, stored;
        Reconstructor::PositionSpacing values;
        Record record = (*inputFactory)();
        while (sampleStream->read(record))
        {
            const Point<double, 3> &p = record.template get<0>();
            stored.add(p);
            values.add(p);
            box.add(options.xForm.set ? xFormWide * p : p);
        }
        const unsigned int depth = std::min(params.depth, static_cast<unsigned int>(params.MaxDepth));
        // The width is in the units after the user's transform; where the file stores the positions it is
        // brought by the transform's linear scale.
        const double xFormScale = options.xForm.set ? std::cbrt(std::fabs(xFormWide.determinant())) : 1.;
        const double storedWidth =
            xFormScale > 0 && std::isfinite(xFormScale) ? params.width / xFormScale : params.width;
        const double storedSide = stored.longestSide() * params.scale;
        cubeSide = box.longestSide() * params.scale;
        frame = Reconstructor::ModelFrame::For(
            box, Reconstructor::FinestCell(box.longestSide() * params.scale, depth, params.width));
        // Positions that float cannot hold where the file has them go through the user's transform in double,
        // even when it takes them near the origin.
        const bool storedFar =
            options.xForm.set &&
            !Reconstructor::ModelFrame::For(stored, Reconstructor::FinestCell(storedSide, depth, storedWidth))
                 .isIdentity();
        if (params.width > 0 || params.depth != params.UnsetDepth)
            _Execute::CheckStoredPrecision(stored, values, _Execute::StoredPositionType(inputName), storedSide, depth,
                                           storedWidth, self);
        if (!frame.isIdentity() || storedFar)
        {
            placement.mapped = true;
            placement.toFrame = options.xForm.set ? frame.modelToFrame() * xFormWide : frame.modelToFrame();
            placement.mapNormals = options.xForm.set;
            if (options.xForm.set) placement.normals = Reconstructor::NormalTransform<float, 3>(xForm);
            // The finest cell width is measured in the frame, whose unit is the model's times the factor.
            solveParams.width = static_cast<float>(params.width * frame.factor);
        }
    }

    // The complete part of the tree is allocated whatever the samples: refused here when it cannot fit.
    {
        unsigned int depth = params.depth;
        if (params.width > 0)
        {
            const double levels = std::ceil(std::log2(cubeSide / params.width));
            depth = levels > 0 ? static_cast<unsigned int>(std::min(levels, 1000.)) : 0;
        }
        depth = std::min(depth, static_cast<unsigned int>(params.MaxDepth));
        const unsigned int fullDepth = std::min({params.fullDepth, params.solveDepth, depth});
        const MemoryBound bound =
            AvailableMemory(options.maxMemory.value > 0 ? static_cast<uint64_t>(options.maxMemory.value) : 0);
        CheckFullTreeFits(options.fullDepth.value, fullDepth, options.degree.value, bound.bytes, bound.source,
                          bound.machineBytes, self);
    }

    std::unique_ptr<Reconstructor::Poisson::EnvelopeMesh<float, 3>> envelope;
    if (options.envelope.set)
    {
        // Read in double and rounded to float once, as the samples are: after the mapping into the frame.
        Reconstructor::Poisson::EnvelopeMesh<double, 3> read =
            ReadEnvelope(options.envelope.value ? options.envelope.value : "", self);
        envelope.reset(new Reconstructor::Poisson::EnvelopeMesh<float, 3>());
        envelope->triangles.swap(read.triangles);
        envelope->vertices.reserve(read.vertices.size());
        for (const Point<double, 3> &p : read.vertices)
        {
            const Point<float, 3> q = placement.position(p);
            envelope->vertices.push_back(!placement.mapped && options.xForm.set ? xForm * q : q);
        }
    }

    // --- Solve ---
    const Record zeroRecord = (*inputFactory)();
    using Solver = typename Kind::template Solver<Signatures>;
    std::unique_ptr<typename Kind::template Implicit<Signatures>> implicit;
    auto solve = [&](auto &view, auto... zero)
    {
        // Mapped samples come through the user's transform already.
        if (options.xForm.set && !placement.mapped)
        {
            Reconstructor::TransformedInputOrientedSampleStream<float, 3, decltype(zero)...> transformed(xForm, view);
            implicit.reset(Solver::Solve(transformed, solveParams, zero..., envelope.get(), nullptr));
        }
        else
            implicit.reset(Solver::Solve(view, solveParams, zero..., envelope.get(), nullptr));
        // Every output refers to the input file's coordinates. The mesh of mapped samples leaves the extraction
        // in the frame and is mapped back in double; only the tree and grid files take the rounded transform.
        if (options.xForm.set && !placement.mapped)
            implicit->unitCubeToModel = xForm.inverse() * implicit->unitCubeToModel;
    };
    if constexpr (Kind::HasData)
    {
        _Execute::InputOrientedSampleWithDataStream<Record, typename AuxFactory::VertexType> view(
            *sampleStream, zeroRecord, placement);
        solve(view, auxFactory());
    }
    else
    {
        _Execute::InputOrientedSampleStream<Record> view(*sampleStream, zeroRecord, placement);
        solve(view);
    }
    sampleStream.reset();
    inputFactory.reset();
    envelope.reset();

    MeshPositions meshPositions;
    XForm<float, 4> fileTransform = implicit->unitCubeToModel;
    if (placement.mapped)
    {
        const XForm<double, 4> frameToModel =
            options.xForm.set ? xFormWide.inverse() * frame.frameToModel() : frame.frameToModel();
        // Grid coordinates are the tree's own and stay as the extraction gives them.
        meshPositions.inDouble = !extraction.gridCoordinates;
        meshPositions.toModel = frameToModel;
        // The frame differs from the model by a uniform scale, which leaves gradient directions as they are; the
        // user's transform does not.
        if (options.xForm.set)
            meshPositions.gradientToModel = Reconstructor::NormalTransform<float, 3>(xForm.inverse());
        fileTransform = _Execute::Rounded(frameToModel * _Execute::Widened(implicit->unitCubeToModel));
        if (options.tree.set || options.grid.set) _Execute::WarnOfRoundedFileTransform(fileTransform, self);
    }

    // An output that fails does not stop the others; the run still fails with it.
    OutputFailures failures;
    auto outputs = [&](const auto &implicit, const auto &...meshFactory)
    {
        auto treeAndGrid = [&]
        {
            if (options.tree.set)
                failures.attempt(
                    [&]
                    {
                        WriteTreeFile(options.tree.value ? options.tree.value : "", implicit.tree, fileTransform,
                                      implicit.solution, self);
                    });
            if (options.grid.set)
                failures.attempt(
                    [&]
                    {
                        profiler.reset();
                        int res = 0;
                        std::unique_ptr<float[]> values(FEMTreeEvaluation::regularGridEvaluate(
                            implicit.tree, implicit.solution, res, options.primalGrid.set));
                        if (options.verbose.set) std::cout << "Got grid: " << profiler.toString() << std::endl;
                        WriteGridFile(options.grid.value ? options.grid.value : "", fileTransform, res,
                                      options.primalGrid.set, values.get());
                    });
        };
        // The mesh is extracted first: an empty surface then leaves no output at all. The files are still
        // written in the order tree, grid, mesh.
        if (options.out.set)
            failures.attempt(
                [&]
                {
                    WriteMesh(meshPositions, options.gradients.set, options.density.set, options.inCore.set, implicit,
                              extraction, meshName, options.ascii.set, std::function<void()>(treeAndGrid),
                              meshFactory...);
                });
        else
            treeAndGrid();
    };
    if constexpr (Kind::HasData)
        outputs(*implicit, auxFactory);
    else
        outputs(*implicit);
    failures.rethrow();

    if (options.verbose.set)
        std::cout << "#          Total Solve: " << ProcessClock::Now().wallSeconds - startTime << " (s), "
                  << (MemoryUsage::PeakResidentBytes() >> 20) << " (MB)" << std::endl;
}
} // namespace Program
} // namespace Velmora
