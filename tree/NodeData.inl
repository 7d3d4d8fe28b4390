// Bodies of the node data (NodeData.h).
#include "core/ThreadPool.h"
#include "core/parallel/CountScatter.h"
#include "core/parallel/FixedPieces.h"

#include <cassert>
#include <climits>
#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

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
// Index-map entries are read without a lock while another thread may claim or publish one.
constexpr int Unset = -1, Claimed = -2;
inline int LoadIndex(const int &entry) { return __atomic_load_n(&entry, __ATOMIC_ACQUIRE); }
inline void StoreIndex(int &entry, int value) { __atomic_store_n(&entry, value, __ATOMIC_RELEASE); }
inline bool ClaimIndex(int &entry)
{
    int expected = Unset;
    return __atomic_compare_exchange_n(&entry, &expected, Claimed, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The size an array grows to when entry i is needed: i + 1 at least, and an eighth more than it holds, so that
// a growing tree takes the array's lock only a few times.
inline uint64_t GrownSize(uint64_t size, uint64_t i) { return std::max(i + 1, size + size / 8); }
} // namespace NodeDataInternal

template <typename T, typename Pack> SparseNodeData<T, Pack>::SparseNodeData(SparseNodeData &&other) noexcept
{
    indices.swap(other.indices);
    values.swap(other.values);
    _count.store(other._count.exchange(0));
}

template <typename T, typename Pack>
SparseNodeData<T, Pack> &SparseNodeData<T, Pack>::operator=(SparseNodeData &&other) noexcept
{
    if (this != &other)
    {
        indices.swap(other.indices);
        values.swap(other.values);
        _count.store(other._count.exchange(_count.load()));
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
    return node ? indexOf(node->nodeData.nodeIndex) : -1;
}

template <typename T, typename Pack> int SparseNodeData<T, Pack>::indexOf(int nodeIndex) const
{
    if (nodeIndex < 0) return -1;
    const uint64_t x = static_cast<uint64_t>(nodeIndex);
    if (x >= indices.size()) return -1;
    // A value still being created counts as none yet.
    return std::max(NodeDataInternal::LoadIndex(indices[x]), -1);
}

template <typename T, typename Pack>
template <typename Create>
int SparseNodeData<T, Pack>::_findOrCreate(const FEMTreeNode *node, const Create &create)
{
    using namespace NodeDataInternal;
    const uint64_t x = static_cast<uint64_t>(node->nodeData.nodeIndex);
    if (x >= indices.size()) indices.resize(GrownSize(indices.size(), x), Unset);
    int &entry = indices[x];
    for (;;)
    {
        int e = LoadIndex(entry);
        if (e >= 0) return e;
        if (e == Unset && ClaimIndex(entry))
        {
            try
            {
                e = create(x);
            }
            catch (...)
            {
                StoreIndex(entry, Unset);
                throw;
            }
            // Published only after the creation step is done.
            StoreIndex(entry, e);
            return e;
        }
        // Another thread is creating the value; if its creation fails the entry is unset again and claimed anew.
        if (e == Claimed) std::this_thread::yield();
    }
}

template <typename T, typename Pack> T &SparseNodeData<T, Pack>::_insert(const FEMTreeNode *node, const T &defaultValue)
{
    const int e = _findOrCreate(
        node,
        [&](uint64_t)
        {
            // Position p is counted only once the array holds it: a check or a growth that throws leaves the count
            // as it was. Another thread may count p first; then the next position is tried.
            uint64_t p = _count.load(std::memory_order_acquire);
            do
            {
                // Data positions are ints in the index map.
                if (p >= static_cast<uint64_t>(INT_MAX)) VELMORA_THROW("Too many node values: ", p);
                if (p >= values.size()) values.resize(NodeDataInternal::GrownSize(values.size(), p), defaultValue);
            } while (!_count.compare_exchange_weak(p, p + 1, std::memory_order_acq_rel, std::memory_order_acquire));
            // Growth by another thread may have filled the element with its own default.
            values[p] = defaultValue;
            return static_cast<int>(p);
        });
    return values[static_cast<uint64_t>(e)];
}

template <typename T, typename Pack>
void SparseNodeData<T, Pack>::_beginProvisional(_Provisional &pass, unsigned int threads) const
{
    pass.first = _count.load(std::memory_order_acquire);
    pass.threads = std::max(1u, threads);
    pass.created.assign(pass.threads, std::vector<int>());
    pass.bases.assign(pass.threads, 0);
}

template <typename T, typename Pack>
int SparseNodeData<T, Pack>::_insertProvisional(const FEMTreeNode *node, unsigned int thread, _Provisional &pass)
{
    return _findOrCreate(node,
                         [&](uint64_t x)
                         {
                             std::vector<int> &created = pass.created[thread];
                             const uint64_t id = pass.first + created.size() * pass.threads + thread;
                             // Numbers are ints in the index map.
                             if (id >= static_cast<uint64_t>(INT_MAX)) VELMORA_THROW("Too many node values: ", id);
                             created.push_back(static_cast<int>(x));
                             return static_cast<int>(id);
                         });
}

template <typename T, typename Pack>
void SparseNodeData<T, Pack>::_numberProvisional(_Provisional &pass, const T &defaultValue)
{
    using namespace NodeDataInternal;
    // The threads' lists are the pieces of a count-scatter pass: each thread's values follow those of the threads
    // before it.
    CountScatter plan = CountScatter::Pieces(pass.threads, 1);
    plan.count([&](size_t t, size_t, size_t *counts) { counts[0] = pass.created[t].size(); });
    const uint64_t end = pass.first + plan.total();
    if (end > static_cast<uint64_t>(INT_MAX)) VELMORA_THROW("Too many node values: ", end);
    // Elements held before may carry another default; the growth fills the new ones.
    const uint64_t held = values.size();
    if (end > held) values.resizeOnPool(GrownSize(held, end - 1), defaultValue);
    ThreadPool::ParallelFor(pass.first, std::min(end, held), [&](unsigned int, size_t p) { values[p] = defaultValue; });
    plan.scatter(
        [&](size_t t, size_t, size_t *at)
        {
            const std::vector<int> &created = pass.created[t];
            const uint64_t base = pass.first + at[0];
            pass.bases[t] = base;
            for (size_t k = 0; k < created.size(); k++)
                indices[static_cast<uint64_t>(created[k])] = static_cast<int>(base + k);
        });
    _count.store(end, std::memory_order_release);
}

template <typename T, typename Pack>
template <typename NodeOf>
size_t SparseNodeData<T, Pack>::_appendInOrder(size_t count, size_t indexBound, const NodeOf &nodeOf)
{
    using namespace NodeDataInternal;
    const uint64_t first = _count.load(std::memory_order_acquire);
    if (first + count > static_cast<uint64_t>(INT_MAX)) VELMORA_THROW("Too many node values: ", first + count);
    if (indexBound > indices.size()) indices.resizeOnPool(indexBound, Unset);
    // Elements held before may carry another default; the growth fills the new ones.
    const uint64_t held = values.size();
    if (first + count > held) values.resizeOnPool(first + count, T());
    ThreadPool::ParallelFor(0, count,
                            [&](unsigned int, size_t i)
                            {
                                const FEMTreeNode *node = nodeOf(i);
                                assert(node->nodeData.nodeIndex >= 0 &&
                                       static_cast<size_t>(node->nodeData.nodeIndex) < indexBound);
                                int &entry = indices[static_cast<uint64_t>(node->nodeData.nodeIndex)];
                                assert(LoadIndex(entry) == Unset);
                                if (first + i < held) values[first + i] = T();
                                StoreIndex(entry, static_cast<int>(first + i));
                            });
    _count.store(first + count, std::memory_order_release);
    return static_cast<size_t>(first);
}

template <typename T, typename Pack> void SparseNodeData<T, Pack>::_remapIndices(const int *map, size_t n)
{
    const uint64_t oldSize = indices.size();
    auto oldEntry = [&](size_t i)
    {
        return map[i] >= 0 && static_cast<uint64_t>(map[i]) < oldSize
                   ? NodeDataInternal::LoadIndex(indices[static_cast<uint64_t>(map[i])])
                   : -1;
    };
    // The map ends at the last node that has a value: a look-up beyond it finds none either. Data kept only at
    // the coarse depths, which the sorted order puts first, so holds no entries for the fine ones.
    // The search for that node runs by pieces on the pool's threads: the map's look-ups are random reads.
    constexpr size_t Piece = size_t(1) << 16;
    std::vector<size_t> lastUsed(FixedPieces::Count(n, Piece), 0);
    FixedPieces::For(0, n, Piece,
                     [&](unsigned int, size_t p, size_t first, size_t last)
                     {
                         for (size_t i = last; i > first; i--)
                             if (oldEntry(i - 1) >= 0)
                             {
                                 lastUsed[p] = i;
                                 return;
                             }
                     });
    size_t used = 0;
    for (size_t p = lastUsed.size(); p > 0 && !used; p--) used = lastUsed[p - 1];
    NestedVector<int, 1, 20> remapped;
    remapped.resizeOnPool(used, -1);
    ThreadPool::ParallelFor(0, used, [&](unsigned int, size_t i) { remapped[i] = oldEntry(i); });
    indices.swap(remapped);
}
} // namespace Velmora
