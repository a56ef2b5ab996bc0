// The agent operations the reply fuzzer can drive, numbered as the first byte of
// each input (modulo their number) and of each seed.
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
    kOperations
};
