/*
 * Keeps the known-gateways file as a list of Line records, each holding its raw text and, when it
 * parses, its key and identity. Lines that do not parse have an empty key and are written back
 * unchanged. load fills lines_ for find and findByCn. store reads the file again, replaces or
 * appends one entry, and hands the whole text to writeAtomically, updating lines_ only after the
 * write succeeded. Fields are escaped on write and unescaped on read.
 */
#include "KnownGateways.h"

#include "platform/posix/PrivateDirectories.h"
#include "platform/posix/SymbolicLinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tunnelcli {

namespace {

// Written only when the file read back with no lines, that is when it is missing or empty.
constexpr char kHeader[] = "# Gateways approved with sentrel-tunnel: HOST:PORT, fingerprint words and\n"
                           "# common name, separated by tabs. Delete a line to be asked again.\n";

// A tab (0x09) becomes %09 and '%' becomes %25, so no field can hold the separator; bytes from
// 0x80 up are kept as they are.
std::string escape(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += char(c);
        }
    }
    return out;
}

// Example: "a%25b" gives "a", then at i = 1 the digits "25" give '%' and i moves to 3, so the loop
// resumes at 'b'. Any bad escape fails the whole line, which is then kept unparsed.
bool unescape(const std::string &text, std::string *out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        // Two characters must follow '%': in "ab%4" i + 2 equals the size, so it fails.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        *out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

// Comments, lines with fewer than two tabs, an empty key, a bad escape or an empty fingerprint
// fail; the key is taken as written, and the common name runs to the end of the line and may be
// empty.
bool parseLine(const std::string &text, std::string *key, GatewayIdentity *identity) {
    if (text.empty() || text[0] == '#') return false;
    const size_t first = text.find('\t');
    const size_t second = first == std::string::npos ? first : text.find('\t', first + 1);
    if (second == std::string::npos) return false;
    *key = text.substr(0, first);
    return !key->empty() && unescape(text.substr(first + 1, second - first - 1), &identity->fingerprint) &&
           unescape(text.substr(second + 1), &identity->cn) && !identity->fingerprint.empty();
}

// Examples: "known" gives ".", "/known" gives "/", and "/a/b/c" gives "/a/b".
std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Loops over short writes and retries on EINTR; a write of zero bytes counts as failure, so the
// loop cannot spin.
bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

// A relative XDG_CONFIG_HOME is ignored; with no HOME either, the base is "./.config".
std::string KnownGateways::defaultPath() {
    const char *config = getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char *home = getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.config";
    }
    return base + "/Sentrel/known-gateways";
}

// Example: host "Gateway" and port 443 give "gateway:443".
std::string KnownGateways::keyOf(const std::string &host, int port) {
    std::string key;
    for (unsigned char c : host)
        key += char(std::tolower(c));
    return key + ":" + std::to_string(port);
}

bool KnownGateways::readLines(std::vector<Line> *lines, std::string *error) const {
    lines->clear();
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an empty list, not an error.
        if (errno == ENOENT) return true;
        *error = "cannot read " + path_ + ": " + strerror(errno);
        return false;
    }
    std::string contents;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path_ + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        contents.append(buffer, size_t(n));
    }
    close(fd);
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        Line line;
        line.text = contents.substr(start, end - start);
        // A line that does not parse keeps its text with an empty key, so find, findByCn and store
        // pass over it.
        if (!parseLine(line.text, &line.key, &line.identity)) line.key.clear();
        lines->push_back(std::move(line));
        // A last line without a newline is still read, a final newline adds no empty line, and
        // blank lines in between are kept as empty entries.
        start = end + 1;
    }
    return true;
}

bool KnownGateways::load(std::string *error) {
    return readLines(&lines_, error);
}

std::optional<GatewayIdentity> KnownGateways::find(const std::string &key) const {
    for (const Line &line : lines_)
        if (!line.key.empty() && line.key == key) return line.identity;
    return std::nullopt;
}

std::optional<std::pair<std::string, GatewayIdentity>> KnownGateways::findByCn(const std::string &cn) const {
    for (const Line &line : lines_)
        if (!line.key.empty() && line.identity.cn == cn) return std::make_pair(line.key, line.identity);
    return std::nullopt;
}

bool KnownGateways::store(const std::string &key, const GatewayIdentity &identity, std::string *error) {
    std::vector<Line> lines;
    if (!readLines(&lines, error)) return false;
    // The key goes in unescaped; only the fingerprint and common name are escaped.
    const Line entry{key, identity, key + "\t" + escape(identity.fingerprint) + "\t" + escape(identity.cn)};
    std::string contents = lines.empty() ? kHeader : "";
    std::vector<Line> kept;
    bool placed = false;
    // The first line with the same key is replaced in place and later duplicates are dropped; all
    // other lines keep their order.
    for (Line &line : lines) {
        if (line.key == key) {
            if (!placed) kept.push_back(entry);
            placed = true;
            continue;
        }
        kept.push_back(std::move(line));
    }
    if (!placed) kept.push_back(entry);
    for (const Line &line : kept)
        contents += line.text + "\n";
    // On failure lines_ keeps what load read.
    if (!writeAtomically(contents, error)) return false;
    lines_ = std::move(kept);
    return true;
}

// A temporary file beside the real one, synced, then renamed over it; the
// directory is synced too so that the rename itself survives a crash.
bool KnownGateways::writeAtomically(const std::string &contents, std::string *error) const {
    // The file the links end at is replaced and the links stay: a user who keeps
    // the file elsewhere and links to it keeps it there.
    std::string target = sentrel::platform::symbolicLinkTarget(path_);
    // An empty result from symbolicLinkTarget means path_ itself is replaced.
    if (target.empty()) target = path_;
    const std::string dir = directoryOf(target);
    std::string failed;
    if (const int code = sentrel::platform::makePrivateDirectories(dir, &failed); code != 0) {
        *error = "cannot create " + failed + ": " + strerror(code);
        return false;
    }
    std::string temp = target + ".XXXXXX";
    // mkostemp fills in the XXXXXX of temp in place, so temp then names the created file for
    // rename and unlink.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot write in " + dir + ": " + strerror(errno);
        return false;
    }
    // errno is saved before close, so a failed chmod, write or sync keeps its own reason; when all
    // of them succeeded and only close failed, close's errno is reported.
    const bool written = fchmod(fd, 0600) == 0 && writeAll(fd, contents) && fsync(fd) == 0;
    const int reason = errno;
    if (close(fd) != 0 || !written) {
        *error = "cannot write " + temp + ": " + strerror(written ? errno : reason);
        unlink(temp.c_str());
        return false;
    }
    // The temporary file sits in the target's directory, so rename replaces the target in one step
    // on the same file system.
    if (rename(temp.c_str(), target.c_str()) != 0) {
        *error = "cannot replace " + target + ": " + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    // A failure to open or sync the directory is ignored: the new file is already in place.
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

} // namespace tunnelcli
