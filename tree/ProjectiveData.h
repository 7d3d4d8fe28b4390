// A value together with a weight, for weighted accumulation: sums of weighted data are kept with the sum of
// their weights, and the value is their quotient.
#pragma once

namespace Velmora
{
template <typename Data, typename Real> struct ProjectiveData
{
    // The weighted sum of the data.
    Data data;
    // The sum of the weights.
    Real weight;

    ProjectiveData(const Data &d = Data(), Real w = Real(0)) : data(d), weight(w) {}

    // Data and weight are added and scaled together, as one vector.
    ProjectiveData &operator+=(const ProjectiveData &p)
    {
        data += p.data;
        weight += p.weight;
        return *this;
    }
    ProjectiveData &operator-=(const ProjectiveData &p)
    {
        data -= p.data;
        weight -= p.weight;
        return *this;
    }
    ProjectiveData &operator*=(Real s)
    {
        data *= s;
        weight *= s;
        return *this;
    }
    ProjectiveData &operator/=(Real s)
    {
        data /= s;
        weight /= s;
        return *this;
    }
    ProjectiveData operator+(const ProjectiveData &p) const { return ProjectiveData(*this) += p; }
    ProjectiveData operator-(const ProjectiveData &p) const { return ProjectiveData(*this) -= p; }
    ProjectiveData operator*(Real s) const { return ProjectiveData(*this) *= s; }
    ProjectiveData operator/(Real s) const { return ProjectiveData(*this) /= s; }

    // data / weight; for a weight of exactly 0 the data times the weight, that is, a zero record of the data's
    // dimension instead of a division by zero. A NaN weight counts as not 0.
    Data value() const { return weight != 0 ? data / weight : data * weight; }
};
} // namespace Velmora
