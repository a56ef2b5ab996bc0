#include "tunnel/helper/DesktopPolicyLoader.h"

#include <nftables/libnftables.h>

#include "tunnel/helper/DesktopPolicyRuleset.h"

namespace sentrel::tunnel {
namespace {

// nftables' messages for one line: its first lines, control characters out.
std::string errorText(const char *buffer) {
    std::string text = buffer ? buffer : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::string out;
    for (char c : text.substr(0, 600))
        out += c == '\n' ? std::string(" | ") : std::string(1, (c >= 0x20 && c < 0x7f) ? c : '?');
    return out.empty() ? "nftables refused it" : out;
}

} // namespace

DesktopPolicyLoader::DesktopPolicyLoader(std::string table, Report report)
    : table_(std::move(table)), report_(std::move(report)) {
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx_) {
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

void DesktopPolicyLoader::load(std::string script, std::string description) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_ = std::move(script);
    queuedDescription_ = std::move(description);
    pending_ = true;
    wake_.notify_one();
}

bool DesktopPolicyLoader::stop(std::string *error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        pending_ = false;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    if (!loaded_) return true;
    loaded_ = !runScript(removalScript(table_), error);
    return !loaded_;
}

void DesktopPolicyLoader::run() {
    for (;;) {
        std::string script, description;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return pending_ || stopping_; });
            if (stopping_) return;
            script = std::move(queued_);
            description = std::move(queuedDescription_);
            pending_ = false;
        }
        std::string error;
        const bool ok = runScript(loaded_ ? removalScript(table_) + script : script, &error);
        if (ok) loaded_ = true;
        report_(description, ok, error);
    }
}

bool DesktopPolicyLoader::runScript(const std::string &script, std::string *error) {
    if (!ctx_) {
        *error = "libnftables could not make a context";
        return false;
    }
    if (nft_run_cmd_from_buffer(ctx_, script.c_str()) == 0) return true;
    *error = errorText(nft_ctx_get_error_buffer(ctx_));
    return false;
}

} // namespace sentrel::tunnel
