#pragma once
// The gateway check: the software a gateway announces must be in the service's public registry.
#include <string>
#include <vector>

#include "backend/records.h"
#include "base/error.h"

namespace tormel::attest {

inline const Error ErrNoMeasurement = Error::sentinel("empreinte absente");
inline const Error ErrVersionMismatch = Error::sentinel("version annoncée différente de celle du registre");
inline const Error ErrNotInRegistry = Error::sentinel("empreinte absente du registre public");

// The first registry entry whose measurement matches the attestation's, as the registry gave it; or one
// of the three errors above.
Result<backend::RegistryVersion> verify(const backend::Attestation& att,
                                        const std::vector<backend::RegistryVersion>& registry);

// The reason code of a failed check: "no_measurement", "version_mismatch", "not_in_registry", or
// "unverifiable" for any other error.
std::string reason(const Error& err);

}  // namespace tormel::attest
