// The process's TLS pair.
#include "session/tls_context.h"

#include <cstring>
#include <string>

#include "base/settings.h"
#include "platform/console.h"

// Keeps one TLS pair for the whole process, loads it as the settings direct and checks it for
// renewal, printing problems as console lines. The object is made on first use and never deleted,
// so threads still running at exit keep a valid reference.
platform::TlsServer& ServerTls() {
    static platform::TlsServer* server = new platform::TlsServer;  // sessions use it until the end
    return *server;
}

bool TlsConfigured() { return SettingText(SettingId::TlsCertificate)[0] != '\0'; }

namespace {

// What settings.inf allows connections to negotiate.
platform::TlsPolicy PolicyFromSettings() {
    platform::TlsPolicy policy(std::strcmp(SettingText(SettingId::TlsMinVersion), "1.3") == 0
                                   ? platform::TlsMinimum::Tls13
                                   : platform::TlsMinimum::Tls12);
    policy.Ciphers = SettingText(SettingId::TlsCiphers);
    policy.Ciphersuites = SettingText(SettingId::TlsCiphersuites);
    return policy;
}

}  // namespace

bool LoadServerTls() {
    if (!TlsConfigured()) {
        if (SettingNumber(SettingId::Pop3sPort) == 0) return true;
        platform::WriteErrLine("pop3s_port is set, but tls_certificate is not.");
        return false;
    }
    if (SettingText(SettingId::TlsPrivateKey)[0] == '\0') {
        platform::WriteErrLine("tls_certificate is set, but tls_private_key is not.");
        return false;
    }
    std::string error, warning;
    if (!ServerTls().Load(SettingText(SettingId::TlsCertificate), SettingText(SettingId::TlsPrivateKey),
                          PolicyFromSettings(), &error, &warning)) {
        platform::WriteErrLine(error.c_str());
        return false;
    }
    if (!warning.empty()) platform::WriteErrLine(warning.c_str());
    return true;
}
