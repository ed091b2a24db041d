#pragma once
// The backends' side of the fault seam (faults.h).

#include <filesystem>
#include <optional>

#include "platform/faults.h"

namespace fp {

// Counts one call of kind Call on Path (and Other, for a rename) and answers the error it must
// fail with, or nullopt for a call that goes on to the system.
std::optional<TErrorKind> InjectedFailure(TSyscall Call, const std::filesystem::path& Path = {},
                                          const std::filesystem::path& Other = {});

}  // namespace fp
