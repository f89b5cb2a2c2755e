/*
 * Searches an Error's chain of causes from the outside in, and lengthens that chain in wrap().
 */
#include "base/error.hpp"

namespace tolvex {

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

int Error::httpStatus() const {
  // The outermost non-zero status wins.
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->httpStatus_) return e->httpStatus_;
  return 0;
}

int Error::exitCode() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->exitCode_) return e->exitCode_;
  return 0;
}

Error wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + ": " + cause.message());
  // Moved only after its message was copied above.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace tolvex
