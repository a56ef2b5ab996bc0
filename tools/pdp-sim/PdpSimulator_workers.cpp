// The simulator's worker threads. A waiting worker accepts the next connection
// itself and serves it on its own stack, so a connection costs neither a new
// thread nor a hand-off between threads; a worker that takes a connection while
// no other one waits starts one more first, so connections held open (a silent
// fault, a slow client, a crowd of agents) never keep the next one waiting.
#include "pdp-sim/PdpSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <system_error>

#include "pdp-sim/SimLog.h"

namespace sentrel::pdpsim {
namespace {

// Workers beyond this many waiting end once they have waited kIdleLinger with
// nothing to serve: a burst of concurrent clients leaves no crowd behind.
constexpr size_t kSpareWorkers = 4;
constexpr std::chrono::milliseconds kIdleLinger{10000};

std::string peerText(const sockaddr_in &peer) {
    char address[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Each worker waits on a set of its own. With EPOLLEXCLUSIVE a new connection
// wakes one waiting worker instead of every one (the kernel tries them in the
// order they were added, so the workers that joined last stay idle and end); the
// wake pipe is added without it and wakes them all at stop().
int openWaitSet(int listenFd, int wakeFd) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return -1;
    epoll_event listening{};
    listening.events = EPOLLIN | EPOLLEXCLUSIVE;
    listening.data.fd = listenFd;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wakeFd;
    if (::epoll_ctl(set, EPOLL_CTL_ADD, listenFd, &listening) != 0 ||
        ::epoll_ctl(set, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
        const int saved = errno;
        ::close(set);
        errno = saved;
        return -1;
    }
    return set;
}

// Out of descriptors or memory: the pending connection stays readable, so
// accepting again at once would only spin until a connection ends.
bool acceptFailedForLackOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

void PdpSimulator::run() {
    std::unique_lock lock(workersMutex_);
    if (!stopping_) startWorker();
    const auto anyFinished = [this] {
        return std::any_of(workers_.begin(), workers_.end(), [](const Worker &w) { return w.finished; });
    };
    while (!stopping_) {
        workersChanged_.wait(lock, [&] { return stopping_ || anyFinished(); });
        joinFinished(lock);
    }
    // Cut the connections still open (a silent fault, a slow client) so that their
    // workers end. A worker closes its socket under this lock, so no descriptor
    // shut down here can be one already reused.
    for (const auto &w : workers_)
        if (w.fd >= 0) ::shutdown(w.fd, SHUT_RDWR);
    std::list<Worker> all;
    all.splice(all.end(), workers_);
    lock.unlock();
    for (auto &w : all)
        w.thread.join();
}

size_t PdpSimulator::workerThreads() const {
    std::lock_guard lock(workersMutex_);
    return static_cast<size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const Worker &w) { return !w.finished; }));
}

// Called with workersMutex_ held.
void PdpSimulator::startWorker() {
    Worker &w = workers_.emplace_back();
    try {
        w.thread = std::thread([this, &w] { work(w); });
        ++waiting_;
    } catch (const std::system_error &e) {
        workers_.pop_back();
        simLog("cannot start a worker thread: %s", e.what());
    }
}

// Joined outside the lock: a worker that has finished may still be on its way out.
void PdpSimulator::joinFinished(std::unique_lock<std::mutex> &lock) {
    std::list<Worker> finished;
    for (auto it = workers_.begin(); it != workers_.end();) {
        const auto next = std::next(it);
        if (it->finished) finished.splice(finished.end(), workers_, it);
        it = next;
    }
    if (finished.empty()) return;
    lock.unlock();
    for (auto &w : finished)
        w.thread.join();
    lock.lock();
}

void PdpSimulator::work(Worker &self) {
    const int waitSet = openWaitSet(listenFd_, wakePipe_[0]);
    if (waitSet < 0) {
        simLog("cannot wait for connections: %s", std::strerror(errno));
        stop();
        retire(self, true);
        return;
    }
    using Clock = std::chrono::steady_clock;
    auto idleSince = Clock::now();
    bool retired = false;
    while (!retired && !stopping_) {
        const auto left =
            kIdleLinger - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idleSince);
        epoll_event events[2];
        const int ready =
            ::epoll_wait(waitSet, events, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (stopping_) break;
        if (ready < 0 && errno != EINTR) {
            simLog("waiting for connections failed: %s", std::strerror(errno));
            stop();
            break;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ready > 0 ? ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC) : -1;
        if (fd < 0) {
            // Another worker was quicker, nothing came for a while, or the process
            // is out of descriptors.
            if (ready > 0 && acceptFailedForLackOfResources(errno)) waitOrStop(-1, 100);
            if (Clock::now() - idleSince < kIdleLinger) continue;
            retired = retire(self, false);
            idleSince = Clock::now();
            continue;
        }
        if (!take(self, fd)) {
            ::close(fd);
            break;
        }
        serve(fd, peerText(peer));
        release(self);
        idleSince = Clock::now();
    }
    ::close(waitSet);
    if (!retired) retire(self, true);
}

bool PdpSimulator::take(Worker &self, int fd) {
    std::lock_guard lock(workersMutex_);
    if (stopping_) return false;
    self.fd = fd;
    if (--waiting_ == 0) startWorker();
    return true;
}

// The socket is closed as soon as the connection is served: a client waiting for
// the end of the connection must not wait for anything else.
void PdpSimulator::release(Worker &self) {
    std::lock_guard lock(workersMutex_);
    ::close(self.fd);
    self.fd = -1;
    ++waiting_;
}

// Ends a waiting worker's service; unless `always`, only while more than the
// spare workers wait.
bool PdpSimulator::retire(Worker &self, bool always) {
    std::lock_guard lock(workersMutex_);
    if (!always && !stopping_ && waiting_ <= kSpareWorkers) return false;
    --waiting_;
    self.finished = true;
    workersChanged_.notify_all();
    return true;
}

} // namespace sentrel::pdpsim
