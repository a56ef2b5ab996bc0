/*
 * Wraps one libnftables context and a worker thread. The constructor makes the context with its
 * output and errors buffered, and starts run(). run() takes submitted jobs one at a time in FIFO
 * order. The jobs call load(), which replaces the table loaded before in the same script. stop()
 * drops the queued jobs, waits for the running one and removes the table; loaded_ tracks whether
 * there is a table to remove.
 */
#include "tunnel/helper/DesktopPolicyLoader.h"

#include <nftables/libnftables.h>

#include "tunnel/helper/DesktopPolicyRuleset.h"

namespace sentrel::tunnel {
namespace {

// nftables' messages for one line: its first lines, control characters out.
std::string errorText(const char *buffer) {
    // A null buffer counts as no message.
    std::string text = buffer ? buffer : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::string out;
    for (char c : text.substr(0, 600))
        out += c == '\n' ? std::string(" | ") : std::string(1, (c >= 0x20 && c < 0x7f) ? c : '?');
    return out.empty() ? "nftables refused it" : out;
}

} // namespace

DesktopPolicyLoader::DesktopPolicyLoader(std::string table) : table_(std::move(table)) {
    // The context may be missing; runScript() then refuses every script.
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx_) {
        // Buffered, so nftables' messages can be read back from the context instead of being
        // printed.
        nft_ctx_buffer_output(ctx_);
        nft_ctx_buffer_error(ctx_);
    }
    thread_ = std::thread([this] { run(); });
}

DesktopPolicyLoader::~DesktopPolicyLoader() {
    std::string ignored;
    stop(&ignored);
    if (ctx_) nft_ctx_free(ctx_);
}

void DesktopPolicyLoader::submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
}

bool DesktopPolicyLoader::stop(std::string *error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Queued jobs are dropped under the lock, so no job starts after the stop.
        jobs_.clear();
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    // loaded_ is read after the join, once no job can change it.
    if (!loaded_) return true;
    // A failed removal leaves loaded_ set, so a later stop(), such as the destructor's, tries
    // again.
    loaded_ = !runScript(removalScript(table_), error);
    return !loaded_;
}

void DesktopPolicyLoader::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            // stopping_ is checked before the queue, so no further jobs run once stop() has begun.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

bool DesktopPolicyLoader::load(const std::string &script, std::string *error) {
    // With a table already loaded, its removal is put before the new script, so one run replaces
    // it.
    const bool ok = runScript(loaded_ ? removalScript(table_) + script : script, error);
    if (ok) loaded_ = true;
    return ok;
}

bool DesktopPolicyLoader::runScript(const std::string &script, std::string *error) {
    if (!ctx_) {
        *error = "libnftables could not make a context";
        return false;
    }
    // nft_run_cmd_from_buffer returns 0 on success.
    if (nft_run_cmd_from_buffer(ctx_, script.c_str()) == 0) return true;
    *error = errorText(nft_ctx_get_error_buffer(ctx_));
    return false;
}

} // namespace sentrel::tunnel
