/*
 * Tests the processor for each vector kind and keeps the widest one found for later calls; built
 * without OMBRETT_X86_KERNELS, it settles on SCALAR.
 */
#include "vector_kind.h"

namespace ombrett {

bool runsVectorKind(VectorKind kind) {
  switch (kind) {
    case VectorKind::SCALAR:
      return true;
#ifdef OMBRETT_X86_KERNELS
    case VectorKind::SSE41:
      return __builtin_cpu_supports("sse4.1") != 0;
    case VectorKind::AVX2:
      return __builtin_cpu_supports("avx2") != 0;
#else
    case VectorKind::SSE41:
    case VectorKind::AVX2:
      return false;  // no vector code is built for this processor
#endif
  }
  return false;
}

VectorKind bestVectorKind() {
  // Set on the first call, which the language guards against concurrent callers; later calls query
  // nothing.
  static const VectorKind best = runsVectorKind(VectorKind::AVX2)    ? VectorKind::AVX2
                                 : runsVectorKind(VectorKind::SSE41) ? VectorKind::SSE41
                                                                     : VectorKind::SCALAR;
  return best;
}

}  // namespace ombrett
