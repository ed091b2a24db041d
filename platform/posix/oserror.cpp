#include "platform/posix/oserror.h"

#include <cerrno>
#include <cstring>

#include "format/pathbytes.h"

namespace fp {

TErrorKind ErrorKindOf(int Error) {
  switch (Error) {
    case ENOENT:
    case ENOTDIR:
      return TErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return TErrorKind::AccessDenied;
    case ENOSPC:
    case EDQUOT:
      return TErrorKind::NoSpace;
    case EIO:
      return TErrorKind::IoError;
    case EAGAIN:  // also EWOULDBLOCK: a lease is held, or the file is claimed here
    case EBUSY:
    case ETXTBSY:
      return TErrorKind::InUse;
    default:
      return TErrorKind::Other;
  }
}

int NativeError(TErrorKind Kind) {
  switch (Kind) {
    case TErrorKind::NotFound:
      return ENOENT;
    case TErrorKind::AccessDenied:
      return EACCES;
    case TErrorKind::NoSpace:
      return ENOSPC;
    case TErrorKind::IoError:
      return EIO;
    case TErrorKind::InUse:
      return EAGAIN;
    case TErrorKind::Other:
      break;
  }
  // Not EINVAL or ENOSYS, which make some callers try another way rather than fail.
  return EPROTO;
}

std::string PosixErrorText(const std::string& What, const std::filesystem::path& Path, int Error) {
  std::string Text = What;
  if (!Path.empty()) Text += " " + QuotedPath(Path);
  return Text + ". " + std::strerror(Error);
}

}  // namespace fp
