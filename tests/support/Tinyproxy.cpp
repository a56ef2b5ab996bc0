/*
 * Runs tinyproxy in the foreground with a generated configuration and counts CONNECT requests in
 * its log. The constructor writes tinyproxy.conf into dir, starts the process with output to
 * tinyproxy.log, then waits for the port to accept connections.
 */
#include "Tinyproxy.h"

namespace testsupport {

Tinyproxy::Tinyproxy(const std::string &dir, int allowedConnectPort, const Options &options)
    : port_(options.port != 0 ? options.port : freeLoopbackPort()) {
    const std::string config = dir + "/tinyproxy.conf";
    std::string text = "Port " + std::to_string(port_) +
                       "\n"
                       "Listen " +
                       options.listen +
                       "\n"
                       "Timeout 30\n"
                       "MaxClients 10\n"
                       "Allow 127.0.0.1\n"
                       "ConnectPort " +
                       std::to_string(allowedConnectPort) +
                       "\n"
                       "LogLevel Info\n";
    // BasicAuth is written only when a user is given; the password may be empty.
    if (!options.authUser.empty())
        text += "BasicAuth " + options.authUser + " " + options.authPassword + "\n";
    writeFile(config, text);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", config},
                                              dir + "/tinyproxy.log");
    // If the port never opens, ready_ stays false rather than the constructor failing.
    ready_ = waitForPort(options.listen, port_);
}

int Tinyproxy::connectRequests() const {
    // tinyproxy logs each request line as "Request (file descriptor N): CONNECT ...".
    const std::string text = output();
    const std::string needle = "): CONNECT ";
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

} // namespace testsupport
