// The one table that turns Linux errors into OS/2 return codes.
#include <cerrno>

#include "os2/linux/codes/codes.h"

namespace lx {

APIRET CodeFromErrno(int err, Op op) {
    switch (err) {
    case 0:
        return NO_ERROR;
    case EIO:
    case ENODATA:
    case EILSEQ:
        // A medium error: reads report a bad sector, writes a write fault.
        // The block layer gives EIO on some paths and ENODATA for a medium
        // error (SCSI, SATA, NVMe); EILSEQ is a protection-information error.
        if (op == Op::Read) return ERROR_CRC;
        if (op == Op::Write || op == Op::Flush) return ERROR_WRITE_FAULT;
        return ERROR_GEN_FAILURE;
    case ENOMEDIUM:
        return ERROR_NOT_READY;
    case ENOENT:
    case ENXIO:
    case ENODEV:
        // At open time the letter or disk has nothing behind it; later the
        // device went away (a disk taken offline answers ENODEV).
        return op == Op::Open ? ERROR_INVALID_DRIVE : ERROR_NOT_READY;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        // A path that leads nowhere: no device there.
        return op == Op::Open ? ERROR_INVALID_DRIVE : ERROR_GEN_FAILURE;
    case ENOTCONN:
    case ESHUTDOWN:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case ENOLINK:
        // The device stopped answering: a server behind it went away, a
        // command timed out, the transport failed.
        return ERROR_NOT_READY;
    case EBADE:
        // A reservation conflict: another host holds the device reserved.
        return ERROR_LOCK_VIOLATION;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EBUSY:
        return op == Op::Door ? ERROR_DRIVE_LOCKED : ERROR_SHARING_VIOLATION;
    case EWOULDBLOCK:
        return op == Op::Lock ? ERROR_DRIVE_LOCKED : ERROR_SHARING_VIOLATION;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        // Door commands on something that is no optical drive (loop devices
        // answer EINVAL) are not supported there.
        return op == Op::Door ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER;
    case ENOTTY:
    case EOPNOTSUPP:
    case ENOSYS:
        return op == Op::Door ? ERROR_NOT_SUPPORTED : ERROR_INVALID_FUNCTION;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

}  // namespace lx
