// The payload of an FEM tree node: its index into every per-node array and its flag bits, with the
// activity tests that every pass over the tree applies.
#pragma once

namespace Velmora
{
struct FEMTreeNodeData
{
    // The node lies inside the unit cube: local depth >= 0 and local offsets in [0, 2^depth).
    static constexpr unsigned char InSpaceFlag = 0x01;
    // The node carries a valid basis function of the solution's FEM signature.
    static constexpr unsigned char FemValidFlag = 0x02;
    // The node carries a valid basis function of the normal field's FEM signature.
    static constexpr unsigned char DataFemValidFlag = 0x04;
    // The node's cube is a Dirichlet cell of the envelope constraint.
    static constexpr unsigned char DirichletCellFlag = 0x08;
    // The support of the node's basis function touches a Dirichlet cell.
    static constexpr unsigned char DirichletSupportFlag = 0x10;
    // The node's children are ghosts: kept in memory, but not part of the active tree.
    static constexpr unsigned char GhostChildrenFlag = 0x40;
    // Scratch mark of the envelope step.
    static constexpr unsigned char MarkFlag = 0x80;

    // Index into the per-node arrays; drawn from the tree's node counter when the node is initialized,
    // the position in the sorted nodes after sorting, -1 for ghost nodes after finalization.
    int nodeIndex;
    unsigned char flags;

    FEMTreeNodeData() : nodeIndex(-1), flags(0) {}

    bool getGhostFlag() const { return (flags & GhostChildrenFlag) != 0; }
    void setGhostFlag(bool ghost)
    {
        if (ghost)
            flags |= GhostChildrenFlag;
        else
            flags &= static_cast<unsigned char>(~GhostChildrenFlag);
    }
};

// A node is a ghost when it has no parent or its parent's children are ghosts.
template <typename Node> bool IsGhostNode(const Node *node)
{
    const Node *parent = node->parent();
    return !parent || parent->nodeData.getGhostFlag();
}

// A node is active when it exists, has a parent, and that parent's children are not ghosts; the root is
// never active.
template <typename Node> bool IsActiveNode(const Node *node) { return node && !IsGhostNode(node); }

// Active and carrying the FEM-valid flag of the signature last set on the tree: the node's function takes part
// in the system.
template <typename Node> bool IsValidFEMNode(const Node *node)
{
    return IsActiveNode(node) && (node->nodeData.flags & FEMTreeNodeData::FemValidFlag) != 0;
}

// Active and inside the unit cube.
template <typename Node> bool IsValidSpaceNode(const Node *node)
{
    return IsActiveNode(node) && (node->nodeData.flags & FEMTreeNodeData::InSpaceFlag) != 0;
}
} // namespace Velmora
