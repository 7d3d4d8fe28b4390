// The envelope mesh of a run: a closed triangle mesh read from a PLY file, whose inside bounds the surface.
#pragma once

#include "reconstructor/Implicit.h"

#include <string>

namespace Velmora
{
namespace Program
{
// Reads the envelope mesh of a PLY file: its vertex positions, in double so that an envelope far from the
// origin keeps its shape until it is mapped near the samples, and its faces, which must all be triangles ("Not
// a simplex", in the name of `caller`, the driver's VELMORA_CALLER, after a warning that names the face), then
// checks it with CheckEnvelope. An envelope that faces inwards is turned outwards, with a warning. Errors of
// the PLY reader pass through, among them a face index that names no vertex.
Reconstructor::Poisson::EnvelopeMesh<double, 3> ReadEnvelope(const std::string &fileName, const char *caller);

// Refuses an envelope that cannot bound anything, naming the file and what is wrong: a vertex element without
// "x", "y" or "z" (`hasPositions` lists the three), no triangles, a vertex that is not finite, a triangle that
// repeats a vertex, an edge that borders one triangle (open) or more than two (doubled or branching), an edge
// that its two triangles run along in the same direction (inconsistently oriented), a closed mesh that
// encloses no volume (flat, or with a few vertices so far from the rest that the volume vanishes against its
// extent, naming the farthest), and connected parts that face opposite ways where the one facing against the
// whole is no cavity inside the others (naming a triangle of each). Vertices that no triangle uses are not
// looked at. Returns the enclosed volume: negative when the triangles face inwards. The triangles' indices must
// name vertices of the mesh.
double CheckEnvelope(const Reconstructor::Poisson::EnvelopeMesh<double, 3> &envelope, const bool hasPositions[3],
                   const std::string &fileName);
} // namespace Program
} // namespace Velmora
