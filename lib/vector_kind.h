// The kinds of vector instructions the matchers are written for, and which
// of them this processor runs: the widest is chosen when the program runs.
#pragma once

namespace ombrett {

enum class VectorKind { SCALAR, SSE41, AVX2 };

// The widest kind this processor runs.
VectorKind bestVectorKind();
// True where this processor runs `kind`.
bool runsVectorKind(VectorKind kind);

}  // namespace ombrett
