#include "images/png_codec.h"

#include <spng.h>

#include <new>

#include "services/errors.h"

namespace ombrett {

PngCodec::PngCodec(Role role) : ctx_(spng_ctx_new(role == Role::ENCODER ? SPNG_CTX_ENCODER : 0)) {
  if (!ctx_) throw std::bad_alloc();
}

PngCodec::~PngCodec() = default;

void PngCodec::Free::operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }

void PngCodec::fail(int error, const std::string& cannot) const {
  if (failure_) std::rethrow_exception(failure_);
  throw Error(cannot + ": " + spng_strerror(error));
}

}  // namespace ombrett
