#include <signal.h>

#include "program.h"

void AskToClose(TChildProcess& Process) { kill(static_cast<pid_t>(Process.Id()), SIGTERM); }

std::optional<std::string> TakeMessageBox(TChildProcess&) { return std::nullopt; }
