#include "SystemTestUtilities.h"

namespace Velmora
{
namespace SystemTest
{
PoolScope::PoolScope(unsigned int threads, ThreadPool::ParallelType type, ThreadPool::ScheduleType schedule,
                     size_t chunk)
    : _threads(ThreadPool::ThreadCount), _type(ThreadPool::CurrentParallelType),
      _schedule(ThreadPool::CurrentScheduleType), _chunk(ThreadPool::CurrentChunkSize)
{
    ThreadPool::ThreadCount = threads;
    ThreadPool::CurrentParallelType = type;
    ThreadPool::CurrentScheduleType = schedule;
    ThreadPool::CurrentChunkSize = chunk;
}

PoolScope::~PoolScope()
{
    ThreadPool::ThreadCount = _threads;
    ThreadPool::CurrentParallelType = _type;
    ThreadPool::CurrentScheduleType = _schedule;
    ThreadPool::CurrentChunkSize = _chunk;
}

const PoolConfig SerialConfig = {1, ThreadPool::NONE, ThreadPool::STATIC, 1};
const std::vector<PoolConfig> ThreadedConfigs = {
    {4, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 16},
    {3, ThreadPool::OPEN_MP, ThreadPool::STATIC, 7},
    {5, ThreadPool::ASYNC, ThreadPool::DYNAMIC, 32},
};

void SetDepthOffsetTwo(Tree &tree)
{
    Node &last = tree.root.children[Node::ChildCount - 1];
    if (!last.children) last._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    tree.depthOffset = 2;
    tree._init();
}

void RefineTo(Tree &tree, Node &node, int localDepth)
{
    if (tree._localDepth(&node) >= localDepth) return;
    if (!node.children) node._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    for (unsigned int c = 0; c < Node::ChildCount; c++) RefineTo(tree, node.children[c], localDepth);
}

namespace
{
void RefineShellFrom(Tree &tree, Node &node, int localDepth, int fullDepth, double probability, std::mt19937 &rng)
{
    int d, off[3];
    tree._localDepthAndOffset(&node, d, off);
    if (d >= localDepth) return;
    if (d >= 0)
        for (int a = 0; a < 3; a++)
            if (off[a] < -1 || off[a] > (1 << d)) return;
    std::uniform_real_distribution<double> uniform(0, 1);
    if (!node.children && (d < fullDepth || uniform(rng) < probability))
        node._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    if (node.children)
        for (unsigned int c = 0; c < Node::ChildCount; c++)
            RefineShellFrom(tree, node.children[c], localDepth, fullDepth, probability, rng);
}

void GhostSubtree(Node &node)
{
    node.processNodes(
        [](Node *n)
        {
            if (n->children) n->nodeData.setGhostFlag(true);
        });
}
} // namespace

void RefineShell(Tree &tree, int localDepth, int fullDepth, double probability, std::mt19937 &rng)
{
    RefineShellFrom(tree, tree.root, localDepth, fullDepth, probability, rng);
}

void MarkGhosts(Tree &tree, int localDepth, double probability, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<Node *> chosen;
    tree.root.processNodes(
        [&](Node *node)
        {
            if (tree._localDepth(node) == localDepth && node->children && uniform(rng) < probability)
                chosen.push_back(node);
        });
    for (Node *node : chosen) GhostSubtree(*node);
}

void Sort(Tree &tree)
{
    std::vector<int> map;
    tree.sortedNodes.set(tree.root, map);
    tree.maxDepth = tree.root.maxDepth() - tree.depthOffset;
    tree.root.processNodes(
        [](Node *node)
        {
            if (!IsActiveNode(node)) node->nodeData.nodeIndex = -1;
        });
}

NodeMap::NodeMap(Tree &tree)
{
    tree.root.processNodes(
        [&](const Node *node)
        {
            const int offset[3] = {node->offset[0], node->offset[1], node->offset[2]};
            _nodes[_Key(node->depth, offset)] = node;
        });
}

uint64_t NodeMap::_Key(int depth, const int offset[3])
{
    uint64_t key = static_cast<uint64_t>(depth);
    for (int a = 0; a < 3; a++) key = (key << 20) | static_cast<uint64_t>(offset[a] & 0xFFFFF);
    return key;
}

const Node *NodeMap::find(int depth, const int offset[3]) const
{
    const int res = 1 << depth;
    for (int a = 0; a < 3; a++)
        if (offset[a] < 0 || offset[a] >= res) return nullptr;
    const auto found = _nodes.find(_Key(depth, offset));
    return found == _nodes.end() ? nullptr : found->second;
}

std::vector<float> RandomValues(size_t count, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> uniform(-1.f, 1.f);
    std::vector<float> values(count);
    for (float &v : values) v = uniform(rng);
    return values;
}
} // namespace SystemTest
} // namespace Velmora
