/*
 * Applies network steps to a TUN device it creates and keeps applied_ in line with what actually
 * succeeded. createDevice must run first, since it opens the rtnetlink socket and then the device.
 * apply runs a plan through carryOut and rolls it back on a hard failure. checkKernel restores
 * whatever the kernel dropped. removeAll runs planRemoval of the record through carryOut and then
 * closes the device.
 */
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
    // EBUSY is taken to mean that a device of that name exists already, and it gets its own
    // message.
    if (rc == EBUSY) {
        *error = "a network device named " + nameTemplate +
                 " exists already; the helper makes a device of its own (choose another --ifname)";
        return false;
    }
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
        // Removing an address the kernel no longer holds counts as done.
        if (rc != 0 && !(rc == EADDRNOTAVAIL && !add)) return rc;
        // The record holds a single address: adding sets it, and removing clears address and mask
        // to 0.
        applied_.address = add ? step.target.address : 0;
        applied_.mask = add ? step.target.mask : 0;
        return 0;
    }
    case Step::Kind::AddRoute: {
        // A route someone else holds is not ours to rely on: when its owner
        // takes it away, that destination would leave through the LAN.
        const int rc = netlink_.route(true, ifindex, step.target);
        // Only a route this call added goes on the record. An EEXIST failure leaves the route off,
        // so removal never touches it.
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
        // A DNS failure is soft: it is noted, -1 is returned, and the record keeps its former DNS
        // settings.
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
        // A soft failure (-1) is skipped without going on done, so a rollback never tries to undo
        // it.
        if (rc == 0) done.push_back(step);
        if (rc <= 0) continue;
        *error = rc == EEXIST && step.kind == Step::Kind::AddRoute
                     ? "the routing table holds a route to " + step.target.text() +
                           " already (another tunnel or the system owns it), so this tunnel cannot own it"
                     : "cannot " + step.describe() + " on " + device_.name() + ": " + strerror(rc);
        // Completed steps are undone newest first. LinkUp and the DNS steps are left as they are,
        // and failures during the undo are ignored.
        for (auto undo = done.rbegin(); undo != done.rend(); ++undo)
            if (undo->kind != Step::Kind::LinkUp && undo->kind != Step::Kind::SetDns &&
                undo->kind != Step::Kind::RevertDns)
                carryOut(undo->inverse());
        return false;
    }
    return true;
}

bool NetworkApplier::checkKernel(std::string *error) {
    const int ifindex = device_.index();
    std::vector<Route> held;
    int rc = netlink_.addresses(ifindex, &held);
    if (rc != 0) {
        *error = std::string("cannot read the addresses of ") + device_.name() + ": " + strerror(rc);
        return false;
    }
    // The address is looked for as a /32, the form that planChanges adds. EEXIST when re-adding
    // counts as success.
    const Route address{applied_.address, 0xFFFFFFFFu};
    if (applied_.address && std::find(held.begin(), held.end(), address) == held.end()) {
        note("the kernel no longer holds address " + address.text() + " on " + device_.name() +
             "; adding it again");
        rc = netlink_.address(true, ifindex, address);
        if (rc != 0 && rc != EEXIST) {
            *error = "the address " + address.text() + " went from " + device_.name() +
                     " and cannot be put back: " + strerror(rc);
            return false;
        }
    }
    rc = netlink_.routes(ifindex, &held);
    if (rc != 0) {
        *error = std::string("cannot read the routes through ") + device_.name() + ": " + strerror(rc);
        return false;
    }
    // Each recorded route missing from the kernel's list is added again. Any failure, EEXIST
    // included, ends the check with false.
    for (const Route &r : applied_.routes) {
        if (std::find(held.begin(), held.end(), r) != held.end()) continue;
        note("the kernel no longer holds the route to " + r.text() + " through " + device_.name() +
             "; adding it again");
        rc = netlink_.route(true, ifindex, r);
        if (rc != 0) {
            *error = "the route to " + r.text() + " went from " + device_.name() +
                     " and cannot be put back: " + strerror(rc);
            return false;
        }
    }
    return true;
}

void NetworkApplier::removeAll() {
    // planRemoval returns copies of the steps, so carryOut trimming applied_ does not disturb the
    // loop. Hard failures are only noted, and the next step still runs.
    for (const Step &step : planRemoval(applied_)) {
        const int rc = carryOut(step);
        if (rc > 0) note("cannot " + step.describe() + " on " + device_.name() + ": " + strerror(rc));
    }
    device_.close();
}

} // namespace sentrel::tunnel
