// The engine's fixed job errors.
//
// Each is made once, before main runs, and never changes: every use hands out the same
// value, so callers may compare them with Err::same as well as by code. Inline variables are
// initialised before any later dynamic initialiser of a file that includes this header.
#pragma once

#include <exception>
#include <new>

#include "err/err.h"

namespace zelvane {

// The job file or the configuration file cannot be opened or read.
inline const Err E_readFile = NewErr("ebackup-read-file", "The file can not be opened or read.");
// Reported as a cancelled job; no step makes it.
inline const Err E_cancelled = NewErr("ebackup-cancelled", "The job is cancelled.");
// A signal or a stop request ended the job.
inline const Err E_terminated = NewErr("ebackup-terminated", "The job is terminated.");
// The job file is not a valid job, or a job was made without one.
inline const Err E_invalidSpec = NewErr("ebackup-invalid-spec", "The backup specification is empty or invalid.");
// A status document or log message could not be encoded.
inline const Err E_jsonEncoding = NewErr("ebackup-json-encoding", "Could not encode json document.");
// The status service did not take a status post. (The text has no full stop.)
inline const Err E_statusPost = NewErr("ebackup-status-post", "Failed to send status message to TAZ");
// Memory ran out in a job's controlling task.
inline const Err E_jobOutOfMemory = NewErr("ebackup-job-failed", "Out of memory.");

// The error of the exception being handled: `outOfMemory` when memory ran out (made
// beforehand, since making one then could fail as well), else `code` with the exception's text.
// REQUIRES: called inside a catch block.
inline Err caughtFailure(const Err& outOfMemory, const char* code) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return outOfMemory;
  } catch (const std::exception& e) {
    return NewErr(code, e.what());
  } catch (...) {
    return NewErr(code, "Unknown failure.");
  }
}

}  // namespace zelvane
