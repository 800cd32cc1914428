// The POP3 state of a session: exactly one flag set, moving only forward.
#pragma once

class SessionState {
public:
    void EnterTransaction() { Authorization = 0, Transaction = 1, Update = 0; }
    void EnterUpdate() { Authorization = 0, Transaction = 0, Update = 1; }
    bool IsAuthorization() const { return Authorization != 0; }
    bool IsTransaction() const { return Transaction != 0; }
    bool IsUpdate() const { return Update != 0; }

private:
    unsigned char Authorization = 1;
    unsigned char Transaction = 0;
    unsigned char Update = 0;
};
