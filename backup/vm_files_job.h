// The configuration-file job: copies a virtual machine's three configuration files (vmx, vmxf,
// nvram) out of a backup on the storage shares into a folder on the proxy.
//
// The shares of the request are mounted with fixed settings (1 MiB NFS blocks, NFS version 4,
// no configured mount options), no in-use marker is made, and the volumes are unmounted again
// at the end unless another run of this proxy and job session still marks them. Every file is
// looked for on every share; a share that does not hold it logs a failed copy. Nothing of this
// changes the result: the job reports only through log lines.
//
// The output folder is "/tmp/<vmId>-<jobSessionId>", mode 0755, left in place. The request's
// texts never lead a file outside its place: the virtual machine id is one path element, a
// source is read only beneath its volume (no "..", no link leads off it; see volume_path.h), a
// path holding a control character is refused before anything is mounted, and the folder and
// its files are never written through a symbolic link (another user could have planted one
// under /tmp).
#pragma once

#include <string>

#include "backup/spec.h"
#include "backup/volume_path.h"
#include "err/err.h"

namespace zelvane {

// Runs the job. Always returns 0, the exit status of the mode.
int GetVmFiles(const GetVMConfigFiles& args);

// The most a configuration file may hold. The real ones are a few KiB (an nvram file less than
// a MiB); a longer one (a sparse file on the share costs its writer nothing) would fill the
// proxy's /tmp.
inline constexpr int64_t kMaxVmFileBytes = 64 << 20;

// Copies the regular file `src` of a volume, reached beneath it, to `dst`, creating or
// truncating dst (mode 0666 less the umask). src is opened first, so a missing source leaves an
// existing target untouched; so does a source longer than `maxBytes`, which is refused (one that
// grows past it while copied fails the copy). dst is never opened through a symbolic link.
// Empty on success.
error Copy(const VolumePath& src, const std::string& dst, int64_t maxBytes = kMaxVmFileBytes);

// The output folder of a request: "/tmp/" + vmId as one path element + "-" + jobSessionId.
std::string vmFilesFolder(const GetVMConfigFiles& args);

}  // namespace zelvane
