#include "tunnel/helper/NetworkApplier.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tunnel/helper/ResolvedLink.h"

namespace sentrel::tunnel {

bool NetworkApplier::createDevice(const std::string &nameTemplate, std::string *error) {
    int rc = netlink_.open();
    if (rc != 0) {
        *error = std::string("cannot open an rtnetlink socket: ") + strerror(rc);
        return false;
    }
    rc = device_.create(nameTemplate);
    if (rc != 0) {
        *error = "cannot create TUN device " + nameTemplate + ": " + strerror(rc);
        return false;
    }
    return true;
}

int NetworkApplier::carryOut(const Step &step) {
    const int ifindex = device_.index();
    std::string why;
    switch (step.kind) {
    case Step::Kind::LinkUp:
        return netlink_.setUp(ifindex);
    case Step::Kind::AddAddress:
    case Step::Kind::RemoveAddress: {
        const bool add = step.kind == Step::Kind::AddAddress;
        const int rc = netlink_.address(add, ifindex, step.target);
        if (rc != 0 && !(rc == EADDRNOTAVAIL && !add)) return rc;
        applied_.address = add ? step.target.address : 0;
        applied_.mask = add ? step.target.mask : 0;
        return 0;
    }
    case Step::Kind::AddRoute: {
        const int rc = netlink_.route(true, ifindex, step.target);
        if (rc == EEXIST) {
            note("a route to " + step.target.text() + " exists already; it is left as it is");
            return -1;
        }
        if (rc == 0) applied_.routes.push_back(step.target);
        return rc;
    }
    case Step::Kind::RemoveRoute: {
        const int rc = netlink_.route(false, ifindex, step.target);
        // A route someone else removed already is gone all the same.
        if (rc != 0 && rc != ESRCH) return rc;
        std::erase(applied_.routes, step.target);
        return 0;
    }
    case Step::Kind::SetDns:
        if (!ResolvedLink(ifindex).set(step.dnsServers, step.searchDomains, &why)) {
            note("could not " + step.describe() + " on " + device_.name() +
                 " (systemd-resolved is needed for that): " + why);
            return -1;
        }
        applied_.dnsServers = step.dnsServers;
        applied_.searchDomains = step.searchDomains;
        return 0;
    case Step::Kind::RevertDns:
        // Without resolved there is nothing of ours to take back.
        ResolvedLink(ifindex).revert(&why);
        applied_.dnsServers.clear();
        applied_.searchDomains.clear();
        return 0;
    }
    return 0;
}

bool NetworkApplier::apply(const std::vector<Step> &steps, std::string *error) {
    std::vector<Step> done;
    for (const Step &step : steps) {
        const int rc = carryOut(step);
        if (rc == 0) done.push_back(step);
        if (rc <= 0) continue;
        *error = "cannot " + step.describe() + " on " + device_.name() + ": " + strerror(rc);
        for (auto undo = done.rbegin(); undo != done.rend(); ++undo)
            if (undo->kind != Step::Kind::LinkUp && undo->kind != Step::Kind::SetDns &&
                undo->kind != Step::Kind::RevertDns)
                carryOut(undo->inverse());
        return false;
    }
    return true;
}

void NetworkApplier::removeAll() {
    for (const Step &step : planRemoval(applied_)) {
        const int rc = carryOut(step);
        if (rc > 0) note("cannot " + step.describe() + " on " + device_.name() + ": " + strerror(rc));
    }
    device_.close();
}

} // namespace sentrel::tunnel
