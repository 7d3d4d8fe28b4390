// Values attached to tree nodes, kept outside the nodes in arrays addressed through the node's index.
// `DenseNodeData` holds one value per sorted node in a plain array (coefficients, constraints, weights,
// envelope designators); `SparseNodeData` holds values only for the nodes that received one, through a map
// from node index to a compact data position (the fields filled while the tree still grows: normal field,
// density, extra data, sample records). Passes that take the common base work on either kind. The Pack names
// the FEM signature of the data (Pack<0,0,0> for per-cell data) and does not change the layout.
#pragma once

#include "core/NestedVector.h"
#include "core/ParameterPack.h"
#include "tree/SortedTreeNodes.h"

#include <cstddef>
#include <atomic>
#include <vector>
#include <cstdint>
#include <type_traits>

namespace Velmora
{
template <typename T, typename Pack> class _SparseOrDenseNodeData
{
  public:
    using FEMTreeNode = ::Velmora::FEMTreeNode<Pack::Size>;

    virtual ~_SparseOrDenseNodeData() = default;

    // Number of values.
    virtual size_t size() const = 0;
    // The node's value: dense data indexes by the node's index unchecked (the index must lie in [0, size()));
    // sparse data creates a default value for a node (with an index >= 0) that has none.
    virtual T &operator[](const FEMTreeNode *node) = 0;
    // The value at data position i, i below size().
    virtual T &data(size_t i) = 0;
    virtual const T &data(size_t i) const = 0;
    // The node's value, or null when the node is null or has no value.
    virtual T *operator()(const FEMTreeNode *node) = 0;
    virtual const T *operator()(const FEMTreeNode *node) const = 0;
    // The node's data position, or -1 when the node is null or has none.
    virtual int index(const FEMTreeNode *node) const = 0;
};

// --- Dense node data ---

template <typename T, typename Pack> class DenseNodeData : public _SparseOrDenseNodeData<T, Pack>
{
  public:
    using FEMTreeNode = typename _SparseOrDenseNodeData<T, Pack>::FEMTreeNode;

    // Empty: size 0, no array.
    DenseNodeData() = default;
    // `size` value-initialised values (zeros); no array for size 0.
    explicit DenseNodeData(size_t size);
    DenseNodeData(const DenseNodeData &other);
    DenseNodeData(DenseNodeData &&other) noexcept;
    DenseNodeData &operator=(const DenseNodeData &other);
    DenseNodeData &operator=(DenseNodeData &&other) noexcept;
    // Frees the array; size 0 afterwards.
    ~DenseNodeData() override;

    size_t size() const override { return _size; }
    T &operator[](const FEMTreeNode *node) override { return _data[node->nodeData.nodeIndex]; }
    T &data(size_t i) override { return _data[i]; }
    const T &data(size_t i) const override { return _data[i]; }
    T *operator()(const FEMTreeNode *node) override;
    const T *operator()(const FEMTreeNode *node) const override;
    int index(const FEMTreeNode *node) const override;

    // The value at sorted position i, unchecked.
    template <typename Index, typename = std::enable_if_t<std::is_integral<Index>::value>> T &operator[](Index i)
    {
        return _data[i];
    }
    template <typename Index, typename = std::enable_if_t<std::is_integral<Index>::value>>
    const T &operator[](Index i) const
    {
        return _data[i];
    }
    // The value array (null when empty), one value per sorted node.
    T *data() { return _data; }
    const T *data() const { return _data; }

    // Re-keys the values after the tree was re-sorted: `map[i]` is the old index of the node now at index i
    // (-1 for none), n the new number of nodes. New value i is old value map[i] when that lies in [0, size()),
    // a value-initialised one (0) otherwise; the size becomes n.
    void _remapIndices(const int *map, size_t n);

  private:
    size_t _size = 0;
    T *_data = nullptr;
};

// --- Sparse node data ---

template <typename T, typename Pack> class SparseNodeData : public _SparseOrDenseNodeData<T, Pack>
{
  public:
    using FEMTreeNode = typename _SparseOrDenseNodeData<T, Pack>::FEMTreeNode;

    // Node index -> data position, -1 for none; grows on demand.
    NestedVector<int, 1, 20> indices;
    // The values in order of creation; may hold more (default) elements than there are values.
    NestedVector<T, 1, 20> values;

    // No values.
    SparseNodeData() = default;
    // Takes over the other's index map and values, leaving it empty.
    SparseNodeData(SparseNodeData &&other) noexcept;
    SparseNodeData &operator=(SparseNodeData &&other) noexcept;
    SparseNodeData(const SparseNodeData &) = delete;
    SparseNodeData &operator=(const SparseNodeData &) = delete;

    size_t size() const override { return static_cast<size_t>(_count.load(std::memory_order_acquire)); }
    // Insert-or-find with a value-initialised default (0, a zero point, an empty weighted record).
    T &operator[](const FEMTreeNode *node) override { return _insert(node, T()); }
    T &data(size_t i) override { return values[i]; }
    const T &data(size_t i) const override { return values[i]; }
    T *operator()(const FEMTreeNode *node) override;
    const T *operator()(const FEMTreeNode *node) const override;
    int index(const FEMTreeNode *node) const override;
    // The data position of the value of the node with index `nodeIndex`; -1 for none or a negative index.
    int indexOf(int nodeIndex) const;

    // The node's value, created as a copy of `defaultValue` when the node has none. The node's index must be
    // >= 0. Safe from many threads without a lock: the thread that claims the node's entry numbers the new
    // value from an atomic count and publishes it; a thread that meets a claimed entry waits for that, so
    // concurrent inserts of one node agree on one value. Values are numbered in order of creation.
    T &_insert(const FEMTreeNode *node, const T &defaultValue);

    // Value creation by the pool's threads during one pass without the count they would share: a value that a
    // thread creates is known by a provisional number until `_numberProvisional` numbers the pass's values,
    // thread by thread and each thread's in the order it created them (on one thread as _insert numbers them).
    struct _Provisional
    {
        uint64_t first = 0; // the values held before the pass
        unsigned int threads = 1;
        std::vector<std::vector<int>> created; // per thread, the node indices of its values in creation order
        std::vector<uint64_t> bases;           // per thread, the position of its first value once numbered

        // The data position of the value with number `id`: a value held before the pass keeps its position.
        size_t position(int id) const
        {
            const uint64_t u = static_cast<uint64_t>(id);
            if (u < first) return u;
            return bases[(u - first) % threads] + (u - first) / threads;
        }
    };
    // Starts a pass of `threads` threads. Until the pass is numbered, the index map holds provisional numbers:
    // nothing but _insertProvisional may use the data.
    void _beginProvisional(_Provisional &pass, unsigned int threads) const;
    // The number of the node's value, created (without a value yet) on pool thread `thread` when the node has
    // none. The node's index must be >= 0.
    int _insertProvisional(const FEMTreeNode *node, unsigned int thread, _Provisional &pass);
    // Ends the pass: numbers its values, which take `defaultValue`, and publishes their positions.
    // Multi-threaded.
    void _numberProvisional(_Provisional &pass, const T &defaultValue);
    // Creates value-initialised values for the nodes `nodeOf(0)`, .. `nodeOf(count - 1)`, numbered in that order
    // after the values held; returns the position of the first. The nodes must be distinct, hold no value and
    // have indices in [0, indexBound). Multi-threaded; no other insert may run meanwhile.
    template <typename NodeOf> size_t _appendInOrder(size_t count, size_t indexBound, const NodeOf &nodeOf);

    // Re-keys the values after the tree was re-sorted: `map[i]` is the old index of the node now at index i
    // (-1 for none), n the new number of nodes. The values stay where they are; only their keys change. The
    // new index map ends at the last node that has a value. Multi-threaded.
    void _remapIndices(const int *map, size_t n);

  private:
    // The data position (or provisional number) of the node's value. When the node has none, the calling thread
    // claims its index-map entry, `create(nodeIndex)` gives the number, and the entry is published; a thread that
    // meets a claimed entry waits for the claimer. A throwing `create` leaves the entry unset.
    template <typename Create> int _findOrCreate(const FEMTreeNode *node, const Create &create);

    // Values created so far; the data positions 0 .. _count - 1.
    std::atomic<uint64_t> _count{0};
};
} // namespace Velmora

#include "tree/NodeData.inl"
