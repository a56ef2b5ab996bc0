#include "tunnel/helper/Privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace sentrel::tunnel {
namespace {

constexpr uint32_t kNetAdmin = 1u << (CAP_NET_ADMIN % 32);

bool capGet(__user_cap_data_struct data[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool capSet(__user_cap_data_struct data[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

bool memberOf(gid_t group) {
    if (getgid() == group || getegid() == group) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == group) return true;
    return false;
}

} // namespace

void scrubEnvironment() {
    // Signals left ignored or blocked by the caller would never reach the
    // loop that stops the helper in order.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Keys and configurations pass through this process: no core file, and no
    // other process of the user may read its memory.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    const bool secure = getauxval(AT_SECURE) != 0;
    const char *bus = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string keptBus = bus && !secure ? bus : "";
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    if (!keptBus.empty()) setenv("DBUS_SYSTEM_BUS_ADDRESS", keptBus.c_str(), 1);
    umask(022);
    if (chdir("/") != 0) {
        // Nothing is opened by a relative name; the directory only pins a mount.
    }
}

PrivilegeState dropCapabilities() {
    PrivilegeState state;
    state.gained = getauxval(AT_SECURE) != 0;
    __user_cap_data_struct data[2]{};
    if (!capGet(data)) return state;
    const bool had = (data[CAP_NET_ADMIN / 32].permitted & kNetAdmin) != 0;
    // The bounding set can shrink only while CAP_SETPCAP is in effect, so it goes first.
    for (int cap = 0; cap <= 63; ++cap) {
        if (cap == CAP_NET_ADMIN) continue;
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_data_struct only[2]{};
    if (had) {
        only[CAP_NET_ADMIN / 32].permitted = kNetAdmin;
        only[CAP_NET_ADMIN / 32].effective = kNetAdmin;
    }
    capSet(only);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // capset keeps the process dumpable as it was; set it again all the same.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    __user_cap_data_struct now[2]{};
    state.netAdmin = capGet(now) && (now[CAP_NET_ADMIN / 32].effective & kNetAdmin) != 0;
    return state;
}

std::string checkCaller(const PrivilegeState &state) {
    // Without a capability from the file the helper can do nothing its caller
    // could not do already.
    if (!state.gained || getuid() == 0) return "";
    const group *g = getgrnam(kHelperGroup);
    if (g && memberOf(g->gr_gid)) return "";
    return std::string("only root and members of the group ") + kHelperGroup + " may run this helper" +
           (g ? "" : " (the group does not exist)") + "; an administrator adds a user with: adduser USER " +
           kHelperGroup;
}

} // namespace sentrel::tunnel
