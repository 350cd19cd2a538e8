#pragma once
// A refusal of the service (and of the engine, which reuses it): an HTTP status, a stable code and a text.
#include <string>

#include "base/error.h"

namespace tormel::backend {

struct APIError : ErrorPayload {
  int status = 0;
  std::string code;
  std::string message;  // may be empty
};

// An error carrying an APIError; its text is the message, or "erreur <status>" when the message is empty.
Error apiError(int status, std::string code, std::string message);

// The APIError carried by err or by one of its causes, or nullptr.
inline const APIError* findAPIError(const Error& err) { return err.find<APIError>(); }

// True exactly when err is, or wraps, an APIError with status 401.
bool IsUnauthorized(const Error& err);

}  // namespace tormel::backend
