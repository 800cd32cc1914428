// The Windows service: install and remove through the Service Control Manager,
// and the service run that the manager starts, which serves a store directory
// as if the operator had typed "start" there, reads its settings again on the
// paramchange control and ends on the stop control.
#include "platform/service.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

#include "platform/console.h"
#include "platform/process.h"

namespace platform {

namespace {

constexpr const char* kDisplayName = "POP3 server";
constexpr const char* kDescription = "Serves the mailboxes of one mail store directory over POP3 (pop3server).";
constexpr const char* kLogFile = "pop3server.log";
constexpr const char* kConsoleScript = "start\n";
// The account the server runs as: without rights beyond the store directory,
// which the operator grants it. Any user may bind a port below 1024 on Windows.
constexpr const char* kServiceAccount = "NT AUTHORITY\\LocalService";
constexpr DWORD kRestartDelayMs = 5000;
constexpr int kFailure = 1;
constexpr int kRefused = 2;

int Fail(const char* call) {
    char message[160];
    std::snprintf(message, sizeof message, "pop3server: --service: %s failed with error ", call);
    WriteErrCode(message, static_cast<long>(GetLastError()));
    return kFailure;
}

bool IsDirectory(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int RefuseStore(const char* store) {
    char line[MAX_PATH + 96];
    std::snprintf(line, sizeof line, "pop3server: the store directory \"%s\" does not exist", store);
    WriteErrLine(line);
    return kRefused;
}

// Appends text to line (size bytes); false when it does not fit.
bool Append(char* line, std::size_t size, const char* text) {
    std::size_t used = std::strlen(line);
    std::size_t length = std::strlen(text);
    if (used + length + 1 > size) return false;
    std::memcpy(line + used, text, length + 1);
    return true;
}

// A path as one quoted argument of a command line: backslashes before the
// closing quote are doubled, or the C run-time would read the quote as text.
// Windows paths hold no quote of their own.
bool AppendQuoted(char* line, std::size_t size, const char* path) {
    if (!Append(line, size, "\"") || !Append(line, size, path)) return false;
    for (std::size_t end = std::strlen(path); end > 0 && path[end - 1] == '\\'; --end) {
        if (!Append(line, size, "\\")) return false;
    }
    return Append(line, size, "\"");
}

// "<this program>" --service run "<store>", what the manager starts.
bool BuildServiceCommand(const char* store, char* command, std::size_t size) {
    char program[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    if (length == 0 || length >= sizeof program) return false;
    command[0] = '\0';
    return AppendQuoted(command, size, program) && Append(command, size, " --service run ") &&
           AppendQuoted(command, size, store);
}

// A server that ends by a failure is started again, as systemd's Restart=on-failure.
void DescribeService(SC_HANDLE service) {
    SERVICE_DESCRIPTIONA description{const_cast<char*>(kDescription)};
    ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description);
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, kRestartDelayMs},
                            {SC_ACTION_RESTART, kRestartDelayMs},
                            {SC_ACTION_RESTART, kRestartDelayMs}};
    SERVICE_FAILURE_ACTIONSA actions{};
    actions.dwResetPeriod = 24 * 60 * 60;
    actions.cActions = 3;
    actions.lpsaActions = restart;
    ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
}

class ManagerHandle {
public:
    explicit ManagerHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ManagerHandle() {
        if (handle_ != nullptr) CloseServiceHandle(handle_);
    }
    ManagerHandle(const ManagerHandle&) = delete;
    ManagerHandle& operator=(const ManagerHandle&) = delete;
    SC_HANDLE get() const { return handle_; }

private:
    SC_HANDLE handle_;
};

// --- the run the manager starts ---

SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status{};
const char* service_store = nullptr;
int (*service_serve)() = nullptr;
HANDLE stop_requested = nullptr;

void Report(DWORD state, DWORD exit_code) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE : 0;
    status.dwWin32ExitCode = exit_code;
    status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
    status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : status.dwCheckPoint + 1;
    SetServiceStatus(status_handle, &status);
}

}  // namespace

