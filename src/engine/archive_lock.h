// Internals of the per-archive lock, for tests.
#pragma once

#include <cstddef>

namespace kestrune::engine {

// Number of archive paths that currently have a holder or a waiter.
size_t ArchiveLockPathsInUse();

}  // namespace kestrune::engine
