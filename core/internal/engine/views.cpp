// The engine's own refusals and the clamp of a requested pause.
#include "engine/views.h"

#include <algorithm>

#include "backend/api_error.h"

namespace tormel::engine {

Error apiErr(int status, const std::string& code) { return backend::apiError(status, code, code); }

std::chrono::milliseconds pauseMinutes(int64_t minutes) {
  if (minutes <= 0) return std::chrono::milliseconds(0);
  return std::chrono::minutes(std::min(minutes, kMaxPauseMinutes));
}

}  // namespace tormel::engine
