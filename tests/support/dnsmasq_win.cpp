// DnsTestServer on Windows: there is no dnsmasq, so it never starts; the
// tests that need it skip (support/posix_tools.h).
#include "support/dns_server.h"

bool DnsTestServer::Start() {
    error_ = "dnsmasq is not available on this system";
    return false;
}

bool DnsTestServer::StartOnce(bool& portTaken) {
    portTaken = false;
    return Start();
}

void DnsTestServer::Stop() {}
