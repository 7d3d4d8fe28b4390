#include "app/TransformFile.h"

#include "core/Exceptions.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace Velmora
{
XForm<float, 4> ReadXForm(const std::string &fileName, const char *caller)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(fileName.c_str(), "r"), &std::fclose);
    if (!file)
    {
        VELMORA_WARN_FOR(caller, "Could not read x-form from: ", fileName);
        return XForm<float, 4>::Identity();
    }
    XForm<float, 4> xForm;
    for (float &value : xForm.coords)
        if (std::fscanf(file.get(), " %f ", &value) != 1) VELMORA_THROW_FOR(caller, "Failed to read xform");
    return xForm;
}

void CheckXForm(const XForm<float, 4> &xForm, const std::string &fileName)
{
    XForm<double, 4> wide;
    for (unsigned int i = 0; i < 16; i++) wide.coords[i] = static_cast<double>(xForm.coords[i]);
    const double determinant = wide.determinant();
    if (!(determinant != 0) || !std::isfinite(determinant))
        VELMORA_THROW("Singular transform in ", fileName, ": determinant ", determinant);
}
} // namespace Velmora
