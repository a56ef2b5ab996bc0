// A TCP relay on 127.0.0.1 in front of a server, for races: while holding is
// on, each new connection is accepted and held, nothing passing either way,
// until the test releases it (the bytes flow, late) or drops it (closed
// unanswered). Other connections pass at once.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace testsupport {

class HoldingRelay {
public:
    explicit HoldingRelay(int targetPort);
    ~HoldingRelay();
    HoldingRelay(const HoldingRelay &) = delete;
    HoldingRelay &operator=(const HoldingRelay &) = delete;

    int port() const { return port_; }
    // Whether connections accepted from now on are held.
    void hold(bool on);
    // Connections held now, and accepted in all.
    int held() const;
    int accepted() const;
    // Lets the held connections through, or closes them.
    void release();
    void drop();

private:
    enum class Fate { Held, Pass, Drop };
    struct Connection {
        int fd = -1;
        Fate fate = Fate::Pass;
        std::thread thread;
    };
    void acceptLoop();
    void serve(Connection &connection);
    void decide(Fate fate);

    int targetPort_;
    int listenFd_ = -1;
    int port_ = 0;
    int wakeFd_ = -1; // an eventfd that ends every wait at shutdown
    bool holding_ = false;
    bool stopping_ = false;
    int accepted_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Connection> connections_;
    std::thread acceptor_;
};

} // namespace testsupport
