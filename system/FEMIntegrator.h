// The concrete FEM integrators: exact integrals over the unit cube of products of tensor-product B-spline basis
// functions (or of their partial derivatives) of two octree nodes, and the two-scale weights between a node and
// the nodes one depth finer.
//
// Every class is a template over packs with one value per axis (all equal here): FEM signatures (0 for the box)
// and highest derivative orders. A 3-D integral is a short sum of weighted derivative terms, each the product of
// three 1-D integrals read from per-depth tables (BSplineIntegralTables.h), which carry their scaling with the
// depth; the integrators multiply them by the term weights and add nothing else.
//
// Derivative index: the multi-index (dx, dy, dz), each in 0..D, is the number (dx (D+1) + dy) (D+1) + dz, x the
// most significant digit; with D = 1, 4 is the x-derivative, 2 the y-derivative and 1 the z-derivative.
//
// Instances (Pk = Pack<k,k,k>, P1 = Pack<1,1,1>, P0 = Pack<0,0,0>, k = 3..8, n the normal-field signature of k):
//   System<Pk, P1>                 with its ScalarConstraint<Pk, P1, Pk, P1>: the matrix entries;
//   Constraint<Pk, P1, Pn, P0, 3>:  the solution's gradient against the normal field;
//   ScalarConstraint<Pk, P0, P0, P0>: the solution against the box of a cell (support weights);
//   RestrictionProlongation<Pk>, and <P0> for the box.
// init() runs on one thread while no query is in flight; the queries only read and may run on any number of
// threads at once.
#pragma once

