/* service_control NAME paramchange: sends the service the paramchange control,
   which Wine's sc.exe cannot send. Built by the Windows test stage. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[2], "paramchange") != 0) {
        fprintf(stderr, "usage: service_control NAME paramchange\n");
        return 2;
    }
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != NULL ? OpenServiceA(manager, argv[1], SERVICE_PAUSE_CONTINUE) : NULL;
    SERVICE_STATUS status;
    if (service == NULL || !ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status)) {
        fprintf(stderr, "service_control: error %lu\n", GetLastError());
        return 1;
    }
    return 0;
}
