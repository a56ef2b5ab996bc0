/*
 * Starts `openssl s_server` as a child process on a port chosen before launch. It then records
 * whether that port came to accept connections. The caller must check ready(), because
 * construction does not throw when the server never listens.
 */
#include "OpensslServer.h"

namespace testsupport {

OpensslServer::OpensslServer(const IssuedCert &cert, const std::string &logFile,
                             const std::vector<std::string> &extraArgs, const std::string &address)
    : port_(freeLoopbackPort()) {
    std::vector<std::string> argv = {
        "openssl", "s_server",   "-accept", address + ":" + std::to_string(port_), "-cert", cert.certFile,
        "-key",    cert.keyFile, "-www"};
    if (!cert.chainFile.empty()) {
        argv.push_back("-cert_chain");
        argv.push_back(cert.chainFile);
    }
    // Extra arguments come last, after the certificate options.
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(argv, logFile);
    ready_ = waitForPort(address, port_);
}

} // namespace testsupport
