// Loads desktop-policy scripts into nftables through libnftables, on a thread of
// its own so that a policy of thousands of rules never holds up the helper's
// configuration updates. One libnftables context (one netlink socket) serves the
// helper's whole run: the table carries nftables' owner flag, so only this
// helper can change it and the kernel removes it when the socket closes, also
// when the helper is killed.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct nft_ctx;

namespace sentrel::tunnel {

class DesktopPolicyLoader {
public:
    // Told, on the loader's thread, how each load ended: true, or false with
    // what nftables said (the table as it was before stays).
    using Report = std::function<void(const std::string &description, bool loaded, const std::string &error)>;

    DesktopPolicyLoader(std::string table, Report report);
    ~DesktopPolicyLoader(); // stop() and the context released
    DesktopPolicyLoader(const DesktopPolicyLoader &) = delete;
    DesktopPolicyLoader &operator=(const DesktopPolicyLoader &) = delete;

    // Queues the script that creates the table; a load it replaces in the queue
    // is dropped (only the newest policy matters). The loaded table, if any, is
    // deleted in the same transaction.
    void load(std::string script, std::string description);
    // Waits for the load under way, drops what is queued and removes the table.
    // False with the reason when the table could not be removed.
    bool stop(std::string *error);

private:
    void run();
    bool runScript(const std::string &script, std::string *error);

    const std::string table_;
    const Report report_;
    nft_ctx *ctx_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string queued_, queuedDescription_;
    bool pending_ = false;
    bool stopping_ = false;
    bool loaded_ = false; // only the loader's thread and stop() (after the join) touch it
    std::thread thread_;
};

} // namespace sentrel::tunnel
