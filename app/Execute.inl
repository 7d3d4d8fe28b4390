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
#include "reconstructor/PoissonSolver.h"
#include "reconstructor/TransformedStreams.h"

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
// input factory of whole sample records, and the factories handed on to the mesh output.
template <typename AuxFactory> struct DataKind
{
    static constexpr bool HasData = true;
    using Data = typename AuxFactory::VertexType;
    template <typename Signatures> using Implicit = Reconstructor::Implicit<float, 3, Signatures, Data>;
    template <typename Signatures> using Solver = Reconstructor::Poisson::Solver<float, 3, Signatures, Data>;
    using InputFactory =
        VertexFactory::Factory<float, VertexFactory::PositionFactory<float, 3>,
                               VertexFactory::Factory<float, VertexFactory::NormalFactory<float, 3>, AuxFactory>>;
    static InputFactory MakeInputFactory(const AuxFactory &auxFactory)
    {
        using namespace VertexFactory;
        return InputFactory(PositionFactory<float, 3>(DiskType::Float, true),
                            Factory<float, NormalFactory<float, 3>, AuxFactory>(
                                NormalFactory<float, 3>(DiskType::Float, true), auxFactory));
    }
};
template <> struct DataKind<VertexFactory::EmptyFactory<float>>
{
    static constexpr bool HasData = false;
    template <typename Signatures> using Implicit = Reconstructor::Implicit<float, 3, Signatures>;
    template <typename Signatures> using Solver = Reconstructor::Poisson::Solver<float, 3, Signatures>;
    using InputFactory =
        VertexFactory::Factory<float, VertexFactory::PositionFactory<float, 3>, VertexFactory::NormalFactory<float, 3>>;
    static InputFactory MakeInputFactory(const VertexFactory::EmptyFactory<float> &)
    {
        using namespace VertexFactory;
        return InputFactory(PositionFactory<float, 3>(DiskType::Float, true),
                            NormalFactory<float, 3>(DiskType::Float, true));
    }
};

// The view of a stream of whole sample records as the solve reads it: position and normal.
template <typename Record> struct InputOrientedSampleStream : public InputDataStream<Point<float, 3>, Point<float, 3>>
{
    InputOrientedSampleStream(InputDataStream<Record> &stream, const Record &zero) : _stream(stream), _record(zero) {}
    void reset() override { _stream.reset(); }
    bool read(unsigned int thread, Point<float, 3> &position, Point<float, 3> &normal) override
    {
        if (!_stream.read(thread, _record)) return false;
        position = _record.template get<0>(), normal = _record.template get<1>();
        return true;
    }
    bool read(Point<float, 3> &position, Point<float, 3> &normal) override
    {
        if (!_stream.read(_record)) return false;
        position = _record.template get<0>(), normal = _record.template get<1>();
        return true;
    }

  private:
    InputDataStream<Record> &_stream;
    Record _record;
};

// The same with the sample's extra data. One reading thread at a time: the view has one scratch record.
template <typename Record, typename Data>
struct InputOrientedSampleWithDataStream : public InputDataStream<Point<float, 3>, Point<float, 3>, Data>
{
    InputOrientedSampleWithDataStream(InputDataStream<Record> &stream, const Record &zero)
        : _stream(stream), _record(zero)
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
    void _copy(Point<float, 3> &position, Point<float, 3> &normal, Data &data) const
    {
        position = _record.template get<0>();
        normal = _record.template get<1>().template get<0>();
        data = _record.template get<1>().template get<1>();
    }
};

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

    std::unique_ptr<Reconstructor::Poisson::EnvelopeMesh<float, 3>> envelope;
    if (options.envelope.set)
    {
        envelope.reset(new Reconstructor::Poisson::EnvelopeMesh<float, 3>(
            ReadEnvelope(options.envelope.value ? options.envelope.value : "", self)));
        if (options.xForm.set)
            for (Point<float, 3> &p : envelope->vertices) p = xForm * p;
    }

    // --- Solve ---
    const Record zeroRecord = (*inputFactory)();
    using Solver = typename Kind::template Solver<Signatures>;
    std::unique_ptr<typename Kind::template Implicit<Signatures>> implicit;
    auto solve = [&](auto &view, auto... zero)
    {
        if (options.xForm.set)
        {
            Reconstructor::TransformedInputOrientedSampleStream<float, 3, decltype(zero)...> transformed(xForm, view);
            implicit.reset(Solver::Solve(transformed, params, zero..., envelope.get(), nullptr));
        }
        else
            implicit.reset(Solver::Solve(view, params, zero..., envelope.get(), nullptr));
        // Every output refers to the input file's coordinates.
        if (options.xForm.set) implicit->unitCubeToModel = xForm.inverse() * implicit->unitCubeToModel;
    };
    if constexpr (Kind::HasData)
    {
        _Execute::InputOrientedSampleWithDataStream<Record, typename AuxFactory::VertexType> view(*sampleStream,
                                                                                                  zeroRecord);
        solve(view, auxFactory());
    }
    else
    {
        _Execute::InputOrientedSampleStream<Record> view(*sampleStream, zeroRecord);
        solve(view);
    }
    sampleStream.reset();
    inputFactory.reset();
    envelope.reset();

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
                        WriteTreeFile(options.tree.value ? options.tree.value : "", implicit.tree,
                                      implicit.unitCubeToModel, implicit.solution, self);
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
                        WriteGridFile(options.grid.value ? options.grid.value : "", implicit.unitCubeToModel, res,
                                      options.primalGrid.set, values.get());
                    });
        };
        // The mesh is extracted first: an empty surface then leaves no output at all. The files are still
        // written in the order tree, grid, mesh.
        if (options.out.set)
            failures.attempt(
                [&]
                {
                    WriteMesh(options.gradients.set, options.density.set, options.inCore.set, implicit, extraction,
                              meshName, options.ascii.set, std::function<void()>(treeAndGrid), meshFactory...);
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
