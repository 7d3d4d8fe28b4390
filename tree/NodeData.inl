// Bodies of the node data (NodeData.h).
#include <climits>
#include <cstdint>
#include <utility>

namespace Velmora
{
// --- Dense node data ---

template <typename T, typename Pack> DenseNodeData<T, Pack>::DenseNodeData(size_t size) : _size(size)
{
    if (size) _data = new T[size]();
}

template <typename T, typename Pack>
DenseNodeData<T, Pack>::DenseNodeData(const DenseNodeData &other)
    : _SparseOrDenseNodeData<T, Pack>(), _size(other._size)
{
    if (_size)
    {
        _data = new T[_size];
        for (size_t i = 0; i < _size; i++) _data[i] = other._data[i];
    }
}

template <typename T, typename Pack>
DenseNodeData<T, Pack>::DenseNodeData(DenseNodeData &&other) noexcept : _size(other._size), _data(other._data)
{
    other._size = 0;
    other._data = nullptr;
}

template <typename T, typename Pack>
DenseNodeData<T, Pack> &DenseNodeData<T, Pack>::operator=(const DenseNodeData &other)
{
    if (this != &other)
    {
        DenseNodeData copy(other);
        *this = std::move(copy);
    }
    return *this;
}

template <typename T, typename Pack>
DenseNodeData<T, Pack> &DenseNodeData<T, Pack>::operator=(DenseNodeData &&other) noexcept
{
    std::swap(_size, other._size);
    std::swap(_data, other._data);
    return *this;
}

template <typename T, typename Pack> DenseNodeData<T, Pack>::~DenseNodeData()
{
    delete[] _data;
    _data = nullptr;
    _size = 0;
}

template <typename T, typename Pack> T *DenseNodeData<T, Pack>::operator()(const FEMTreeNode *node)
{
    if (!node || node->nodeData.nodeIndex < 0 || static_cast<size_t>(node->nodeData.nodeIndex) >= _size) return nullptr;
    return _data + node->nodeData.nodeIndex;
}

template <typename T, typename Pack> const T *DenseNodeData<T, Pack>::operator()(const FEMTreeNode *node) const
{
    return const_cast<DenseNodeData *>(this)->operator()(node);
}

template <typename T, typename Pack> int DenseNodeData<T, Pack>::index(const FEMTreeNode *node) const
{
    if (!node || node->nodeData.nodeIndex < 0 || static_cast<size_t>(node->nodeData.nodeIndex) >= _size) return -1;
    return node->nodeData.nodeIndex;
}

template <typename T, typename Pack> void DenseNodeData<T, Pack>::_remapIndices(const int *map, size_t n)
{
    T *remapped = n ? new T[n]() : nullptr;
    for (size_t i = 0; i < n; i++)
        if (map[i] >= 0 && static_cast<size_t>(map[i]) < _size) remapped[i] = _data[map[i]];
    delete[] _data;
    _data = remapped;
    _size = n;
}

// --- Sparse node data ---

namespace NodeDataInternal
{
// Index-map entries are read without the lock while another thread may store a new entry under it.
inline int LoadIndex(const int &entry) { return __atomic_load_n(&entry, __ATOMIC_ACQUIRE); }
inline void StoreIndex(int &entry, int value) { __atomic_store_n(&entry, value, __ATOMIC_RELEASE); }
} // namespace NodeDataInternal

template <typename T, typename Pack> SparseNodeData<T, Pack>::SparseNodeData(SparseNodeData &&other) noexcept
{
    indices.swap(other.indices);
    values.swap(other.values);
}

template <typename T, typename Pack>
SparseNodeData<T, Pack> &SparseNodeData<T, Pack>::operator=(SparseNodeData &&other) noexcept
{
    if (this != &other)
    {
        indices.swap(other.indices);
        values.swap(other.values);
    }
    return *this;
}

template <typename T, typename Pack> T *SparseNodeData<T, Pack>::operator()(const FEMTreeNode *node)
{
    const int i = index(node);
    return i < 0 ? nullptr : &values[static_cast<uint64_t>(i)];
}

template <typename T, typename Pack> const T *SparseNodeData<T, Pack>::operator()(const FEMTreeNode *node) const
{
    const int i = index(node);
    return i < 0 ? nullptr : &values[static_cast<uint64_t>(i)];
}

template <typename T, typename Pack> int SparseNodeData<T, Pack>::index(const FEMTreeNode *node) const
{
    if (!node || node->nodeData.nodeIndex < 0) return -1;
    const uint64_t x = static_cast<uint64_t>(node->nodeData.nodeIndex);
    if (x >= indices.size()) return -1;
    return NodeDataInternal::LoadIndex(indices[x]);
}

template <typename T, typename Pack> T &SparseNodeData<T, Pack>::_insert(const FEMTreeNode *node, const T &defaultValue)
{
    const uint64_t x = static_cast<uint64_t>(node->nodeData.nodeIndex);
    // Growing takes the array's lock; most look-ups fall inside it already.
    if (x >= indices.size()) indices.resize(x + 1, -1);
    int &entry = indices[x];
    int e = NodeDataInternal::LoadIndex(entry);
    if (e == -1)
    {
        std::lock_guard<std::mutex> lock(insertMutex);
        e = NodeDataInternal::LoadIndex(entry);
        if (e == -1)
        {
            const uint64_t p = values.size();
            // Data positions are ints in the index map.
            if (p >= static_cast<uint64_t>(INT_MAX)) VELMORA_THROW("Too many node values: ", p);
            values.resize(p + 1, defaultValue);
            e = static_cast<int>(p);
            // Published only after the value holds its default.
            NodeDataInternal::StoreIndex(entry, e);
        }
    }
    return values[static_cast<uint64_t>(e)];
}

template <typename T, typename Pack> void SparseNodeData<T, Pack>::_remapIndices(const int *map, size_t n)
{
    NestedVector<int, 1, 20> remapped;
    remapped.resize(n, -1);
    const uint64_t oldSize = indices.size();
    for (size_t i = 0; i < n; i++)
        if (map[i] >= 0 && static_cast<uint64_t>(map[i]) < oldSize)
            remapped[i] = indices[static_cast<uint64_t>(map[i])];
    indices.swap(remapped);
}
} // namespace Velmora