void ReportServiceEnd(int exit_status) {
    if (status_handle == nullptr || status.dwCurrentState == SERVICE_STOPPED) return;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    Report(SERVICE_STOPPED, exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

namespace {

// Ends the process once the stop control came. Ending it is what the console
// does on exit (buffered output written first); the server keeps no other
// state that needs an orderly end.
DWORD WINAPI StopWhenAsked(void*) {
    WaitForSingleObject(stop_requested, INFINITE);
    RunBeforeEnd();  // the sessions' transcript lines, before the manager hears of the stop
    WriteOut("The service is stopped.\n");
    FlushOut();
    Report(SERVICE_STOPPED, NO_ERROR);
    EndProcess(0);
}

DWORD WINAPI ReloadAsAsked(void*) {
    RunReload();
    return 0;
}

// Runs on the dispatcher's thread, which must answer the manager before the
// process ends: the end is left to StopWhenAsked. The settings are read again
// on a thread of their own, so that the manager gets its answer at once.
DWORD WINAPI HandleControl(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING, NO_ERROR);
        SetEvent(stop_requested);
        return NO_ERROR;
    }
    if (control == SERVICE_CONTROL_PARAMCHANGE) {
        HANDLE reloader = CreateThread(nullptr, 0, ReloadAsAsked, nullptr, 0, nullptr);
        if (reloader == nullptr) return GetLastError();
        CloseHandle(reloader);
        return NO_ERROR;
    }
    if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
    return ERROR_CALL_NOT_IMPLEMENTED;
}

// The working directory, the console and the thread that ends the process on
// the stop control: NO_ERROR, or what kept the service from running.
DWORD PrepareRun() {
    if (!SetCurrentDirectoryA(service_store)) return ERROR_PATH_NOT_FOUND;
    // A service has no console: its output goes to a log in the store, and the
    // console reads its script in place of standard input.
    if (!SendConsoleOutputTo(kLogFile)) return ERROR_ACCESS_DENIED;
    UseScriptedInput(kConsoleScript);
    stop_requested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop_requested == nullptr) return GetLastError();
    HANDLE stopper = CreateThread(nullptr, 0, StopWhenAsked, nullptr, 0, nullptr);
    if (stopper == nullptr) return GetLastError();
    CloseHandle(stopper);
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, char**) {
    status_handle = RegisterServiceCtrlHandlerExA(kServiceName, HandleControl, nullptr);
    if (status_handle == nullptr) return;
    Report(SERVICE_START_PENDING, NO_ERROR);
    DWORD prepared = PrepareRun();
    if (prepared != NO_ERROR) {
        Report(SERVICE_STOPPED, prepared);
        return;
    }
    Report(SERVICE_RUNNING, NO_ERROR);
    // The server ends the process itself; a return is the end of serving.
    int result = service_serve();
    Report(SERVICE_STOPPED, result == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

}  // namespace

int InstallService(const char* store) {
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(store, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full || !IsDirectory(full)) return RefuseStore(store);
    char command[2 * MAX_PATH + 64];
    if (!BuildServiceCommand(full, command, sizeof command)) return RefuseStore(store);
    ManagerHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (manager.get() == nullptr) return Fail("OpenSCManager");
    ManagerHandle service(CreateServiceA(manager.get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command,
                                         nullptr, nullptr, nullptr, kServiceAccount, ""));
    if (service.get() == nullptr) return Fail("CreateService");
    DescribeService(service.get());
    char line[MAX_PATH + 128];
    std::snprintf(line, sizeof line, "The service \"%s\" is installed for the store %s; start it with: sc start %s\n",
                  kServiceName, full, kServiceName);
    WriteOut(line);
    return 0;
}

int RemoveService() {
    ManagerHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) return Fail("OpenSCManager");
    ManagerHandle service(OpenServiceA(manager.get(), kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (service.get() == nullptr) return Fail("OpenService");
    SERVICE_STATUS current{};
    if (QueryServiceStatus(service.get(), &current) && current.dwCurrentState != SERVICE_STOPPED) {
        ControlService(service.get(), SERVICE_CONTROL_STOP, &current);
    }
    if (!DeleteService(service.get())) return Fail("DeleteService");
    char line[96];
    std::snprintf(line, sizeof line, "The service \"%s\" is removed.\n", kServiceName);
    WriteOut(line);
    return 0;
}

int RunService(const char* store, int (*serve)()) {
    if (!IsDirectory(store)) return RefuseStore(store);
    service_store = store;
    service_serve = serve;
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kServiceName), ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table)) return 0;
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return Fail("StartServiceCtrlDispatcher");
    WriteErrLine(
        "pop3server: --service run is what the service manager starts; at a console, run "
        "pop3server without arguments in the store directory");
    return kRefused;
}

}  // namespace platform
