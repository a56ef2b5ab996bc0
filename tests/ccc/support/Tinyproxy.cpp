/*
 * Runs tinyproxy as a foreground child process. Its configuration file is written into `dir`: the
 * proxy listens only on loopback, accepts only loopback clients and allows CONNECT only to
 * allowedConnectPort. The constructor waits for the port and records the result in ready_ instead
 * of throwing.
 */
#include "Tinyproxy.h"

namespace testsupport {

Tinyproxy::Tinyproxy(const std::string &dir, int allowedConnectPort) : port_(freeLoopbackPort()) {
    const std::string config = dir + "/tinyproxy.conf";
    // The port comes from freeLoopbackPort before tinyproxy starts, so the test knows it without
    // asking the proxy.
    writeFile(config, "Port " + std::to_string(port_) +
                          "\n"
                          "Listen 127.0.0.1\n"
                          "Timeout 30\n"
                          "MaxClients 10\n"
                          "Allow 127.0.0.1\n"
                          "ConnectPort " +
                          std::to_string(allowedConnectPort) +
                          "\n"
                          "LogLevel Info\n");
    // The -d flag keeps tinyproxy in the foreground, so the ChildProcess owns the running proxy
    // itself. Its output goes to tinyproxy.log.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", config},
                                              dir + "/tinyproxy.log");
    ready_ = waitForPort(port_);
}

} // namespace testsupport
