#pragma once
// The folder watcher: the worker thread and the release test.

#include <filesystem>

// The release test: answers true while FileName is still in use (do not archive it yet), false
// once it is released. A file counts as in use when it cannot be opened for reading and
// writing with no sharing; a read-only file counts as in use for as long as it exists and is
// never touched. Otherwise the attributes are put into a known state first: archive, hidden and
// system are kept and every other mark an attribute write can change (not-content-indexed,
// temporary, offline, ...) is cleared. Reports no errors. Worker thread only; keeps no state.
bool IsFileInUse(const std::filesystem::path& FileName);
