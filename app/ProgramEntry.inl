namespace Velmora
{
template <typename Execute> void DispatchSampleKind(const SampleKindChoice &choice, Execute &&execute)
{
    switch (choice.kind)
    {
    case SampleKind::None:
        execute(VertexFactory::EmptyFactory<float>());
        return;
    case SampleKind::Color:
        execute(VertexFactory::RGBColorFactory<float>(VertexFactory::DiskType::UChar, false));
        return;
    case SampleKind::Values:
        if (!choice.values) VELMORA_THROW("Sample kind with values but no values factory");
        execute(*choice.values);
        return;
    }
}

namespace _ProgramEntry
{
template <unsigned int Degree, typename Execute> void DispatchBType(int bType, Execute &execute)
{
    switch (bType)
    {
    case 1:
        execute(std::integral_constant<unsigned int, FEMDegreeAndBType(Degree, BOUNDARY_FREE)>());
        return;
    case 2:
        execute(std::integral_constant<unsigned int, FEMDegreeAndBType(Degree, BOUNDARY_DIRICHLET)>());
        return;
    default:
        execute(std::integral_constant<unsigned int, FEMDegreeAndBType(Degree, BOUNDARY_NEUMANN)>());
        return;
    }
}
} // namespace _ProgramEntry

template <typename Execute> void DispatchFEMSignature(int bType, int degree, Execute &&execute, const char *caller)
{
    if (bType < 1 || bType > 3) VELMORA_THROW_FOR(caller, "Not a valid boundary type: ", bType);
    switch (degree)
    {
    case 1:
        _ProgramEntry::DispatchBType<1>(bType, execute);
        return;
    case 2:
        _ProgramEntry::DispatchBType<2>(bType, execute);
        return;
    default:
        VELMORA_THROW_FOR(caller, "Only B-Splines of degree 1 - 2 are supported");
    }
}
} // namespace Velmora
