/*
 * Maps error numbers to fixed English messages. Only the low 16 bits choose the message, so errno
 * detail that withErrno puts in bits 32 to 47 does not change it; for example, withErrno(SIM_E_IO,
 * 5) still gives the input/output text.
 */
#include "sim/vixdisklib/errors.h"

namespace zelvane::sim {

const char* ErrorText(VixError e) {
  // Codes from vddk/vixdisklib.h and the SIM_E_ numbers share one switch, so a clash between them
  // would not compile.
  switch (e & 0xffff) {
    case SIM_E_FAIL: return "Unknown error";
    case SIM_E_INVALID_ARG: return "One of the parameters was invalid";
    case SIM_E_FILE_NOT_FOUND: return "The file was not found";
    case VIX_E_FILE_ALREADY_LOCKED: return "The file is already in use";
    case VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT: return "The operation is not supported on this kind of connection";
    case VIX_E_BUFFER_TOOSMALL: return "The buffer is too small";
    case VIX_E_HOST_USER_PERMISSIONS: return "Insufficient permissions on the host";
    case VIX_E_HOST_DISK_INVALID_VALUE: return "Invalid value for a disk handle";
    case VIX_E_DISK_INVALIDDISK: return "The file is not a valid virtual disk";
    case VIX_E_MNTAPI_DISK_CANT_OPEN: return "Cannot open the virtual disk";
    case SIM_E_NOT_INITIALIZED: return "The disk library is not initialized";
    case SIM_E_CONFIG: return "The disk library's configuration file is invalid";
    case SIM_E_HOST_UNREACHABLE: return "Cannot connect to the host";
    case SIM_E_LOGIN: return "Cannot log in to the host: incorrect user name or password";
    case SIM_E_THUMBPRINT: return "The host's certificate does not match the expected thumbprint";
    case SIM_E_VM_NOT_FOUND: return "The virtual machine was not found on the host";
    case SIM_E_SNAPSHOT_NOT_FOUND: return "The snapshot was not found";
    case SIM_E_NO_TRANSPORT: return "None of the requested transport modes is available";
    case SIM_E_DISK_NOT_FOUND: return "The disk does not belong to the virtual machine";
    case SIM_E_READ: return "Cannot read from the virtual disk";
    case SIM_E_WRITE: return "Cannot write to the virtual disk";
    case SIM_E_RANGE: return "The sector range lies outside the disk";
    case SIM_E_READ_ONLY: return "The disk is open read-only";
    case SIM_E_NO_SUCH_KEY: return "The metadata key was not found";
    case SIM_E_METADATA: return "The metadata value cannot be read";
    case SIM_E_CLOSE: return "The disk could not be closed cleanly";
    case SIM_E_QUERY: return "The allocated blocks of the disk cannot be listed";
    case SIM_E_IO: return "Input/output error on a disk file";
    // Any number not listed gives null, so callers must check the result before using it as text.
    default: return nullptr;
  }
}

}  // namespace zelvane::sim