#include "bspline/BSplineEvaluationData.h"
#include "bspline/BSplineIntegralTables.h"
#include "system/BaseFEMIntegrator.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace Velmora
{
namespace FEMIntegrator
{
// The signature shared by all axes of a pack of signatures.
template <typename Signatures> struct UniformSignature;
template <unsigned int... Signatures> struct UniformSignature<ParameterPack::Pack<Signatures...>>
{
    static_assert(sizeof...(Signatures) > 0, "one signature per axis");
    static_assert(ParameterPack::Pack<Signatures...>::AllEqual(), "the axes share one FEM signature");
    static constexpr unsigned int Dim = sizeof...(Signatures);
    static constexpr unsigned int Value = ParameterPack::Pack<Signatures...>::Values[0];
    static constexpr unsigned int Degree = FEMSignature<Value>::Degree;
};

// Derivative indices of Dim axes with orders 0..D each.
template <unsigned int Dim, unsigned int D> struct DerivativeIndex
{
    static constexpr unsigned int Count = ParameterPack::Uniform<D + 1, Dim>::Product();

    static unsigned int Index(const unsigned int orders[Dim])
    {
        unsigned int index = 0;
        for (unsigned int a = 0; a < Dim; a++) index = index * (D + 1) + orders[a];
        return index;
    }
    static void Orders(unsigned int index, unsigned int orders[Dim])
    {
        for (unsigned int a = Dim; a-- > 0;) orders[a] = index % (D + 1), index /= D + 1;
    }
};

// --- Restriction and prolongation ---

template <typename Signatures> struct RestrictionProlongation;

template <unsigned int... Signatures>
struct RestrictionProlongation<ParameterPack::Pack<Signatures...>>
    : public BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<FEMSignature<Signatures>::Degree...>>
{
    using Base = BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<FEMSignature<Signatures>::Degree...>>;
    using Base::depth;
    using Base::Dim;
    static constexpr unsigned int Signature = UniformSignature<ParameterPack::Pack<Signatures...>>::Value;
    using UpSampleEvaluator = typename BSplineEvaluationData<Signature>::UpSampleEvaluator;

    // One evaluator per axis, at depth 0 with zero tables until init().
    UpSampleEvaluator upSamplers[Dim];

    // Sets the three evaluators for `depth` - 1. Raises an Exception unless 1 <= depth <= MaxBSplineDepth.
    void init() override;
    // The product over the axes of the 1-D two-scale weights, first axis first.
    double prolongationWeight(const int parentOff[Dim], const int childOff[Dim]) const override;
};

// --- Constraints ---

template <typename FEMSignatures, typename FEMDerivatives, typename ConstraintSignatures,
          typename ConstraintDerivatives, unsigned int CDim>
struct Constraint;

template <unsigned int... FEMSigs, unsigned int... FEMDs, unsigned int... CSigs, unsigned int... CDs, unsigned int CDim>
struct Constraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FEMDs...>, ParameterPack::Pack<CSigs...>,
                  ParameterPack::Pack<CDs...>, CDim>
    : public BaseFEMIntegrator::Constraint<ParameterPack::Pack<FEMSignature<FEMSigs>::Degree...>,
                                           ParameterPack::Pack<FEMSignature<CSigs>::Degree...>, CDim>
{
    using Base = BaseFEMIntegrator::Constraint<ParameterPack::Pack<FEMSignature<FEMSigs>::Degree...>,
                                               ParameterPack::Pack<FEMSignature<CSigs>::Degree...>, CDim>;
    using Base::depth;
    using Base::Dim;
    using typename Base::Value;
    static constexpr unsigned int FEMSig = UniformSignature<ParameterPack::Pack<FEMSigs...>>::Value;
    static constexpr unsigned int ConstraintSig = UniformSignature<ParameterPack::Pack<CSigs...>>::Value;
    // Highest derivative orders of the two functions.
    static constexpr unsigned int FEMD = UniformSignature<ParameterPack::Pack<FEMDs...>>::Value;
    static constexpr unsigned int ConstraintD = UniformSignature<ParameterPack::Pack<CDs...>>::Value;
    using FEMIndex = DerivativeIndex<Dim, FEMD>;
    using ConstraintIndex = DerivativeIndex<Dim, ConstraintD>;
    static constexpr unsigned int FEMDerivativeCount = FEMIndex::Count;
    static constexpr unsigned int ConstraintDerivativeCount = ConstraintIndex::Count;

    // A derivative pair with a non-zero weight for at least one component.
    struct WeightedTerm
    {
        unsigned int femDerivative;
        unsigned int constraintDerivative;
        std::vector<std::pair<int, double>> componentWeights;
    };

    // weights[c][i][j] weighs component c of derivative index i of the FEM function times derivative index j of
    // the constraint function. Written by the owner before init(); later changes take effect at the next init().
    double weights[CDim][FEMDerivativeCount][ConstraintDerivativeCount];
    RestrictionProlongation<ParameterPack::Pack<FEMSigs...>> femProlongation;
    RestrictionProlongation<ParameterPack::Pack<CSigs...>> constraintProlongation;
    // The terms of the non-zero weights, rebuilt by init().
    std::vector<WeightedTerm> terms;
    // Per axis: both functions at `depth`; the FEM function at `depth` - 1 against the constraint one at `depth`;
    // the constraint function at `depth` - 1 against the FEM one at `depth`.
    SameDepthIntegralTable<FEMSig, FEMD, ConstraintSig, ConstraintD> sameDepthTables[Dim];
    ParentChildIntegralTable<FEMSig, FEMD, ConstraintSig, ConstraintD> parentChildTables[Dim];
    ParentChildIntegralTable<ConstraintSig, ConstraintD, FEMSig, FEMD> childParentTables[Dim];

    // Weights zero, no terms, tables zero; `depth` is left to the caller.
    Constraint();

    // Sets the tables for `depth` (and the coarser ones for `depth` - 1 when depth > 0) and rebuilds the terms.
    // Raises an Exception for a depth outside 0 .. MaxBSplineDepth.
    void init() override;
    Value sameDepthIntegral(const int off1[Dim], const int off2[Dim]) const override
    {
        return _integrateTerms(0, off1, off2);
    }
    Value parentChildIntegral(const int off1[Dim], const int off2[Dim]) const override
    {
        return _integrateTerms(1, off1, off2);
    }
    Value childParentIntegral(const int off1[Dim], const int off2[Dim]) const override
    {
        return _integrateTerms(2, off1, off2);
    }
    typename Base::FEMRestrictionProlongation &femRestrictionProlongation() override { return femProlongation; }
    typename Base::ConstraintRestrictionProlongation &constraintRestrictionProlongation() override
    {
        return constraintProlongation;
    }

    // The weighted sum of the terms for integration type 0 (same depth), 1 (FEM function coarser) or 2
    // (constraint function coarser).
    Value _integrateTerms(int type, const int off1[Dim], const int off2[Dim]) const;
    // The product over the axes of the 1-D integrals of one derivative pair; raises "Undefined integration type"
    // for a type other than 0, 1 and 2.
    double _integral(int type, const int off1[Dim], const int off2[Dim], const unsigned int d1[Dim],
                     const unsigned int d2[Dim]) const;
};

// A constraint of one component whose weights are given per derivative order and spread over the axes.
template <typename FEMSignatures, typename FEMDerivatives, typename ConstraintSignatures,
          typename ConstraintDerivatives>
struct ScalarConstraint;

template <unsigned int... FEMSigs, unsigned int... FEMDs, unsigned int... CSigs, unsigned int... CDs>
struct ScalarConstraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FEMDs...>, ParameterPack::Pack<CSigs...>,
                        ParameterPack::Pack<CDs...>>
    : public Constraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FEMDs...>, ParameterPack::Pack<CSigs...>,
                        ParameterPack::Pack<CDs...>, 1>
{
    using Base = Constraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FEMDs...>,
                            ParameterPack::Pack<CSigs...>, ParameterPack::Pack<CDs...>, 1>;
    static_assert(Base::FEMD == Base::ConstraintD, "per-order weights pair equal derivatives of both functions");

    // orderWeights[r] weighs the products of equal derivatives of total order r, one axis raised at a time: {w0}
    // sets the value term; {w0, w1} with first derivatives also gives each first-derivative pair w1. Values
    // beyond the highest derivative order are ignored; an empty list leaves every weight zero.
    explicit ScalarConstraint(const std::initializer_list<double> &orderWeights);
};

// --- System operator ---

template <typename Signatures, typename Derivatives> struct System;

template <unsigned int... Sigs, unsigned int... Ds>
struct System<ParameterPack::Pack<Sigs...>, ParameterPack::Pack<Ds...>>
    : public BaseFEMIntegrator::System<ParameterPack::Pack<FEMSignature<Sigs>::Degree...>>
{
    using Base = BaseFEMIntegrator::System<ParameterPack::Pack<FEMSignature<Sigs>::Degree...>>;
    using Base::depth;
    using Base::Dim;
    using Integrator = ScalarConstraint<ParameterPack::Pack<Sigs...>, ParameterPack::Pack<Ds...>,
                                        ParameterPack::Pack<Sigs...>, ParameterPack::Pack<Ds...>>;

    // Owned; its depth is copied from the system's by init().
    Integrator constraint;

    // The per-order weights of the operator, such as {0, 1} for the gradient term alone.
    explicit System(const std::initializer_list<double> &orderWeights) : constraint(orderWeights) {}

    void init() override
    {
        constraint.depth = depth;
        constraint.init();
    }
    double sameDepthIntegral(const int off1[Dim], const int off2[Dim]) const override
    {
        return constraint.sameDepthIntegral(off1, off2)[0];
    }
    double parentChildIntegral(const int off1[Dim], const int off2[Dim]) const override
    {
        return constraint.parentChildIntegral(off1, off2)[0];
    }
    bool vanishesOnConstants() const override { return constraint.weights[0][0][0] == 0; }
    typename Base::RestrictionProlongationType &restrictionProlongation() override
    {
        return constraint.femRestrictionProlongation();
    }
};
} // namespace FEMIntegrator

// --- Instances ---

// The integrators of solution signature K with normal-field signature N; PREFIX is "template" in the file that
// defines them (FEMTree.System.Sig<K>.cpp) and "extern template" here.
#define VELMORA_FEM_INTEGRATORS(PREFIX, K, N)                                                                          \
    PREFIX struct FEMIntegrator::RestrictionProlongation<ParameterPack::Pack<K, K, K>>;                                \
    PREFIX struct FEMIntegrator::Constraint<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<1, 1, 1>,                \
                                            ParameterPack::Pack<K, K, K>, ParameterPack::Pack<1, 1, 1>, 1>;            \
    PREFIX struct FEMIntegrator::ScalarConstraint<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<1, 1, 1>,          \
                                                  ParameterPack::Pack<K, K, K>, ParameterPack::Pack<1, 1, 1>>;         \
    PREFIX struct FEMIntegrator::System<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<1, 1, 1>>;                   \
    PREFIX struct FEMIntegrator::Constraint<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<1, 1, 1>,                \
                                            ParameterPack::Pack<N, N, N>, ParameterPack::Pack<0, 0, 0>, 3>;            \
    PREFIX struct FEMIntegrator::Constraint<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<0, 0, 0>,                \
                                            ParameterPack::Pack<0, 0, 0>, ParameterPack::Pack<0, 0, 0>, 1>;            \
    PREFIX struct FEMIntegrator::ScalarConstraint<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<0, 0, 0>,          \
                                                  ParameterPack::Pack<0, 0, 0>, ParameterPack::Pack<0, 0, 0>>;

VELMORA_FEM_INTEGRATORS(extern template, 3, 6)
VELMORA_FEM_INTEGRATORS(extern template, 4, 8)
VELMORA_FEM_INTEGRATORS(extern template, 5, 7)
VELMORA_FEM_INTEGRATORS(extern template, 6, 6)
VELMORA_FEM_INTEGRATORS(extern template, 7, 8)
VELMORA_FEM_INTEGRATORS(extern template, 8, 7)
extern template struct FEMIntegrator::RestrictionProlongation<ParameterPack::Pack<0, 0, 0>>;
} // namespace Velmora

#include "system/FEMIntegrator.inl"
