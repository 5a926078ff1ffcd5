// The wire trace any program can switch on: DIVOR_TRACE in the environment
// names a file, and every handle CT_open gives out while it is set appends
// the library's trace of its exchanges with the reader to that file, with
// the secrets redacted as in every trace (SecretScope).
#pragma once

#include <cstdint>

namespace divor {

struct TraceEvent;

// Reads DIVOR_TRACE; when it names a file that opens for appending, the
// exchanges of `handle` are written to it until CloseTraceFile.
void OpenTraceFile(int32_t handle);
void CloseTraceFile(int32_t handle);

// Whether any handle has a trace file: one atomic load.
bool TraceFilesOpen();

// Appends one traced command or answer to its handle's file, if it has one.
void WriteTraceFile(const TraceEvent& event);

}  // namespace divor
