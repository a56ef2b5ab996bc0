// The operations the reply fuzzer can drive, numbered as the first byte of each
// input (modulo their number) and of each seed: the bare exchange, the agent's
// operations, then the tunnel client's. New ones go at the end, so that the
// numbers of the seeds already kept stay valid.
#pragma once

enum ReplyOperation {
    kRequest,
    kHello,
    kMethods,
    kSessionConfig,
    kAuth,
    kReauth,
    kKeepAlive,
    kLogout,
    kTunnelHello,
    kTunnelLocation,
    kTunnelAuth,
    kTunnelSettings,
    kTunnelKeys,
    kEnroll,
    kRenew,
    kOperations
};

inline bool isTunnelOperation(int operation) {
    return operation >= kTunnelHello;
}
