// How much the program reads of each input that comes from outside: the job file, the request
// file, the configuration file, the metadata files on a volume, and the answers of the
// credentials endpoint and the status service. Each bound holds the largest real input with
// room to spare; what is longer is refused with an error that says so, before it is read whole.
// (The SOAP answers have theirs in vilib/soap.h, the copy's descriptor in dest_disk.cc.)
//
// The sizes follow from what the files hold, at their longest:
//   - a text (a path, name, id, key or token): kMaxText. The longest real one is a datastore
//     path, at most 556 bytes ("[" + a 42-byte datastore name + "] " + a 255-byte folder + "/"
//     + a 255-byte file name); 4096 holds it even with every byte written as a \u00XX escape;
//   - disks of one machine: kMaxDisks. A machine has at most 636 (256 SCSI, 256 NVMe, 120 SATA,
//     4 IDE); a job names one share per datastore, so at most one per disk and the machine's own.
//     A disk's entry costs far more memory than its shortest text ("{}"), so a job file, request
//     file or machine metadata file that lists more disks or shares than these is invalid;
//   - areas of one disk in one list: kMaxAreas, a disk of 62 TiB fragmented into a million
//     separate runs of data (or a million scattered changes between two backups). Planning
//     holds each list as 16 bytes per area, and so does reading a file of areas (read as it
//     goes, its text is never held whole), so a bound much above this would let one disk take
//     gigabytes.
#pragma once

#include <cstddef>

namespace zelvane {

inline constexpr size_t kMaxText = 4096;
inline constexpr size_t kMaxDisks = 1024;
inline constexpr size_t kMaxShares = kMaxDisks + 1;
inline constexpr size_t kMaxAreas = size_t{1} << 20;

// One area in an indented metadata file at most: 67 bytes of keys, blanks and brackets, and two
// numbers of 14 digits (a 62 TiB disk has 68,169,720,922,112 bytes).
inline constexpr size_t kMaxAreaTextBytes = 67 + 14 + 14;

// The job file: per disk 15 texts with its keys and numbers (62,464 bytes), per share 7 texts
// with their keys (29,184), the machine's three configuration files in base64 (4 bytes for 3;
// a .vmx or .vmxf is a few KiB of text, an EFI machine's nvram about 264 KiB: 8 MiB each), and
// some 40 fields of the job's own: 63,963,136 + 29,913,600 + 33,554,432 + 163,840 bytes,
// 121.7 MiB.
inline constexpr size_t kMaxJobFileBytes = size_t{128} << 20;

// The request file of the configuration-file job: the shares and four texts, 29,929,984 bytes.
inline constexpr size_t kMaxRequestFileBytes = size_t{32} << 20;

// The configuration file: key=value lines, some 20 keys with values up to kMaxText (82 KiB),
// with room for comments.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;

// "backupMetadata.json": per disk 19 members on lines of their own with the entry's brackets
// (589 bytes of keys, indentation and brackets), 7 numbers of up to 20 digits and 12 texts:
// 49,881 bytes, 51,078,144 for kMaxDisks disks.
inline constexpr size_t kMaxBackupMetadataBytes = size_t{64} << 20;

// A per-disk metadata file: the disk's 15 texts and keys (under 64 KiB), and two lists of
// kMaxAreas areas: 199,229,440 + 65,536 bytes.
inline constexpr size_t kMaxDiskMetadataBytes = size_t{256} << 20;

// The credentials answer: a user name (kMaxText) and an encrypted password (base64 of the
// initialisation vector and the padded text: 5,504 bytes), with room for keys the server adds.
inline constexpr size_t kMaxCredentialsAnswerBytes = size_t{64} << 10;

// The status service's answer to a post: only shown in a log line when the post is refused, as
// far as this bound. A post is judged by the answer's status, so a longer body is cut here
// rather than refused.
inline constexpr size_t kMaxStatusAnswerBytes = size_t{64} << 10;

// What one system command (mount, umount, mountpoint, hostid, dmidecode) prints that is kept:
// its messages and a product name. The rest is read and dropped, so the command never waits.
inline constexpr size_t kMaxCommandOutputBytes = size_t{1} << 20;

}  // namespace zelvane
