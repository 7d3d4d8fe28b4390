#include "TreeTestUtilities.h"

#include <cstring>

namespace Velmora
{
namespace TreeTest
{
bool MemoryStream::write(const void *data, size_t size)
{
    if (writes >= failAtWrite) return false;
    writes++;
    const unsigned char *begin = static_cast<const unsigned char *>(data);
    bytes.insert(bytes.end(), begin, begin + size);
    return true;
}

NodeIndex IndexNodes(Node &root)
{
    NodeIndex index;
    root.processNodes(
        [&](Node *node) {
            index[{int(node->depth), int(node->offset[0]), int(node->offset[1]), int(node->offset[2])}] = node;
        });
    return index;
}

Node *FindNode(const NodeIndex &index, int depth, int x, int y, int z)
{
    const auto found = index.find({depth, x, y, z});
    return found == index.end() ? nullptr : found->second;
}

std::vector<Node *> PreOrder(Node &root)
{
    std::vector<Node *> nodes;
    root.processNodes([&](Node *node) { nodes.push_back(node); });
    return nodes;
}

int32_t ReadInt32(const std::vector<unsigned char> &bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | bytes.at(at + i);
    int32_t result;
    std::memcpy(&result, &v, sizeof(v));
    return result;
}

uint16_t ReadUInt16(const std::vector<unsigned char> &bytes, size_t at)
{
    return static_cast<uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

uint64_t ReadUInt64(const std::vector<unsigned char> &bytes, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | bytes.at(at + i);
    return v;
}
} // namespace TreeTest
} // namespace Velmora
