// What every driver shares.
#include "engine/driver.h"

namespace tormel::engine {

Error codedError(std::string code, const Error& err) {
  auto p = std::make_shared<CodedError>();
  p->code = std::move(code);
  return Error(err.text(), std::shared_ptr<const ErrorPayload>(std::move(p)), err);
}

}  // namespace tormel::engine
