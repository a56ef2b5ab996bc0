// Loads desktop-policy scripts into nftables through libnftables. The work on a
// policy (checking its text, building the script, the transaction) runs on a
// thread of its own, one job after the other, so that a policy of thousands of
// rules never holds up the helper's configuration updates. One libnftables
// context (one netlink socket) serves the helper's whole run: the table carries
// nftables' owner flag, so only this helper can change it and the kernel
// removes it when the socket closes, also when the helper is killed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct nft_ctx;

namespace sentrel::tunnel {

class DesktopPolicyLoader {
public:
    explicit DesktopPolicyLoader(std::string table);
    ~DesktopPolicyLoader(); // stop() and the context released
    DesktopPolicyLoader(const DesktopPolicyLoader &) = delete;
    DesktopPolicyLoader &operator=(const DesktopPolicyLoader &) = delete;

    // Runs job on the loader's thread after the jobs before it.
    void submit(std::function<void()> job);
    // For a job: loads the script that creates the table; the table loaded
    // before, if any, is deleted in the same transaction. False with what
    // nftables said, and the table as it was.
    bool load(const std::string &script, std::string *error);
    // Waits for the job under way, drops the rest and removes the table.
    // False with the reason when the table could not be removed.
    bool stop(std::string *error);

private:
    void run();
    bool runScript(const std::string &script, std::string *error);

    const std::string table_;
    nft_ctx *ctx_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool loaded_ = false; // only the loader's thread and stop() (after the join) touch it
    std::thread thread_;
};

} // namespace sentrel::tunnel
