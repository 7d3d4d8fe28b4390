// Vertex factories: the description of one kind of per-sample or per-vertex record, with its PLY
// properties, its text and binary forms in sample files and its flat buffer (the packed image of a record,
// every value a 4-byte float, components back to back; only the coordinates of a double point take 8 bytes). Readers
// and writers never know which fields a record holds; they ask its factory.
//
// Factories are small immutable values with a virtual interface and no virtual destructor: composites and
// streams hold their own copies, and nothing deletes a factory through the interface.
#pragma once

#include "core/DirectSum.h"
#include "core/Point.h"
#include "io/Ply.h"
#include "io/PlyFile.h"
#include "io/TextNumbers.h"
#include "io/VertexIO.h"

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Velmora
{
namespace VertexFactory
{
// --- Interface ---

// Every factory derives from this with its record type and itself. All operations are const.
template <typename Data, typename FactoryType> struct _Factory
{
    using VertexType = Data;

    // A default record (every coordinate zero).
    virtual Data operator()() const = 0;
    // Numbers of PLY properties the factory reads and writes.
    virtual unsigned int plyReadPropertyCount() const = 0;
    virtual unsigned int plyWritePropertyCount() const = 0;
    // Whether the found-flags (one per read property, in read-property order) are enough to read records.
    virtual bool plyValidReadProperties(const bool *flags) const = 0;
    // Description of read / write property i, its offset in the flat buffer. i must be below the count.
    virtual PlyPropertyDesc plyReadProperty(unsigned int i) const = 0;
    virtual PlyPropertyDesc plyWriteProperty(unsigned int i) const = 0;
    // One record in text form (decimal numbers separated by white space, io/TextNumbers.h) or in binary form;
    // false as soon as a value cannot be read (the values read before stay in the record).
    virtual bool readASCII(FILE *fp, Data &data) const = 0;
    virtual bool readBinary(FILE *fp, Data &data) const = 0;
    // One record in text form (each value preceded by a blank, no line end) or in binary form.
    virtual void writeASCII(FILE *fp, const Data &data) const = 0;
    virtual void writeBinary(FILE *fp, const Data &data) const = 0;
    // Bytes of the flat buffer, and the copies of a record into and out of it.
    virtual size_t bufferSize() const = 0;
    virtual void toBuffer(const Data &data, char *buffer) const = 0;
    virtual void fromBuffer(const char *buffer, Data &data) const = 0;
    // Numbers of a record in text order, and the record from that many numbers, each rounded to its value's
    // type as the flat buffer rounds it (float values through float, double points exactly).
    virtual size_t valueCount() const = 0;
    virtual void fromNumbers(const double *numbers, Data &data) const = 0;
    // Description of read / write property i, its offset in the in-memory record.
    virtual PlyPropertyDesc plyStaticReadProperty(unsigned int i) const = 0;
    virtual PlyPropertyDesc plyStaticWriteProperty(unsigned int i) const = 0;
    // Whether both describe the same properties with the same disk types.
    virtual bool operator==(const FactoryType &other) const = 0;

  protected:
    _Factory() = default;
    _Factory(const _Factory &) = default;
    _Factory &operator=(const _Factory &) = default;
    ~_Factory() = default;
};

// --- Component factories ---

// Shared body of the fixed factories whose record is a point of Dim coordinates.
template <typename Real, unsigned int Dim, typename FactoryType>
struct _PointFactory : public _Factory<Point<Real, Dim>, FactoryType>
{
    using VertexType = Point<Real, Dim>;
    static constexpr bool hasStaticLayout = true;

    _PointFactory(DiskType diskType, bool binaryAsFloat) : _diskType(diskType), _binaryAsFloat(binaryAsFloat) {}

    DiskType diskType() const { return _diskType; }
    bool binaryAsFloat() const { return _binaryAsFloat; }

    VertexType operator()() const override { return VertexType(); }
    PlyPropertyDesc plyReadProperty(unsigned int i) const override;
    PlyPropertyDesc plyWriteProperty(unsigned int i) const override;
    PlyPropertyDesc plyStaticReadProperty(unsigned int i) const override;
    PlyPropertyDesc plyStaticWriteProperty(unsigned int i) const override;
    bool readASCII(FILE *fp, VertexType &p) const override;
    bool readBinary(FILE *fp, VertexType &p) const override;
    void writeASCII(FILE *fp, const VertexType &p) const override;
    void writeBinary(FILE *fp, const VertexType &p) const override;
    // Float points take 4-byte floats in the flat buffer; double points keep their 8-byte values.
    size_t bufferSize() const override { return sizeof(Real) * Dim; }
    void toBuffer(const VertexType &p, char *buffer) const override;
    void fromBuffer(const char *buffer, VertexType &p) const override;
    size_t valueCount() const override { return Dim; }
    void fromNumbers(const double *numbers, VertexType &p) const override
    {
        for (unsigned int d = 0; d < Dim; d++) p.coords[d] = static_cast<Real>(numbers[d]);
    }
    bool operator==(const FactoryType &other) const override { return _diskType == other.diskType(); }

  protected:
    DiskType _diskType;
    bool _binaryAsFloat;
};

// Position: reads and writes "x", "y", "z"; valid when all three are found.
template <typename Real, unsigned int Dim>
struct PositionFactory : public _PointFactory<Real, Dim, PositionFactory<Real, Dim>>
{
    static_assert(Dim >= 1 && Dim <= 3, "positions have one to three coordinates");
    PositionFactory(DiskType diskType, bool binaryAsFloat)
        : _PointFactory<Real, Dim, PositionFactory<Real, Dim>>(diskType, binaryAsFloat)
    {
    }
    unsigned int plyReadPropertyCount() const override { return Dim; }
    unsigned int plyWritePropertyCount() const override { return Dim; }
    bool plyValidReadProperties(const bool *flags) const override;
    static const char *Name(unsigned int i);
    static unsigned int Coordinate(unsigned int i) { return i; }
};

// Normal (or gradient): reads and writes "nx", "ny", "nz"; valid when all three are found.
template <typename Real, unsigned int Dim>
struct NormalFactory : public _PointFactory<Real, Dim, NormalFactory<Real, Dim>>
{
    static_assert(Dim >= 1 && Dim <= 3, "normals have one to three coordinates");
    NormalFactory(DiskType diskType, bool binaryAsFloat)
        : _PointFactory<Real, Dim, NormalFactory<Real, Dim>>(diskType, binaryAsFloat)
    {
    }
    unsigned int plyReadPropertyCount() const override { return Dim; }
    unsigned int plyWritePropertyCount() const override { return Dim; }
    bool plyValidReadProperties(const bool *flags) const override;
    static const char *Name(unsigned int i);
    static unsigned int Coordinate(unsigned int i) { return i; }
};

// Colour: reads "red", "green", "blue" or "r", "g", "b" (the short names land on the same coordinates),
// writes the long names; valid when every channel has one of its names.
template <typename Real> struct RGBColorFactory : public _PointFactory<Real, 3, RGBColorFactory<Real>>
{
    RGBColorFactory(DiskType diskType, bool binaryAsFloat)
        : _PointFactory<Real, 3, RGBColorFactory<Real>>(diskType, binaryAsFloat)
    {
    }
    unsigned int plyReadPropertyCount() const override { return 6; }
    unsigned int plyWritePropertyCount() const override { return 3; }
    bool plyValidReadProperties(const bool *flags) const override;
    static const char *Name(unsigned int i);
    static unsigned int Coordinate(unsigned int i) { return i % 3; }
};

// Scalar value (density): reads and writes "value".
template <typename Real> struct ValueFactory : public _Factory<Real, ValueFactory<Real>>
{
    using VertexType = Real;
    static constexpr bool hasStaticLayout = true;

    ValueFactory(DiskType diskType, bool binaryAsFloat) : _diskType(diskType), _binaryAsFloat(binaryAsFloat) {}

    DiskType diskType() const { return _diskType; }
    bool binaryAsFloat() const { return _binaryAsFloat; }

    Real operator()() const override { return Real(0); }
    unsigned int plyReadPropertyCount() const override { return 1; }
    unsigned int plyWritePropertyCount() const override { return 1; }
    bool plyValidReadProperties(const bool *flags) const override { return flags[0]; }
    PlyPropertyDesc plyReadProperty(unsigned int i) const override;
    PlyPropertyDesc plyWriteProperty(unsigned int i) const override;
    PlyPropertyDesc plyStaticReadProperty(unsigned int i) const override;
    PlyPropertyDesc plyStaticWriteProperty(unsigned int i) const override;
    bool readASCII(FILE *fp, Real &v) const override;
    bool readBinary(FILE *fp, Real &v) const override;
    void writeASCII(FILE *fp, const Real &v) const override;
    void writeBinary(FILE *fp, const Real &v) const override;
    size_t bufferSize() const override { return sizeof(float); }
    void toBuffer(const Real &v, char *buffer) const override;
    void fromBuffer(const char *buffer, Real &v) const override;
    size_t valueCount() const override { return 1; }
    void fromNumbers(const double *numbers, Real &v) const override
    {
        v = static_cast<Real>(static_cast<float>(numbers[0]));
    }
    bool operator==(const ValueFactory &other) const override { return _diskType == other._diskType; }

  private:
    DiskType _diskType;
    bool _binaryAsFloat;
};

// No properties and an empty record; every read succeeds and every PLY description is out of bounds.
template <typename Real> struct EmptyFactory : public _Factory<EmptyVectorType<Real>, EmptyFactory<Real>>
{
    using VertexType = EmptyVectorType<Real>;
    static constexpr bool hasStaticLayout = true;

    VertexType operator()() const override { return VertexType(); }
    unsigned int plyReadPropertyCount() const override { return 0; }
    unsigned int plyWritePropertyCount() const override { return 0; }
    bool plyValidReadProperties(const bool *) const override { return true; }
    PlyPropertyDesc plyReadProperty(unsigned int i) const override;
    PlyPropertyDesc plyWriteProperty(unsigned int i) const override;
    PlyPropertyDesc plyStaticReadProperty(unsigned int i) const override;
    PlyPropertyDesc plyStaticWriteProperty(unsigned int i) const override;
    bool readASCII(FILE *, VertexType &) const override { return true; }
    bool readBinary(FILE *, VertexType &) const override { return true; }
    void writeASCII(FILE *, const VertexType &) const override {}
    void writeBinary(FILE *, const VertexType &) const override {}
    size_t bufferSize() const override { return 0; }
    void toBuffer(const VertexType &, char *) const override {}
    void fromBuffer(const char *, VertexType &) const override {}
    size_t valueCount() const override { return 0; }
    void fromNumbers(const double *, VertexType &) const override {}
    bool operator==(const EmptyFactory &) const override { return true; }
};

// --- Run-time properties ---

// The scalar properties of a PLY header that no other component takes, each a (name, disk type) pair, in
// the order of the descriptions it was built from. Its record is a Point<Real> with one coordinate per
// property; records handed to it must have exactly that many (anything else is an Exception).
//
// A property of an integer type of up to 32 bits travels exactly: its flat-buffer slot holds the integer
// ("int" or "uint"), and the record holds its difference from a base: 0, or the value of the first record read
// through fromBuffer where that lies beyond 2^24, so that integers within 2^24 of the base stay whole in a
// float while records are summed and interpolated. toBuffer adds the base again and rounds to the nearest
// integer, clamped to the slot's type (NaN gives the base). Copies of a factory share the bases.
template <typename Real> struct DynamicFactory : public _Factory<Point<Real>, DynamicFactory<Real>>
{
    using VertexType = Point<Real>;
    static constexpr bool hasStaticLayout = false;

    // Keeps every scalar property with FromPlyType of its type (short, ushort, longlong, ulonglong and
    // invalid types are "Unrecognized type: "); list properties are skipped with a warning.
    explicit DynamicFactory(const std::vector<PlyPropertyDesc> &plyProperties);

    // Set exactly when every property's disk type is Float (also with no properties): binary records are
    // then one block of raw floats.
    bool binaryAsFloat() const { return _binaryAsFloat; }
    const std::vector<std::pair<std::string, DiskType>> &properties() const { return _properties; }

    VertexType operator()() const override { return VertexType(static_cast<unsigned int>(_properties.size())); }
    unsigned int plyReadPropertyCount() const override { return static_cast<unsigned int>(_properties.size()); }
    unsigned int plyWritePropertyCount() const override { return static_cast<unsigned int>(_properties.size()); }
    bool plyValidReadProperties(const bool *flags) const override;
    PlyPropertyDesc plyReadProperty(unsigned int i) const override;
    PlyPropertyDesc plyWriteProperty(unsigned int i) const override;
    PlyPropertyDesc plyStaticReadProperty(unsigned int i) const override;
    PlyPropertyDesc plyStaticWriteProperty(unsigned int i) const override;
    bool readASCII(FILE *fp, VertexType &p) const override;
    bool readBinary(FILE *fp, VertexType &p) const override;
    void writeASCII(FILE *fp, const VertexType &p) const override;
    void writeBinary(FILE *fp, const VertexType &p) const override;
    size_t bufferSize() const override { return sizeof(float) * _properties.size(); }
    void toBuffer(const VertexType &p, char *buffer) const override;
    void fromBuffer(const char *buffer, VertexType &p) const override;
    size_t valueCount() const override { return _properties.size(); }
    void fromNumbers(const double *numbers, VertexType &p) const override;
    bool operator==(const DynamicFactory &other) const override { return _properties == other._properties; }

  private:
    void _checkDimension(const VertexType &p) const;
    // The PLY type of property i's flat-buffer slot: "int" or "uint" for the integer types it carries exactly,
    // else Real's.
    int _slotType(size_t i) const;

    struct Bases
    {
        bool taken = false;
        std::vector<double> values;
    };

    bool _binaryAsFloat;
    std::vector<std::pair<std::string, DiskType>> _properties;
    std::shared_ptr<Bases> _bases = std::make_shared<Bases>();
};

// --- Composite ---

// Joins component factories (or other composites) into one whose record is the DirectSum of the component
// records, in component order; every operation goes component by component. Read and write properties,
// the flat buffer and the static offsets follow the component order.
template <typename Real, typename... Factories>
struct Factory : public _Factory<DirectSum<Real, typename Factories::VertexType...>, Factory<Real, Factories...>>
{
    static_assert(sizeof...(Factories) > 0, "a composite factory needs at least one component");
    using VertexType = DirectSum<Real, typename Factories::VertexType...>;
    static constexpr unsigned int ComponentCount = sizeof...(Factories);
    // False when any component, at any depth, is a DynamicFactory.
    static constexpr bool hasStaticLayout = (Factories::hasStaticLayout && ...);

    explicit Factory(const Factories &...factories) : _factories(factories...) {}

    template <unsigned int I> const std::tuple_element_t<I, std::tuple<Factories...>> &get() const
    {
        return std::get<I>(_factories);
    }

    VertexType operator()() const override;
    unsigned int plyReadPropertyCount() const override;
    unsigned int plyWritePropertyCount() const override;
    // Component k judges its own slice of the flags; stops at the first component that is not satisfied.
    bool plyValidReadProperties(const bool *flags) const override;
    PlyPropertyDesc plyReadProperty(unsigned int i) const override { return _plyReadProperty<0>(i, 0); }
    PlyPropertyDesc plyWriteProperty(unsigned int i) const override { return _plyWriteProperty<0>(i, 0); }
    // Offsets in the composite record; without a static layout an empty description, whatever the index.
    PlyPropertyDesc plyStaticReadProperty(unsigned int i) const override;
    PlyPropertyDesc plyStaticWriteProperty(unsigned int i) const override;
    bool readASCII(FILE *fp, VertexType &v) const override;
    bool readBinary(FILE *fp, VertexType &v) const override;
    void writeASCII(FILE *fp, const VertexType &v) const override;
    void writeBinary(FILE *fp, const VertexType &v) const override;
    size_t bufferSize() const override;
    void toBuffer(const VertexType &v, char *buffer) const override;
    void fromBuffer(const char *buffer, VertexType &v) const override;
    size_t valueCount() const override;
    void fromNumbers(const double *numbers, VertexType &v) const override;
    bool operator==(const Factory &other) const override;

  private:
    // One recursion step per component: property i of component I or beyond, offsets shifted by the base
    // offset of component I (in the flat buffer, or in the record for the static forms).
    template <unsigned int I> PlyPropertyDesc _plyReadProperty(unsigned int i, size_t offset) const;
    template <unsigned int I> PlyPropertyDesc _plyWriteProperty(unsigned int i, size_t offset) const;
    template <unsigned int I> PlyPropertyDesc _plyStaticReadProperty(unsigned int i) const;
    template <unsigned int I> PlyPropertyDesc _plyStaticWriteProperty(unsigned int i) const;

    // Calls f(component factory, component index) for every component in order, while f returns true.
    template <typename F, size_t... I> bool _each(F &&f, std::index_sequence<I...>) const;
    template <typename F> bool _each(F &&f) const
    {
        return _each(std::forward<F>(f), std::index_sequence_for<Factories...>());
    }

    std::tuple<Factories...> _factories;
};
} // namespace VertexFactory
} // namespace Velmora

#include "io/VertexFactory.inl"
