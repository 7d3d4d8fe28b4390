// Bodies of the vertex factories; included at the end of VertexFactory.h.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Velmora
{
namespace VertexFactory
{
namespace _FactoryImpl
{
// The description of one scalar property: the disk type in the file, Real in memory.
template <typename Real> PlyPropertyDesc Description(const std::string &name, DiskType diskType, size_t offset)
{
    PlyPropertyDesc desc;
    desc.name = name;
    desc.externalType = ToPlyType(diskType);
    desc.internalType = PLY::Type<Real>();
    desc.offset = static_cast<int>(offset);
    return desc;
}

// count decimal numbers (io/TextNumbers.h); false at the first word that is none, which is consumed.
template <typename Real> bool ReadASCII(FILE *fp, Real *values, size_t count)
{
    TextWordReader words(fp);
    std::string word;
    for (size_t i = 0; i < count; i++)
    {
        uint64_t line = 0;
        double value = 0;
        if (!words.next(word, line) || ParseDecimalNumber(word, value) != TextNumberProblem::None) return false;
        values[i] = static_cast<Real>(value);
    }
    return true;
}

// count values as one block of raw 4-byte floats.
template <typename Real> bool ReadFloatBlock(FILE *fp, Real *values, size_t count)
{
    if constexpr (std::is_same<Real, float>::value)
        return std::fread(values, sizeof(float), count, fp) == count;
    else
    {
        for (size_t i = 0; i < count; i++)
        {
            float value;
            if (std::fread(&value, sizeof(float), 1, fp) != 1) return false;
            values[i] = static_cast<Real>(value);
        }
        return true;
    }
}

template <typename Real> void WriteFloatBlock(FILE *fp, const Real *values, size_t count)
{
    if constexpr (std::is_same<Real, float>::value)
        std::fwrite(values, sizeof(float), count, fp);
    else
        for (size_t i = 0; i < count; i++)
        {
            const float value = static_cast<float>(values[i]);
            std::fwrite(&value, sizeof(float), 1, fp);
        }
}

// Values go through the flat buffer as 4-byte floats.
template <typename Real> void ToFloats(const Real *values, size_t count, char *buffer)
{
    for (size_t i = 0; i < count; i++)
    {
        const float value = static_cast<float>(values[i]);
        std::memcpy(buffer + i * sizeof(float), &value, sizeof(float));
    }
}

template <typename Real> void FromFloats(const char *buffer, size_t count, Real *values)
{
    for (size_t i = 0; i < count; i++)
    {
        float value;
        std::memcpy(&value, buffer + i * sizeof(float), sizeof(float));
        values[i] = static_cast<Real>(value);
    }
}
} // namespace _FactoryImpl

// --- Point factories ---

template <typename Real, unsigned int Dim, typename FactoryType>
PlyPropertyDesc _PointFactory<Real, Dim, FactoryType>::plyReadProperty(unsigned int i) const
{
    if (i >= static_cast<const FactoryType *>(this)->plyReadPropertyCount())
        VELMORA_THROW("read property out of bounds");
    return _FactoryImpl::Description<Real>(FactoryType::Name(i), _diskType, sizeof(Real) * FactoryType::Coordinate(i));
}

template <typename Real, unsigned int Dim, typename FactoryType>
PlyPropertyDesc _PointFactory<Real, Dim, FactoryType>::plyWriteProperty(unsigned int i) const
{
    if (i >= static_cast<const FactoryType *>(this)->plyWritePropertyCount())
        VELMORA_THROW("write property out of bounds");
    return _FactoryImpl::Description<Real>(FactoryType::Name(i), _diskType, sizeof(Real) * FactoryType::Coordinate(i));
}

template <typename Real, unsigned int Dim, typename FactoryType>
PlyPropertyDesc _PointFactory<Real, Dim, FactoryType>::plyStaticReadProperty(unsigned int i) const
{
    if (i >= static_cast<const FactoryType *>(this)->plyReadPropertyCount())
        VELMORA_THROW("read property out of bounds");
    return _FactoryImpl::Description<Real>(FactoryType::Name(i), _diskType,
                                           offsetof(VertexType, coords) + sizeof(Real) * FactoryType::Coordinate(i));
}

template <typename Real, unsigned int Dim, typename FactoryType>
PlyPropertyDesc _PointFactory<Real, Dim, FactoryType>::plyStaticWriteProperty(unsigned int i) const
{
    if (i >= static_cast<const FactoryType *>(this)->plyWritePropertyCount())
        VELMORA_THROW("write property out of bounds");
    return _FactoryImpl::Description<Real>(FactoryType::Name(i), _diskType,
                                           offsetof(VertexType, coords) + sizeof(Real) * FactoryType::Coordinate(i));
}

template <typename Real, unsigned int Dim, typename FactoryType>
bool _PointFactory<Real, Dim, FactoryType>::readASCII(FILE *fp, VertexType &p) const
{
    return _FactoryImpl::ReadASCII(fp, p.coords, Dim);
}

template <typename Real, unsigned int Dim, typename FactoryType>
bool _PointFactory<Real, Dim, FactoryType>::readBinary(FILE *fp, VertexType &p) const
{
    if (_binaryAsFloat) return _FactoryImpl::ReadFloatBlock(fp, p.coords, Dim);
    for (unsigned int d = 0; d < Dim; d++)
        if (!VertexIO<Real>::ReadBinary(fp, _diskType, p.coords[d])) return false;
    return true;
}

template <typename Real, unsigned int Dim, typename FactoryType>
void _PointFactory<Real, Dim, FactoryType>::writeASCII(FILE *fp, const VertexType &p) const
{
    for (unsigned int d = 0; d < Dim; d++) VertexIO<Real>::WriteASCII(fp, _diskType, p.coords[d]);
}

template <typename Real, unsigned int Dim, typename FactoryType>
void _PointFactory<Real, Dim, FactoryType>::writeBinary(FILE *fp, const VertexType &p) const
{
    if (_binaryAsFloat)
        _FactoryImpl::WriteFloatBlock(fp, p.coords, Dim);
    else
        for (unsigned int d = 0; d < Dim; d++) VertexIO<Real>::WriteBinary(fp, _diskType, p.coords[d]);
}

template <typename Real, unsigned int Dim, typename FactoryType>
void _PointFactory<Real, Dim, FactoryType>::toBuffer(const VertexType &p, char *buffer) const
{
    if constexpr (std::is_same<Real, float>::value)
        _FactoryImpl::ToFloats(p.coords, Dim, buffer);
    else
        std::memcpy(buffer, p.coords, sizeof(Real) * Dim);
}

template <typename Real, unsigned int Dim, typename FactoryType>
void _PointFactory<Real, Dim, FactoryType>::fromBuffer(const char *buffer, VertexType &p) const
{
    if constexpr (std::is_same<Real, float>::value)
        _FactoryImpl::FromFloats(buffer, Dim, p.coords);
    else
        std::memcpy(p.coords, buffer, sizeof(Real) * Dim);
}

template <typename Real, unsigned int Dim>
bool PositionFactory<Real, Dim>::plyValidReadProperties(const bool *flags) const
{
    for (unsigned int d = 0; d < Dim; d++)
        if (!flags[d]) return false;
    return true;
}

template <typename Real, unsigned int Dim> const char *PositionFactory<Real, Dim>::Name(unsigned int i)
{
    static const char *const names[] = {"x", "y", "z"};
    return names[i];
}

template <typename Real, unsigned int Dim>
bool NormalFactory<Real, Dim>::plyValidReadProperties(const bool *flags) const
{
    for (unsigned int d = 0; d < Dim; d++)
        if (!flags[d]) return false;
    return true;
}

template <typename Real, unsigned int Dim> const char *NormalFactory<Real, Dim>::Name(unsigned int i)
{
    static const char *const names[] = {"nx", "ny", "nz"};
    return names[i];
}

template <typename Real> bool RGBColorFactory<Real>::plyValidReadProperties(const bool *flags) const
{
    for (unsigned int c = 0; c < 3; c++)
        if (!flags[c] && !flags[c + 3]) return false;
    return true;
}

template <typename Real> const char *RGBColorFactory<Real>::Name(unsigned int i)
{
    static const char *const names[] = {"red", "green", "blue", "r", "g", "b"};
    return names[i];
}

// --- Value factory ---

template <typename Real> PlyPropertyDesc ValueFactory<Real>::plyReadProperty(unsigned int i) const
{
    if (i >= 1) VELMORA_THROW("read property out of bounds");
    return _FactoryImpl::Description<Real>("value", _diskType, 0);
}

template <typename Real> PlyPropertyDesc ValueFactory<Real>::plyWriteProperty(unsigned int i) const
{
    if (i >= 1) VELMORA_THROW("write property out of bounds");
    return _FactoryImpl::Description<Real>("value", _diskType, 0);
}

template <typename Real> PlyPropertyDesc ValueFactory<Real>::plyStaticReadProperty(unsigned int i) const
{
    if (i >= 1) VELMORA_THROW("read property out of bounds");
    return _FactoryImpl::Description<Real>("value", _diskType, 0);
}

template <typename Real> PlyPropertyDesc ValueFactory<Real>::plyStaticWriteProperty(unsigned int i) const
{
    if (i >= 1) VELMORA_THROW("write property out of bounds");
    return _FactoryImpl::Description<Real>("value", _diskType, 0);
}

template <typename Real> bool ValueFactory<Real>::readASCII(FILE *fp, Real &v) const
{
    return _FactoryImpl::ReadASCII(fp, &v, 1);
}

template <typename Real> bool ValueFactory<Real>::readBinary(FILE *fp, Real &v) const
{
    if (_binaryAsFloat) return _FactoryImpl::ReadFloatBlock(fp, &v, 1);
    return VertexIO<Real>::ReadBinary(fp, _diskType, v);
}

template <typename Real> void ValueFactory<Real>::writeASCII(FILE *fp, const Real &v) const
{
    VertexIO<Real>::WriteASCII(fp, _diskType, v);
}

template <typename Real> void ValueFactory<Real>::writeBinary(FILE *fp, const Real &v) const
{
    if (_binaryAsFloat)
        _FactoryImpl::WriteFloatBlock(fp, &v, 1);
    else
        VertexIO<Real>::WriteBinary(fp, _diskType, v);
}

template <typename Real> void ValueFactory<Real>::toBuffer(const Real &v, char *buffer) const
{
    _FactoryImpl::ToFloats(&v, 1, buffer);
}

template <typename Real> void ValueFactory<Real>::fromBuffer(const char *buffer, Real &v) const
{
    _FactoryImpl::FromFloats(buffer, 1, &v);
}

// --- Empty factory ---

template <typename Real> PlyPropertyDesc EmptyFactory<Real>::plyReadProperty(unsigned int) const
{
    VELMORA_THROW("read property out of bounds");
}

template <typename Real> PlyPropertyDesc EmptyFactory<Real>::plyWriteProperty(unsigned int) const
{
    VELMORA_THROW("write property out of bounds");
}

template <typename Real> PlyPropertyDesc EmptyFactory<Real>::plyStaticReadProperty(unsigned int) const
{
    VELMORA_THROW("read property out of bounds");
}

template <typename Real> PlyPropertyDesc EmptyFactory<Real>::plyStaticWriteProperty(unsigned int) const
{
    VELMORA_THROW("write property out of bounds");
}

// --- Dynamic factory ---

template <typename Real>
DynamicFactory<Real>::DynamicFactory(const std::vector<PlyPropertyDesc> &plyProperties) : _binaryAsFloat(true)
{
    for (const PlyPropertyDesc &desc : plyProperties)
    {
        if (desc.isList)
        {
            VELMORA_WARN("List property not supported: ", desc.name);
            continue;
        }
        _properties.emplace_back(desc.name, FromPlyType(desc.externalType));
    }
    for (const auto &property : _properties) _binaryAsFloat = _binaryAsFloat && property.second == DiskType::Float;
    _bases->values.assign(_properties.size(), 0.0);
}

template <typename Real> int DynamicFactory<Real>::_slotType(size_t i) const
{
    switch (_properties[i].second)
    {
    case DiskType::Char:
    case DiskType::Int:
    case DiskType::Int8:
    case DiskType::Int16:
    case DiskType::Int32:
        return PlyTypeCode::Int;
    case DiskType::UChar:
    case DiskType::UInt:
    case DiskType::UInt8:
    case DiskType::UInt16:
    case DiskType::UInt32:
        return PlyTypeCode::UInt;
    default:
        return PLY::Type<Real>();
    }
}

template <typename Real> void DynamicFactory<Real>::_checkDimension(const VertexType &p) const
{
    if (p.dim() != _properties.size())
        VELMORA_THROW("Record has ", p.dim(), " values for ", _properties.size(), " properties");
}

template <typename Real> bool DynamicFactory<Real>::plyValidReadProperties(const bool *flags) const
{
    for (size_t i = 0; i < _properties.size(); i++)
        if (!flags[i]) return false;
    return true;
}

template <typename Real> PlyPropertyDesc DynamicFactory<Real>::plyReadProperty(unsigned int i) const
{
    if (i >= _properties.size()) VELMORA_THROW("read property out of bounds");
    PlyPropertyDesc desc =
        _FactoryImpl::Description<Real>(_properties[i].first, _properties[i].second, sizeof(float) * i);
    desc.internalType = _slotType(i);
    return desc;
}

template <typename Real> PlyPropertyDesc DynamicFactory<Real>::plyWriteProperty(unsigned int i) const
{
    if (i >= _properties.size()) VELMORA_THROW("write property out of bounds");
    PlyPropertyDesc desc =
        _FactoryImpl::Description<Real>(_properties[i].first, _properties[i].second, sizeof(float) * i);
    desc.internalType = _slotType(i);
    return desc;
}

template <typename Real> PlyPropertyDesc DynamicFactory<Real>::plyStaticReadProperty(unsigned int) const
{
    VELMORA_THROW("does not support static allocation");
}

template <typename Real> PlyPropertyDesc DynamicFactory<Real>::plyStaticWriteProperty(unsigned int) const
{
    VELMORA_THROW("does not support static allocation");
}

template <typename Real> bool DynamicFactory<Real>::readASCII(FILE *fp, VertexType &p) const
{
    _checkDimension(p);
    return _FactoryImpl::ReadASCII(fp, p.data(), p.dim());
}

template <typename Real> bool DynamicFactory<Real>::readBinary(FILE *fp, VertexType &p) const
{
    _checkDimension(p);
    if (_binaryAsFloat) return _FactoryImpl::ReadFloatBlock(fp, p.data(), p.dim());
    for (unsigned int i = 0; i < p.dim(); i++)
        if (!VertexIO<Real>::ReadBinary(fp, _properties[i].second, p[i])) return false;
    return true;
}

template <typename Real> void DynamicFactory<Real>::writeASCII(FILE *fp, const VertexType &p) const
{
    _checkDimension(p);
    for (unsigned int i = 0; i < p.dim(); i++) VertexIO<Real>::WriteASCII(fp, _properties[i].second, p[i]);
}

template <typename Real> void DynamicFactory<Real>::writeBinary(FILE *fp, const VertexType &p) const
{
    _checkDimension(p);
    if (_binaryAsFloat)
        _FactoryImpl::WriteFloatBlock(fp, p.data(), p.dim());
    else
        for (unsigned int i = 0; i < p.dim(); i++) VertexIO<Real>::WriteBinary(fp, _properties[i].second, p[i]);
}

template <typename Real> void DynamicFactory<Real>::toBuffer(const VertexType &p, char *buffer) const
{
    _checkDimension(p);
    _FactoryImpl::ToFloats(p.data(), p.dim(), buffer);
    for (size_t i = 0; i < _properties.size(); i++)
    {
        const int type = _slotType(i);
        if (type != PlyTypeCode::Int && type != PlyTypeCode::UInt) continue;
        const double value = static_cast<double>(p[static_cast<unsigned int>(i)]);
        double whole = _bases->values[i] + (std::isnan(value) ? 0.0 : std::round(value));
        if (type == PlyTypeCode::Int)
        {
            const int32_t slot = static_cast<int32_t>(std::min(std::max(whole, -2147483648.0), 2147483647.0));
            std::memcpy(buffer + i * sizeof(float), &slot, sizeof(slot));
        }
        else
        {
            const uint32_t slot = static_cast<uint32_t>(std::min(std::max(whole, 0.0), 4294967295.0));
            std::memcpy(buffer + i * sizeof(float), &slot, sizeof(slot));
        }
    }
}

template <typename Real> void DynamicFactory<Real>::fromBuffer(const char *buffer, VertexType &p) const
{
    _checkDimension(p);
    _FactoryImpl::FromFloats(buffer, p.dim(), p.data());
    const bool first = !_bases->taken;
    _bases->taken = true;
    for (size_t i = 0; i < _properties.size(); i++)
    {
        const int type = _slotType(i);
        if (type != PlyTypeCode::Int && type != PlyTypeCode::UInt) continue;
        double value;
        if (type == PlyTypeCode::Int)
        {
            int32_t slot;
            std::memcpy(&slot, buffer + i * sizeof(float), sizeof(slot));
            value = slot;
        }
        else
        {
            uint32_t slot;
            std::memcpy(&slot, buffer + i * sizeof(float), sizeof(slot));
            value = slot;
        }
        // Integers up to 2^24 are exact in a float: only larger ones need a base.
        if (first && std::fabs(value) > 16777216.0) _bases->values[i] = value;
        p[static_cast<unsigned int>(i)] = static_cast<Real>(value - _bases->values[i]);
    }
}

template <typename Real> void DynamicFactory<Real>::fromNumbers(const double *numbers, VertexType &p) const
{
    _checkDimension(p);
    for (size_t i = 0; i < _properties.size(); i++) p.data()[i] = static_cast<Real>(static_cast<float>(numbers[i]));
}

// --- Composite ---

template <typename Real, typename... Factories>
template <typename F, size_t... I>
bool Factory<Real, Factories...>::_each(F &&f, std::index_sequence<I...>) const
{
    return (f(std::get<I>(_factories), std::integral_constant<unsigned int, I>()) && ...);
}

template <typename Real, typename... Factories>
typename Factory<Real, Factories...>::VertexType Factory<Real, Factories...>::operator()() const
{
    return std::apply([](const Factories &...factories) { return VertexType(factories()...); }, _factories);
}

template <typename Real, typename... Factories> unsigned int Factory<Real, Factories...>::plyReadPropertyCount() const
{
    unsigned int count = 0;
    _each([&](const auto &f, auto) { return count += f.plyReadPropertyCount(), true; });
    return count;
}

template <typename Real, typename... Factories> unsigned int Factory<Real, Factories...>::plyWritePropertyCount() const
{
    unsigned int count = 0;
    _each([&](const auto &f, auto) { return count += f.plyWritePropertyCount(), true; });
    return count;
}

template <typename Real, typename... Factories> size_t Factory<Real, Factories...>::bufferSize() const
{
    size_t size = 0;
    _each([&](const auto &f, auto) { return size += f.bufferSize(), true; });
    return size;
}

template <typename Real, typename... Factories>
bool Factory<Real, Factories...>::plyValidReadProperties(const bool *flags) const
{
    return _each(
        [&](const auto &f, auto)
        {
            const bool valid = f.plyValidReadProperties(flags);
            flags += f.plyReadPropertyCount();
            return valid;
        });
}

template <typename Real, typename... Factories>
template <unsigned int I>
PlyPropertyDesc Factory<Real, Factories...>::_plyReadProperty(unsigned int i, size_t offset) const
{
    if constexpr (I == ComponentCount)
        VELMORA_THROW("read property out of bounds");
    else
    {
        const auto &f = std::get<I>(_factories);
        if (i < f.plyReadPropertyCount())
        {
            PlyPropertyDesc desc = f.plyReadProperty(i);
            desc.offset += static_cast<int>(offset);
            return desc;
        }
        return _plyReadProperty<I + 1>(i - f.plyReadPropertyCount(), offset + f.bufferSize());
    }
}

template <typename Real, typename... Factories>
template <unsigned int I>
PlyPropertyDesc Factory<Real, Factories...>::_plyWriteProperty(unsigned int i, size_t offset) const
{
    if constexpr (I == ComponentCount)
        VELMORA_THROW("write property out of bounds");
    else
    {
        const auto &f = std::get<I>(_factories);
        if (i < f.plyWritePropertyCount())
        {
            PlyPropertyDesc desc = f.plyWriteProperty(i);
            desc.offset += static_cast<int>(offset);
            return desc;
        }
        return _plyWriteProperty<I + 1>(i - f.plyWritePropertyCount(), offset + f.bufferSize());
    }
}

template <typename Real, typename... Factories>
template <unsigned int I>
PlyPropertyDesc Factory<Real, Factories...>::_plyStaticReadProperty(unsigned int i) const
{
    if constexpr (I == ComponentCount)
        VELMORA_THROW("read property out of bounds");
    else
    {
        const auto &f = std::get<I>(_factories);
        if (i < f.plyReadPropertyCount())
        {
            PlyPropertyDesc desc = f.plyStaticReadProperty(i);
            desc.offset += static_cast<int>(VertexType::template ComponentOffset<I>());
            return desc;
        }
        return _plyStaticReadProperty<I + 1>(i - f.plyReadPropertyCount());
    }
}

template <typename Real, typename... Factories>
template <unsigned int I>
PlyPropertyDesc Factory<Real, Factories...>::_plyStaticWriteProperty(unsigned int i) const
{
    if constexpr (I == ComponentCount)
        VELMORA_THROW("write property out of bounds");
    else
    {
        const auto &f = std::get<I>(_factories);
        if (i < f.plyWritePropertyCount())
        {
            PlyPropertyDesc desc = f.plyStaticWriteProperty(i);
            desc.offset += static_cast<int>(VertexType::template ComponentOffset<I>());
            return desc;
        }
        return _plyStaticWriteProperty<I + 1>(i - f.plyWritePropertyCount());
    }
}

template <typename Real, typename... Factories>
PlyPropertyDesc Factory<Real, Factories...>::plyStaticReadProperty(unsigned int i) const
{
    if constexpr (!hasStaticLayout)
        return PlyPropertyDesc();
    else
        return _plyStaticReadProperty<0>(i);
}

template <typename Real, typename... Factories>
PlyPropertyDesc Factory<Real, Factories...>::plyStaticWriteProperty(unsigned int i) const
{
    if constexpr (!hasStaticLayout)
        return PlyPropertyDesc();
    else
        return _plyStaticWriteProperty<0>(i);
}

template <typename Real, typename... Factories>
bool Factory<Real, Factories...>::readASCII(FILE *fp, VertexType &v) const
{
    return _each([&](const auto &f, auto I) { return f.readASCII(fp, v.template get<decltype(I)::value>()); });
}

template <typename Real, typename... Factories>
bool Factory<Real, Factories...>::readBinary(FILE *fp, VertexType &v) const
{
    return _each([&](const auto &f, auto I) { return f.readBinary(fp, v.template get<decltype(I)::value>()); });
}

template <typename Real, typename... Factories>
void Factory<Real, Factories...>::writeASCII(FILE *fp, const VertexType &v) const
{
    _each([&](const auto &f, auto I) { return f.writeASCII(fp, v.template get<decltype(I)::value>()), true; });
}

template <typename Real, typename... Factories>
void Factory<Real, Factories...>::writeBinary(FILE *fp, const VertexType &v) const
{
    _each([&](const auto &f, auto I) { return f.writeBinary(fp, v.template get<decltype(I)::value>()), true; });
}

template <typename Real, typename... Factories>
void Factory<Real, Factories...>::toBuffer(const VertexType &v, char *buffer) const
{
    _each(
        [&](const auto &f, auto I)
        {
            f.toBuffer(v.template get<decltype(I)::value>(), buffer);
            buffer += f.bufferSize();
            return true;
        });
}

template <typename Real, typename... Factories>
void Factory<Real, Factories...>::fromBuffer(const char *buffer, VertexType &v) const
{
    _each(
        [&](const auto &f, auto I)
        {
            f.fromBuffer(buffer, v.template get<decltype(I)::value>());
            buffer += f.bufferSize();
            return true;
        });
}

template <typename Real, typename... Factories> size_t Factory<Real, Factories...>::valueCount() const
{
    size_t count = 0;
    _each([&](const auto &f, auto) { return count += f.valueCount(), true; });
    return count;
}

template <typename Real, typename... Factories>
void Factory<Real, Factories...>::fromNumbers(const double *numbers, VertexType &v) const
{
    _each(
        [&](const auto &f, auto I)
        {
            f.fromNumbers(numbers, v.template get<decltype(I)::value>());
            numbers += f.valueCount();
            return true;
        });
}

template <typename Real, typename... Factories> bool Factory<Real, Factories...>::operator==(const Factory &other) const
{
    return _each([&](const auto &f, auto I) { return f == other.template get<decltype(I)::value>(); });
}
} // namespace VertexFactory
} // namespace Velmora
