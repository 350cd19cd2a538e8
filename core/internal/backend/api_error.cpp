/*
 * Builds errors that carry an APIError payload and recognizes status 401 by that payload, not by
 * text.
 */
#include "backend/api_error.h"

#include <memory>

namespace tormel::backend {

Error apiError(int status, std::string code, std::string message) {
  auto p = std::make_shared<APIError>();
  p->status = status;
  p->code = std::move(code);
  p->message = std::move(message);
  // Made while p still owns the message; p is moved away next.
  std::string text = p->message.empty() ? "erreur " + std::to_string(status) : p->message;
  return Error(std::move(text), std::shared_ptr<const ErrorPayload>(std::move(p)));
}

bool IsUnauthorized(const Error& err) {
  const APIError* e = findAPIError(err);
  return e && e->status == 401;
}

}  // namespace tormel::backend
