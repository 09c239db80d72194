/* The C interface of the virtual disk library, as this program uses it.
 *
 * These declarations are our own: they state what the binding passes to the library and
 * what it gets back, no more. The binding resolves every function below by name with dlsym
 * at initialisation (vddk/library.cc); the simulated library in sim/vixdisklib implements
 * exactly this set.
 *
 * Conventions of the interface:
 * - Every call that can fail returns a VixError, 0 on success. Only its low 16 bits carry
 *   the error's identity; higher bits may hold extra detail.
 * - Texts handed in are borrowed for the call; the library keeps copies where it needs them.
 * - Everything the library allocates for the caller (error texts, connect parameter blocks,
 *   disk information, block lists) is given back through the matching Free function.
 * - Positions and lengths of disk data are in 512-byte sectors.
 */
#ifndef ZELVANE_VDDK_VIXDISKLIB_H_
#define ZELVANE_VDDK_VIXDISKLIB_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t VixError;
#define VIX_OK ((VixError)0)

/* Log callback: a printf format and its arguments. Called from any library thread. */
typedef void VixDiskLibGenericLogFunc(const char* fmt, va_list args);

/* Progress callback of long operations: answers non-zero to go on. */
typedef int (*VixDiskLibProgressFunc)(void* progressData, int percentCompleted);

typedef struct VixDiskLibConnectionObj* VixDiskLibConnection;
typedef struct VixDiskLibHandleObj* VixDiskLibHandle;

enum { VIXDISKLIB_CRED_UID = 1 };

/* Connect parameter block, made by VixDiskLib_AllocateConnectParams. The string fields are
 * owned by the block (allocated with malloc, freed by VixDiskLib_FreeConnectParams). */
typedef struct VixDiskLibConnectParams {
  char* vmxSpec;      /* "moRef=<id>" of the virtual machine; none for local files */
  char* serverName;   /* vCenter or ESXi host; none for local files */
  char* thumbPrint;   /* SHA-1 of the host's certificate, "AA:BB:..." */
  uint32_t credType;  /* VIXDISKLIB_CRED_UID */
  char* userName;
  char* password;
  uint32_t port;      /* 0: the library's default */
} VixDiskLibConnectParams;

typedef struct VixDiskLibGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
} VixDiskLibGeometry;

/* Adapter types as VixDiskLibInfo reports them. */
enum {
  VIXDISKLIB_ADAPTER_IDE = 1,
  VIXDISKLIB_ADAPTER_SCSI_BUSLOGIC = 2,
  VIXDISKLIB_ADAPTER_SCSI_LSILOGIC = 3,
  VIXDISKLIB_ADAPTER_UNKNOWN = 256
};

typedef struct VixDiskLibInfo {
  VixDiskLibGeometry biosGeo;
  VixDiskLibGeometry physGeo;
  uint64_t capacity;          /* sectors */
  uint32_t adapterType;
  int32_t numLinks;
  char* parentFileNameHint;   /* none for a disk without parent */
  char* uuid;                 /* none when the disk has no uuid */
  uint32_t logicalSectorSize;
  uint32_t physicalSectorSize;
} VixDiskLibInfo;

typedef struct VixDiskLibBlock {
  uint64_t offset; /* sectors */
  uint64_t length; /* sectors */
} VixDiskLibBlock;

typedef struct VixDiskLibBlockList {
  uint32_t numBlocks;
  VixDiskLibBlock blocks[1]; /* numBlocks entries */
} VixDiskLibBlockList;

/* Open flags, handed to the library unchanged. */
enum {
  VIXDISKLIB_FLAG_OPEN_UNBUFFERED = 1,
  VIXDISKLIB_FLAG_OPEN_SINGLE_LINK = 2,
  VIXDISKLIB_FLAG_OPEN_READ_ONLY = 4,
  VIXDISKLIB_FLAG_OPEN_COMPRESSION_ZLIB = 16,
  VIXDISKLIB_FLAG_OPEN_COMPRESSION_FASTLZ = 32,
  VIXDISKLIB_FLAG_OPEN_COMPRESSION_SKIPZ = 64,
  VIXDISKLIB_FLAG_OPEN_COMPRESSION_MASK = 1008
};

enum {
  VIXDISKLIB_SECTOR_SIZE = 512,
  VIXDISKLIB_MIN_CHUNK_SIZE = 128,   /* sectors */
  VIXDISKLIB_MAX_CHUNK_NUMBER = 524288 /* chunks per allocated-block query */
};

