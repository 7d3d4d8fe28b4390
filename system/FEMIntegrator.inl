// Bodies of the concrete FEM integrators (FEMIntegrator.h).
#pragma once

#include "core/Exceptions.h"

#include <algorithm>
#include <functional>

namespace Velmora
{
namespace FEMIntegrator
{
// --- Restriction and prolongation ---

template <unsigned int... Signatures> void RestrictionProlongation<ParameterPack::Pack<Signatures...>>::init()
{
    for (unsigned int a = 0; a < Dim; a++) upSamplers[a].set(depth - 1);
}

template <unsigned int... Signatures>
double RestrictionProlongation<ParameterPack::Pack<Signatures...>>::prolongationWeight(const int parentOff[Dim],
                                                                                       const int childOff[Dim]) const
{
    double weight = upSamplers[0].value(parentOff[0], childOff[0]);
    for (unsigned int a = 1; a < Dim; a++) weight *= upSamplers[a].value(parentOff[a], childOff[a]);
    return weight;
}

// --- Constraints ---

template <unsigned int... FEMSigs, unsigned int... FEMDs, unsigned int... CSigs, unsigned int... CDs, unsigned int CDim>
Constraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FEMDs...>, ParameterPack::Pack<CSigs...>,
           ParameterPack::Pack<CDs...>, CDim>::Constraint()
    : weights{}
{
}

template <unsigned int... FEMSigs, unsigned int... FEMDs, unsigned int... CSigs, unsigned int... CDs, unsigned int CDim>
void Constraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FEMDs...>, ParameterPack::Pack<CSigs...>,
                ParameterPack::Pack<CDs...>, CDim>::init()
{
    for (unsigned int a = 0; a < Dim; a++)
    {
        sameDepthTables[a].set(depth);
        if (depth > 0)
        {
            parentChildTables[a].set(depth - 1);
            childParentTables[a].set(depth - 1);
        }
    }
    // Zero weights add nothing and are dropped, so the operator and the divergence keep three terms each.
    terms.clear();
    for (unsigned int i = 0; i < FEMDerivativeCount; i++)
        for (unsigned int j = 0; j < ConstraintDerivativeCount; j++)
        {
            WeightedTerm term{i, j, {}};
            for (unsigned int c = 0; c < CDim; c++)
                if (weights[c][i][j] != 0) term.componentWeights.emplace_back(static_cast<int>(c), weights[c][i][j]);
            if (!term.componentWeights.empty()) terms.push_back(std::move(term));
        }
}

template <unsigned int... FEMSigs, unsigned int... FEMDs, unsigned int... CSigs, unsigned int... CDs, unsigned int CDim>
typename Constraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FEMDs...>, ParameterPack::Pack<CSigs...>,
                    ParameterPack::Pack<CDs...>, CDim>::Value
Constraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FEMDs...>, ParameterPack::Pack<CSigs...>,
           ParameterPack::Pack<CDs...>, CDim>::_integrateTerms(int type, const int off1[Dim], const int off2[Dim]) const
{
    Value integral;
    for (const WeightedTerm &term : terms)
    {
        unsigned int d1[Dim], d2[Dim];
        FEMIndex::Orders(term.femDerivative, d1);
        ConstraintIndex::Orders(term.constraintDerivative, d2);
        const double value = _integral(type, off1, off2, d1, d2);
        for (const std::pair<int, double> &componentWeight : term.componentWeights)
            integral[componentWeight.first] += value * componentWeight.second;
    }
    return integral;
}

template <unsigned int... FEMSigs, unsigned int... FEMDs, unsigned int... CSigs, unsigned int... CDs, unsigned int CDim>
double Constraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FEMDs...>, ParameterPack::Pack<CSigs...>,
                  ParameterPack::Pack<CDs...>, CDim>::_integral(int type, const int off1[Dim], const int off2[Dim],
                                                                const unsigned int d1[Dim],
                                                                const unsigned int d2[Dim]) const
{
    double value = 1;
    switch (type)
    {
    case 0:
        for (unsigned int a = 0; a < Dim; a++)
            value *= sameDepthTables[a].value(off1[a], off2[a], static_cast<int>(d1[a]), static_cast<int>(d2[a]));
        break;
    case 1:
        for (unsigned int a = 0; a < Dim; a++)
            value *= parentChildTables[a].value(off1[a], off2[a], static_cast<int>(d1[a]), static_cast<int>(d2[a]));
        break;
    case 2:
        // The coarse function's offset and derivative come first.
        for (unsigned int a = 0; a < Dim; a++)
            value *= childParentTables[a].value(off2[a], off1[a], static_cast<int>(d2[a]), static_cast<int>(d1[a]));
        break;
    default:
        VELMORA_THROW("Undefined integration type");
    }
    return value;
}

template <unsigned int... FEMSigs, unsigned int... FEMDs, unsigned int... CSigs, unsigned int... CDs>
ScalarConstraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FEMDs...>, ParameterPack::Pack<CSigs...>,
                 ParameterPack::Pack<CDs...>>::ScalarConstraint(const std::initializer_list<double> &orderWeights)
{
    constexpr unsigned int Dim = Base::Dim;
    constexpr unsigned int D = Base::FEMD;
    double orderWeight[D + 1] = {};
    const unsigned int given = static_cast<unsigned int>(orderWeights.size());
    const unsigned int orders = std::min(given, D + 1);
    std::copy(orderWeights.begin(), orderWeights.begin() + orders, orderWeight);
    if (!given) return;

    // Adds the weight of the current order to the pair of equal derivatives m, then raises m along each axis in
    // turn for the next order.
    unsigned int m[Dim] = {};
    const std::function<void(unsigned int, unsigned int)> step = [&](unsigned int order, unsigned int remaining)
    {
        const unsigned int i = Base::FEMIndex::Index(m), j = Base::ConstraintIndex::Index(m);
        this->weights[0][i][j] += orderWeight[order];
        if (!remaining) return;
        for (unsigned int a = 0; a < Dim; a++)
        {
            m[a]++;
            step(order + 1, remaining - 1);
            m[a]--;
        }
    };
    step(0, orders - 1);
}
} // namespace FEMIntegrator
} // namespace Velmora
