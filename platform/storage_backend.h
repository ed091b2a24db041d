#pragma once
// The portable part of storage.h that both backends use.

#include <filesystem>
#include <string>

#include "platform/storage.h"

namespace fp {

// A new candidate name for the temporary file beside Target; callers create it exclusively
// and ask again when the name is taken.
// ShortPrefix as TReplacementOptions has it.
std::filesystem::path TemporaryNameFor(const std::filesystem::path& Target,
                                       const std::string& ShortPrefix);

}  // namespace fp