/* Error numbers the interface itself defines (the rest are the library's own). */
#define VIX_E_FILE_ALREADY_LOCKED ((VixError)15)
#define VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT ((VixError)20)
#define VIX_E_BUFFER_TOOSMALL ((VixError)24)
#define VIX_E_HOST_USER_PERMISSIONS ((VixError)3014)
#define VIX_E_HOST_DISK_INVALID_VALUE ((VixError)14003)
#define VIX_E_DISK_INVALIDDISK ((VixError)16063)
#define VIX_E_MNTAPI_DISK_CANT_OPEN ((VixError)24006)

/* The functions, as types for dlsym and as declarations for the library itself. */
#define ZELVANE_VIXDISKLIB_FUNCTIONS(X)                                                          \
  X(VixError, VixDiskLib_InitEx,                                                                 \
    (uint32_t majorVersion, uint32_t minorVersion, VixDiskLibGenericLogFunc* log,              \
     VixDiskLibGenericLogFunc* warn, VixDiskLibGenericLogFunc* panic, const char* libDir,      \
     const char* configFile))                                                                   \
  X(void, VixDiskLib_Exit, (void))                                                               \
  X(char*, VixDiskLib_GetErrorText, (VixError err, const char* locale))                          \
  X(void, VixDiskLib_FreeErrorText, (char* text))                                                \
  X(VixDiskLibConnectParams*, VixDiskLib_AllocateConnectParams, (void))                          \
  X(void, VixDiskLib_FreeConnectParams, (VixDiskLibConnectParams * params))                      \
  X(VixError, VixDiskLib_PrepareForAccess,                                                      \
    (const VixDiskLibConnectParams* params, const char* identity))                              \
  X(VixError, VixDiskLib_ConnectEx,                                                             \
    (const VixDiskLibConnectParams* params, int readOnly, const char* snapshotRef,             \
     const char* transportModes, VixDiskLibConnection* connection))                            \
  X(VixError, VixDiskLib_EndAccess, (const VixDiskLibConnectParams* params, const char* identity)) \
  X(VixError, VixDiskLib_Disconnect, (VixDiskLibConnection connection))                          \
  X(VixError, VixDiskLib_Cleanup,                                                               \
    (const VixDiskLibConnectParams* params, uint32_t* numCleanedUp, uint32_t* numRemaining))   \
  X(VixError, VixDiskLib_Open,                                                                  \
    (VixDiskLibConnection connection, const char* path, uint32_t flags,                        \
     VixDiskLibHandle* diskHandle))                                                             \
  X(VixError, VixDiskLib_Close, (VixDiskLibHandle diskHandle))                                   \
  X(VixError, VixDiskLib_Read,                                                                  \
    (VixDiskLibHandle diskHandle, uint64_t startSector, uint64_t numSectors, uint8_t* readBuffer)) \
  X(VixError, VixDiskLib_Write,                                                                 \
    (VixDiskLibHandle diskHandle, uint64_t startSector, uint64_t numSectors,                   \
     const uint8_t* writeBuffer))                                                               \
  X(VixError, VixDiskLib_GetInfo, (VixDiskLibHandle diskHandle, VixDiskLibInfo** info))         \
  X(void, VixDiskLib_FreeInfo, (VixDiskLibInfo * info))                                          \
  X(const char*, VixDiskLib_GetTransportMode, (VixDiskLibHandle diskHandle))                     \
  X(VixError, VixDiskLib_QueryAllocatedBlocks,                                                  \
    (VixDiskLibHandle diskHandle, uint64_t startSector, uint64_t numSectors, uint64_t chunkSize, \
     VixDiskLibBlockList** blockList))                                                          \
  X(VixError, VixDiskLib_FreeBlockList, (VixDiskLibBlockList * blockList))                       \
  X(VixError, VixDiskLib_ReadMetadata,                                                          \
    (VixDiskLibHandle diskHandle, const char* key, char* buf, size_t bufLen, size_t* requiredLen)) \
  X(VixError, VixDiskLib_WriteMetadata,                                                         \
    (VixDiskLibHandle diskHandle, const char* key, const char* val))                            \
  X(VixError, VixDiskLib_GetMetadataKeys,                                                       \
    (VixDiskLibHandle diskHandle, char* keysBuffer, size_t bufLen, size_t* requiredLen))

/* Declarations (the library defines them; the binding never links against them). */
#define ZELVANE_VIXDISKLIB_DECLARE(ret, name, args) ret name args;
ZELVANE_VIXDISKLIB_FUNCTIONS(ZELVANE_VIXDISKLIB_DECLARE)
#undef ZELVANE_VIXDISKLIB_DECLARE

#ifdef __cplusplus
}
#endif

#endif /* ZELVANE_VDDK_VIXDISKLIB_H_ */
