// The Windows service: registering the program with the Service Control
// Manager, removing it, and the run that the manager starts. Other systems have
// their own service managers (systemd: pop3server.service); there each call
// refuses with a line that says so.
#pragma once

namespace platform {

inline constexpr const char* kServiceName = "pop3server";

// Each call writes its own line and gives the exit status: 0 done, 1 a system
// call failed, 2 not possible (no such directory, not Windows, not started by
// the service manager).

// Registers the service, started at boot, to run the server in store (an
// existing directory, taken as a full path).
int InstallService(const char* store);

// Stops the service if it runs and removes it.
int RemoveService();

// What the service manager starts: reports to the manager, makes store the
// working directory, sends console output to pop3server.log there, gives the
// console "start" as its input and calls serve, which runs the server. The stop
// control ends the process with status 0.
int RunService(const char* store, int (*serve)());

// Called by EndProcess as the process ends with status: in a service run that
// has not yet told the manager it stopped, tells it so with that status, so
// that a server that ends itself (a port in use, a bad setting) shows as stopped
// with its code rather than as a process that vanished. Elsewhere it does nothing.
void ReportServiceEnd(int status);

}  // namespace platform
