#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/platform/entries.h"

namespace fp {

bool MakeFifo(const std::filesystem::path& Path) { return mkfifo(Path.c_str(), 0666) == 0; }

bool MakeSocket(const std::filesystem::path& Path) {
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  if (Path.native().size() >= sizeof Address.sun_path) return false;
  std::strcpy(Address.sun_path, Path.c_str());
  const int Socket = socket(AF_UNIX, SOCK_STREAM, 0);
  if (Socket < 0) return false;
  // The name stays after the socket is closed, a socket entry nobody listens on.
  const bool Bound = bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
  close(Socket);
  return Bound;
}

}  // namespace fp
